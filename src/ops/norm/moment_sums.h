// The sums tensor that the instance-norm passes hand each other: flat int32 words [B, R, 4, D] for B batches, R
// partial rows and D channels. For batch b, row r and channel d:
//
//   [b, r, 0, d]  Σx, low word       [b, r, 2, d]  Σx², low word
//   [b, r, 1, d]  Σx, high word      [b, r, 3, d]  Σx², high word
//
// where x is the stored code, not the value it stands for: the zero offset cancels out of x - mean, and the scale only
// enters the epsilon. Each pair of words is one unsigned 64-bit count. A parameter pass adds the R rows; group
// collection and the tile reduction read and write row 0 only. The parameter tensor that follows holds, at [b, 0, 0, d]
// and [b, 0, 1, d], the floats a and b of out = a * code + b.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ops_framework/foundation/view.h"
#include "tensors/typed_tensor.h"

namespace kivra {

inline constexpr uint32_t kSumWords = 4;

struct ChannelSums {
  uint64_t sum = 0;
  uint64_t squares = 0;

  ChannelSums& operator+=(const ChannelSums& other) {
    sum += other.sum;
    squares += other.squares;
    return *this;
  }
};

// The words of a sums tensor, by each tensor's own sizes.
template <typename Word>
class SumRows {
 public:
  using Stored = std::remove_const_t<Word>;
  using Source = std::conditional_t<std::is_const_v<Word>, const TensorOf<Stored>, TensorOf<Stored>>;

  explicit SumRows(Source& tensor)
      : words_(tensor.data(), Index4(tensor.dim(0), tensor.dim(1), tensor.dim(2), tensor.dim(3))) {}

  // Whether the tensor holds `rows` rows of the four words for `batches` and `channels`.
  static bool holds(const Tensor& tensor, uint64_t batches, uint64_t channels, uint64_t rows = 1) {
    return tensor.rank() <= 4 && tensor.dim(0) >= batches && tensor.dim(1) >= rows && tensor.dim(2) >= kSumWords &&
           tensor.dim(3) >= channels;
  }

  ChannelSums at(Coord b, Coord r, Coord d) const { return {word_pair(b, r, 0, d), word_pair(b, r, 2, d)}; }

  void set(Coord b, Coord r, Coord d, const ChannelSums& sums) const requires(!std::is_const_v<Word>) {
    words_(b, r, 0, d) = static_cast<Word>(static_cast<uint32_t>(sums.sum));
    words_(b, r, 1, d) = static_cast<Word>(static_cast<uint32_t>(sums.sum >> 32));
    words_(b, r, 2, d) = static_cast<Word>(static_cast<uint32_t>(sums.squares));
    words_(b, r, 3, d) = static_cast<Word>(static_cast<uint32_t>(sums.squares >> 32));
  }

  // The low word of Σx alone.
  uint32_t sum_low(Coord b, Coord r, Coord d) const { return static_cast<uint32_t>(words_(b, r, 0, d)); }

 private:
  uint64_t word_pair(Coord b, Coord r, Coord k, Coord d) const {
    return uint64_t{static_cast<uint32_t>(words_(b, r, k + 1, d))} << 32 | static_cast<uint32_t>(words_(b, r, k, d));
  }

  FlatView<Word> words_;
};

template <typename Word>
SumRows(TensorOf<Word>&) -> SumRows<Word>;
template <typename Word>
SumRows(const TensorOf<Word>&) -> SumRows<const Word>;

}  // namespace kivra

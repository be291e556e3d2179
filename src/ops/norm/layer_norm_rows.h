// The tensors that the stages of a layer or RMS normalization hand each other, and where each token and channel lies
// in them. All are flat, of rank 4 at most, and hold rows that lie one row stride apart, the stride being the tensor's
// own depth.
//
// Tokens. The plain forms take [1, 1, W, D] and number token w as word w of a row; a splatted row gives each token a
// whole vector of 32 words instead. The reshaped 8-bit forms take [1, H <= 8, W, D] and number token (h, w) as word
// 64 * (w / 8) + 8 * h + (w mod 8), the order in which a block of eight columns holds its rows; the reshaped 16-bit
// forms, and the 16-bit normalizes, as word 32 * (w / 4) + 4 * h + (w mod 4), for blocks of four columns.
//
// Moments: row 0 the sum of a token's codes, row 1 the sum of their squares (8 bits), or rows 1 and 2 its low and high
// words (16 bits). Norm values of the fixed-point 8-bit forms: row 0 the negated mean in 1/64 in both halves, row 1
// the multiplier m, row 2 the shift e; of the 16-bit forms the negated mean in 1/32768, m and e, one word a token.
//
// Adjusted gamma of the 8-bit normalize: two rows of 16-bit lanes, channel 32k + 2j + p in row p at lanes j, j + 16,
// j + 32 and j + 48 of vector k of 64 lanes. Adjusted beta: four rows of 32-bit lanes, channel 32k + 4j + r in row
// R(r) at lanes j, j + 8, j + 16 and j + 24 of vector k of 32 lanes, with R(0) = 0, R(1) = 2, R(2) = 1 and R(3) = 3:
// the order in which two widenings leave the channels of a block's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/align.h"
#include "tensors/typed_tensor.h"

namespace kivra {

inline constexpr size_t kTokenChunk = 32;
inline constexpr size_t kSplatWords = 32;

// The rows of a flat tensor.
template <typename Word>
class RowWords {
 public:
  using Stored = std::remove_const_t<Word>;
  using Source = std::conditional_t<std::is_const_v<Word>, const TensorOf<Stored>, TensorOf<Stored>>;

  explicit RowWords(Source& tensor)
      : data_(tensor.data()), stride_(tensor.rank() <= 4 ? tensor.dim(3) : 0), size_(tensor.element_count()) {}

  // Whether `rows` rows of `words` words each lie inside the tensor.
  bool holds(size_t rows, size_t words) const { return stride_ >= words && rows * stride_ <= size_; }

  size_t stride() const { return stride_; }
  size_t size() const { return size_; }
  Word& at(size_t row, size_t word) const { return data_[row * stride_ + word]; }
  Word* row(size_t row) const { return data_ + row * stride_; }

 private:
  Word* data_;
  size_t stride_;
  size_t size_;
};

template <typename Word>
RowWords(TensorOf<Word>&) -> RowWords<Word>;
template <typename Word>
RowWords(const TensorOf<Word>&) -> RowWords<const Word>;

constexpr size_t reshaped_token8(size_t h, size_t w) { return 64 * (w / 8) + 8 * h + w % 8; }
constexpr size_t reshaped_token16(size_t h, size_t w) { return 32 * (w / 4) + 4 * h + w % 4; }

// Where the adjusted gamma and beta of the 8-bit normalize keep channel d; `lane` picks one of the four copies.
constexpr size_t adjusted_gamma_row(size_t d) { return d % 2; }
constexpr size_t adjusted_gamma_word(size_t d, size_t lane = 0) { return 64 * (d / 32) + d % 32 / 2 + 16 * lane; }
constexpr size_t adjusted_beta_row(size_t d) {
  constexpr size_t kRowOfResidue[] = {0, 2, 1, 3};
  return kRowOfResidue[d % 4];
}
constexpr size_t adjusted_beta_word(size_t d, size_t lane = 0) { return 32 * (d / 32) + d % 32 / 4 + 8 * lane; }

// The shapes the staged forms serve: one batch, one row for the plain forms and at most eight for the others.
inline bool is_token_row(const Tensor& tensor) {
  return tensor.rank() <= 4 && tensor.dim(0) == 1 && tensor.dim(1) == 1;
}
inline bool is_token_band(const Tensor& tensor) {
  return tensor.rank() <= 4 && tensor.dim(0) == 1 && tensor.dim(1) <= 8;
}

}  // namespace kivra

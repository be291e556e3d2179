// The inner loop of every quantized convolution: the sums of one tile, which is one row of an output block.
//
// A tile has eight lines of 32 sums. With 8-bit activations a line is a pixel; with 16-bit ones it is the low or the
// high byte of one of four pixels. A row of weights is the operand of a dot product as it lies, so nothing is repacked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/matrix/reduction.h"

namespace kivra::matrix {

inline constexpr size_t kTileLines = 8;

template <typename Sum, size_t kLines>
struct alignas(64) Lines : std::array<std::array<Sum, kGroupColumns>, kLines> {};

using TileSums = Lines<int32_t, kTileLines>;

// How to get the eight rows of a chunk out of weights that do not lie there as plain bytes: each is a stored row,
// shifted left and masked. That leaves a narrow weight in the top bits of its byte.
struct RowRecipe {
  std::array<uint16_t, kChunkRows> offsets;
  std::array<uint8_t, kChunkRows> shifts;
  alignas(64) std::array<std::array<int8_t, kRowBytes>, kChunkRows> masks;
  int surplus_bits;  // By so many bits the sums then come out too large.
};

// Sums tiles for 32 columns of weights.
class TileSummer {
 public:
  // `group` counts the columns in 32s, as if every weight had a byte.
  TileSummer(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t group);

  // The tile whose first output is (y, x), over `chunk_count` chunks from `first_chunk` on. Sums wrap at 32 bits.
  void sum(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t chunk_count) const {
    (this->*sum_)(sums, y, x, first_chunk, first_chunk + chunk_count);
  }

 private:
  template <typename Pixels, bool kHasRecipe>
  void sum_with(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;

  const Reduction& reduction_;
  crouton_desc in_;
  const int8_t* weights_;
  RowRecipe recipe_;
  void (TileSummer::*sum_)(TileSums&, size_t, size_t, size_t, size_t) const;
};

}  // namespace kivra::matrix

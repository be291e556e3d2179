#include "kernels/transpose.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "kernels/simd.h"

namespace kivra {
namespace {

constexpr size_t kTileRowBytes = 128;
constexpr size_t kSmallestTileOrder = 8;
constexpr size_t kSquareRowBytes = 16;

template <typename Byte>
struct Plane {
  Byte* start;
  size_t row_stride;

  Plane from(size_t row, size_t column_bytes) const { return {start + row * row_stride + column_bytes, row_stride}; }
};
using Destination = Plane<uint8_t>;
using Source = Plane<const uint8_t>;

// Elements of a transposition, in vectors whose 16-byte blocks each hold one row of a square.
template <size_t kElementBytes, typename Bytes>
using ElementTag = simd::Repartition<hwy::UnsignedFromSize<std::min(kElementBytes, sizeof(uint64_t))>, Bytes>;

// Squares of 16-byte rows, one in each 16-byte block of the vectors: row i of every square is in rows[i].
// Interleaving the upper and lower halves of the squares, once for each bit of their side, transposes them all.
template <typename V, size_t kSide>
HWY_INLINE void transpose_squares(std::array<V, kSide>& rows) {
  const simd::DFromV<V> elements;
  for (size_t distance = 1; distance < kSide; distance *= 2) {
    const auto before = rows;
    for (size_t i = 0; i < kSide / 2; ++i) {
      rows[2 * i] = simd::InterleaveLower(elements, before[i], before[i + kSide / 2]);
      rows[2 * i + 1] = simd::InterleaveUpper(elements, before[i], before[i + kSide / 2]);
    }
  }
}

// A square of 16-byte rows.
template <size_t kElementBytes>
void transpose_square(Destination dst, Source src) {
  constexpr size_t kSide = kSquareRowBytes / kElementBytes;
  const simd::Full128<uint8_t> bytes;
  const ElementTag<kElementBytes, decltype(bytes)> elements;

  std::array<simd::Vec<decltype(elements)>, kSide> rows;
  for (size_t i = 0; i < kSide; ++i) rows[i] = simd::BitCast(elements, simd::LoadU(bytes, src.from(i, 0).start));
  transpose_squares(rows);
  for (size_t i = 0; i < kSide; ++i) simd::StoreU(simd::BitCast(bytes, rows[i]), bytes, dst.from(i, 0).start);
}

template <size_t kElementBytes>
void transpose_by_element(Destination dst, Source src, size_t rows, size_t cols) {
  for (size_t row = 0; row < rows; ++row) {
    for (size_t col = 0; col < cols; ++col) {
      std::memcpy(dst.from(col, row * kElementBytes).start, src.from(row, col * kElementBytes).start, kElementBytes);
    }
  }
}

#if HWY_TARGET <= HWY_AVX3

// With 64-byte vectors, four squares lie one above the other, a block of each vector apiece, so that each vector comes
// out as 64 bytes of one destination row and the squares' rows need not be taken apart again. A band that is not
// `kWhole` has fewer rows: the missing ones read as zeros and its stores are masked. The last square along the
// columns steps back to overlap its neighbour.
template <size_t kElementBytes, bool kWhole>
void transpose_band(Destination dst, Source src, size_t band_rows, size_t cols) {
  constexpr size_t kSide = kSquareRowBytes / kElementBytes;
  const simd::Full128<uint8_t> block;
  const simd::Full256<uint8_t> half;
  const simd::Full512<uint8_t> bytes;
  const ElementTag<kElementBytes, decltype(bytes)> elements;
  const auto stored = simd::FirstN(bytes, band_rows * kElementBytes);
  for (size_t next_col = 0; next_col < cols; next_col += kSide) {
    const size_t col = std::min(next_col, cols - kSide);
    const auto row = [&](size_t row) {
      if (!kWhole && row >= band_rows) return simd::Zero(block);
      return simd::LoadU(block, src.from(row, col * kElementBytes).start);
    };
    std::array<simd::Vec<decltype(elements)>, kSide> lanes;
#pragma GCC unroll 16
    for (size_t i = 0; i < kSide; ++i) {
      const auto upper = simd::Combine(half, row(3 * kSide + i), row(2 * kSide + i));
      const auto lower = simd::Combine(half, row(kSide + i), row(i));
      lanes[i] = simd::BitCast(elements, simd::Combine(bytes, upper, lower));
    }
    transpose_squares(lanes);
#pragma GCC unroll 16
    for (size_t i = 0; i < kSide; ++i) {
      auto* const out = dst.from(col + i, 0).start;
      if constexpr (kWhole) {
        simd::StoreU(simd::BitCast(bytes, lanes[i]), bytes, out);
      } else {
        simd::BlendedStore(simd::BitCast(bytes, lanes[i]), stored, bytes, out);
      }
    }
  }
}

template <size_t kElementBytes>
void transpose_plane(Destination dst, Source src, size_t rows, size_t cols) {
  constexpr size_t kSide = kSquareRowBytes / kElementBytes;
  constexpr size_t kBandRows = 4 * kSide;
  if (rows < kSide || cols < kSide) return transpose_by_element<kElementBytes>(dst, src, rows, cols);

  size_t band = 0;
  for (; band + kBandRows <= rows; band += kBandRows) {
    transpose_band<kElementBytes, true>(dst.from(0, band * kElementBytes), src.from(band, 0), kBandRows, cols);
  }
  // A band costs about what two squares cost in 16-byte vectors, so the last rows go as squares unless they need more.
  if (rows - band > 2 * kSide) {
    transpose_band<kElementBytes, false>(dst.from(0, band * kElementBytes), src.from(band, 0), rows - band, cols);
  } else {
    for (size_t col = 0; col < cols; col += kSide) {
      for (size_t row = band; row < rows; row += kSide) {
        const size_t first_row = std::min(row, rows - kSide), first_col = std::min(col, cols - kSide);
        transpose_square<kElementBytes>(dst.from(first_col, first_row * kElementBytes),
                                        src.from(first_row, first_col * kElementBytes));
      }
    }
  }
}

#else

// Squares are taken a band of rows at a time, so that whole cache lines of the destination are written together. The
// last square along either side steps back to overlap its neighbour.
template <size_t kElementBytes>
void transpose_plane(Destination dst, Source src, size_t rows, size_t cols) {
  constexpr size_t kSide = kSquareRowBytes / kElementBytes;
  constexpr size_t kBandRows = kTileRowBytes / kElementBytes;
  if (rows < kSide || cols < kSide) return transpose_by_element<kElementBytes>(dst, src, rows, cols);

  for (size_t band = 0; band < rows; band += kBandRows) {
    for (size_t next_col = 0; next_col < cols; next_col += kSide) {
      const size_t col = std::min(next_col, cols - kSide);
      for (size_t next_row = band; next_row < std::min(band + kBandRows, rows); next_row += kSide) {
        const size_t row = std::min(next_row, rows - kSide);
        transpose_square<kElementBytes>(dst.from(col, row * kElementBytes), src.from(row, col * kElementBytes));
      }
    }
  }
}

#endif

// Indexed by the logarithm of the element size.
constexpr std::array kPlaneTransposes = {transpose_plane<1>, transpose_plane<2>, transpose_plane<4>, transpose_plane<8>,
                                         transpose_plane<16>};

bool is_element_size(size_t bytes) { return std::has_single_bit(bytes) && bytes <= kSquareRowBytes; }

}  // namespace

bool transpose_planes(void* dst, const void* src, const sorvik_transpose_2d_args& args) {
  if (!is_element_size(args.elem_bytes)) return false;
  const auto transpose = kPlaneTransposes[std::countr_zero(args.elem_bytes)];
  for (size_t plane = 0; plane < args.planes; ++plane) {
    transpose({static_cast<uint8_t*>(dst) + plane * args.dst_plane_stride, args.dst_row_stride},
              {static_cast<const uint8_t*>(src) + plane * args.src_plane_stride, args.src_row_stride}, args.rows,
              args.cols);
  }
  return true;
}

int sorvik_transpose_2d(void* dst, const void* src, void* scratch, const sorvik_transpose_2d_args* args) {
  if (scratch) return transpose_planes(dst, src, *args) ? 0 : -1;
  if (!is_element_size(args->elem_bytes)) return -1;
  const size_t order = std::bit_ceil(size_t{std::max(args->rows, args->cols)});
  return static_cast<int>(kTileRowBytes * std::clamp(order, kSmallestTileOrder, kTileRowBytes / args->elem_bytes));
}

void sorvik_transpose_block(void* tile, unsigned elem_bytes, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return;
  uint8_t before[kTileRowBytes * kTileRowBytes];
  std::memcpy(before, tile, rows * kTileRowBytes);
  kPlaneTransposes[std::countr_zero(elem_bytes)]({static_cast<uint8_t*>(tile), kTileRowBytes}, {before, kTileRowBytes},
                                                 rows, cols);
}

}  // namespace kivra

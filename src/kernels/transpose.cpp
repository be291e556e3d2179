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

// A square of 16-byte rows. Interleaving its upper and lower halves, once for each bit of its side, transposes it.
template <size_t kElementBytes>
void transpose_square(Destination dst, Source src) {
  constexpr size_t kSide = kSquareRowBytes / kElementBytes;
  const simd::Full128<uint8_t> bytes;
  const simd::Full128<hwy::UnsignedFromSize<std::min(kElementBytes, sizeof(uint64_t))>> elements;

  std::array<simd::Vec<decltype(elements)>, kSide> rows;
  for (size_t i = 0; i < kSide; ++i) rows[i] = simd::BitCast(elements, simd::LoadU(bytes, src.from(i, 0).start));
  for (size_t distance = 1; distance < kSide; distance *= 2) {
    const auto before = rows;
    for (size_t i = 0; i < kSide / 2; ++i) {
      rows[2 * i] = simd::InterleaveLower(elements, before[i], before[i + kSide / 2]);
      rows[2 * i + 1] = simd::InterleaveUpper(elements, before[i], before[i + kSide / 2]);
    }
  }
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

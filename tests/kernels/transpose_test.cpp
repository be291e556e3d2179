/*
 * Compares the transpose routines with a plain element-by-element copy. Source and destination
 * start as pseudo-random bytes, and whole buffers are compared, so a stray write into the padding
 * between rows or planes shows up as well as a misplaced element. The main entry point is called
 * twice: with null pointers for its scratch size, then with buffers.
 */
#include "kernels/transpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace kivra {
namespace {

using ByteVector = std::vector<uint8_t>;

ByteVector random_bytes(size_t count) {
  ByteVector bytes(count);
  std::ranges::generate(bytes, std::minstd_rand(count));
  return bytes;
}

// The reference result. Taking dst by value keeps every byte outside the transposed elements as it
// was and lets a caller pass one buffer as both source and destination.
ByteVector transposed_onto(ByteVector dst, const ByteVector& src, const sorvik_transpose_2d_args& args) {
  for (size_t p = 0; p < args.planes; ++p) {
    for (size_t r = 0; r < args.rows; ++r) {
      for (size_t c = 0; c < args.cols; ++c) {
        std::copy_n(&src[p * args.src_plane_stride + r * args.src_row_stride + c * args.elem_bytes], args.elem_bytes,
                    &dst[p * args.dst_plane_stride + c * args.dst_row_stride + r * args.elem_bytes]);
      }
    }
  }
  return dst;
}

TEST(Transpose, MovesEveryElementOfEveryPlaneAndNothingBetween) {
  for (const uint32_t size : {1, 2, 4, 8, 16}) {
    // Bands of rows that fill whole vectors, and last bands short enough to go as squares or long enough to go masked.
    for (const auto& [rows, cols] : {std::pair{1u, 1u},
                                     {3, 200},
                                     {16, 16},
                                     {17, 33},
                                     {131, 70},
                                     {0, 5},
                                     {56, 128},
                                     {64, 16},
                                     {200, 40},
                                     {45, 20}}) {
      // Odd paddings separate the rows and planes: 3 rows of 200 two-byte elements give a source
      // stride of 403 and a destination stride of 7, so rows start at unaligned addresses.
      const uint32_t src_row = cols * size + 3, dst_row = rows * size + 1;
      const sorvik_transpose_2d_args args{
          2, rows, cols, size, src_row, rows * src_row + 5, dst_row, cols * dst_row + 7};
      const ByteVector src = random_bytes(2 * args.src_plane_stride),
                       backdrop = random_bytes(2 * args.dst_plane_stride);
      ByteVector dst = backdrop, scratch(sorvik_transpose_2d(nullptr, nullptr, nullptr, &args));
      EXPECT_EQ(sorvik_transpose_2d(dst.data(), src.data(), scratch.data(), &args), 0);
      // With zero rows there is nothing to move, so dst must equal the backdrop.
      EXPECT_EQ(dst, transposed_onto(backdrop, src, args)) << rows << 'x' << cols << " of " << size;
    }
  }
}

TEST(Transpose, AnswersItsScratchSizeOrRefusesTheElementSize) {
  const std::tuple<uint32_t, uint32_t, uint32_t, int> cases[] = {
      {5, 8, 1, 1024},  {100, 20, 1, 16384}, {100, 20, 4, 4096}, {9, 3, 2, 2048},
      {9, 9, 16, 1024}, {4, 4, 0, -1},       {4, 4, 3, -1},      {4, 4, 32, -1}};
  for (const auto& [rows, cols, size, expected] : cases) {
    const sorvik_transpose_2d_args args{1, rows, cols, size};
    EXPECT_EQ(sorvik_transpose_2d(nullptr, nullptr, nullptr, &args), expected) << rows << 'x' << cols << " of " << size;
    // The short circuit matters: transpose_planes is reached only for refused element sizes, where
    // it must return false before using the null pointers.
    EXPECT_TRUE(expected > 0 || !transpose_planes(nullptr, nullptr, args));
  }
}

TEST(Transpose, TurnsATileInPlace) {
  for (const auto& [size, rows, cols] : {std::tuple{1u, 3u, 16u}, {1, 128, 128}, {4, 32, 9}}) {
    const ByteVector before = random_bytes(128 * 128);
    ByteVector tile = before;
    sorvik_transpose_block(tile.data(), size, rows, cols);
    // Both strides are 128 bytes. Source bytes that the result does not cover must survive:
    // turning 32 rows of nine 4-byte elements writes 9 full rows and leaves rows 9 to 127 alone.
    EXPECT_EQ(tile, transposed_onto(before, before, {1, rows, cols, size, 128, 0, 128, 0})) << rows << 'x' << cols;
  }
}

}  // namespace
}  // namespace kivra

/*
 * Checks the kernels that find where the largest or smallest code lies along one axis, on plain
 * arrays and on tensors stored in blocks. Plain arrays are compared with answers written by hand.
 * Most block tests fill a tensor from code_at, run a kernel in both directions and compare with
 * expected_index, which searches the same formula without reading the tensor. Among equal codes
 * the lowest position must win.
 */
#include "kernels/argminmax_kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ops_framework/foundation/view.h"
#include "testing/owned_tensor.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vrek::testing::OwnedTensor;

TEST(ArgminmaxKernels, FindInRowsWithAndWithoutTheValue) {
  // Two rows of six; the search covers positions 1 to 4 of each.
  const uint8_t bytes[] = {255, 4, 9, 2, 9, 0, /**/ 0, 5, 5, 5, 1, 255};
  uint32_t out[2];
  // Indices count from the row's start, not the search's: the first 9 sits at position 2 of its
  // row, and the equal one at 4 loses. The 255s lie just outside the search, so reading one too
  // far at either end would change the answer.
  sorvik_find_max_and_index_in_depth_b(out, bytes, 2, 6, 1, 4, 1, 0);
  EXPECT_THAT(out, ElementsAre(2, 1));
  // With the last argument set, the code goes above a 24-bit index: the first row's smallest is 2
  // at position 3.
  sorvik_find_max_and_index_in_depth_b(out, bytes, 2, 6, 1, 4, 0, 1);
  EXPECT_THAT(out, ElementsAre(2u << 24 | 3, 1u << 24 | 4));
  // An empty search yields an index of all ones and the weakest code: 255 for the smallest, and 0
  // for the largest below, where a negative count acts as empty.
  sorvik_find_max_and_index_in_depth_b(out, bytes, 2, 6, 1, 0, 0, 1);
  EXPECT_THAT(out, ElementsAre(0xFFFFFFFFu, 0xFFFFFFFFu));
  sorvik_find_max_and_index_in_depth_b(out, bytes, 2, 6, 1, -3, 1, 1);
  EXPECT_THAT(out, ElementsAre(0x00FFFFFFu, 0x00FFFFFFu));

  const uint16_t words[] = {7, 60000, 3, 60000, /**/ 8, 8, 8, 8};
  // Words put the code in the upper 16 bits and the index in the lower. Read as signed, 60000
  // would be negative and 7 would win.
  sorvik_find_max_and_index_in_depth_h(out, words, 2, 4, 0, 4, 1, 1);
  EXPECT_THAT(out, ElementsAre(60000u << 16 | 1, 8u << 16));
  sorvik_find_max_and_index_in_depth_h(out, words, 2, 4, 0, 0, 0, 1);
  EXPECT_THAT(out, ElementsAre(0xFFFFFFFFu, 0xFFFFFFFFu));

  uint32_t rows[4] = {9, 9, 9, 9};
  // The smallest are wanted here: 3 at position 2, then the first of equal 8s. The two entries
  // past the searched rows keep their 9.
  sorvik_argminmax_depth_flat_h(rows, words, 0, 1, 1, 2, 4);
  EXPECT_THAT(rows, ElementsAre(2, 0, 9, 9));
}

TEST(ArgminmaxKernels, FlatAxes) {
  // Three positions, eight bytes apart, for each of three contiguous columns.
  const uint8_t bytes[] = {1, 9, 0, 0, 0, 0, 0, 0, /**/ 1, 9, 5, 0, 0, 0, 0, 0, /**/ 3, 2, 5};
  // The array ends with the last position's third column, so reading a full eight bytes there
  // would pass its end. Column 2 holds 0, 5, 5, whose first largest is at 1.
  uint32_t out[3];
  sorvik_argminmax_axis_flat_b(bytes, 3, 3, 8, out, 1);
  EXPECT_THAT(out, ElementsAre(2, 0, 1));
  sorvik_argminmax_axis_flat_b(bytes, 3, 3, 8, out, 0);
  EXPECT_THAT(out, ElementsAre(0, 2, 0));
  // With no positions to search each index is 0, unlike the all ones of the row search.
  sorvik_argminmax_axis_flat_b(bytes, 0, 3, 8, out, 1);
  EXPECT_THAT(out, ElementsAre(0, 0, 0));
  const uint16_t words[] = {4, 1000, /**/ 4, 1001};
  // The step counts elements, not bytes.
  sorvik_argminmax_axis_flat_h(words, 2, 2, 2, out, 1);
  EXPECT_THAT(std::span(out, 2), ElementsAre(0, 1));
}

// Codes with many ties, the same function for every layout.
uint32_t code_at(Coord b, Coord h, Coord w, Coord d) {
  // From the origin along the depth the codes run 0, 5, 4, 3, 2, 1 and repeat; along the height
  // two values alternate.
  return static_cast<uint32_t>((b * 5 + h * 3 + w * 7 + d * 11) % 6);
}

std::vector<uint32_t> dims_of(const Index4& sizes) {
  return {static_cast<uint32_t>(sizes.batch), static_cast<uint32_t>(sizes.height), static_cast<uint32_t>(sizes.width),
          static_cast<uint32_t>(sizes.depth)};
}

template <typename Code>
void fill(OwnedTensor& tensor) {
  for_each_index(sizes_of(*tensor), [&](Coord b, Coord h, Coord w, Coord d) {
    tensor->as<TensorOf<Code>>().at(b, h, w, d) = static_cast<Code>(code_at(b, h, w, d));
  });
}

// The plain search, along one axis of code_at.
uint32_t expected_index(Index4 sizes, Index4 at, size_t axis, bool find_max) {
  // The strict comparisons keep the first of equal codes. The coordinate that `at` holds on the
  // searched axis is overwritten, so callers pass 0 there.
  uint32_t best = 0;
  for (ptrdiff_t p = 1; p < sizes[axis]; ++p) {
    const auto code = [&](ptrdiff_t position) {
      Index4 where = at.with(axis, position);
      return code_at(where.batch, where.height, where.width, where.depth);
    };
    if (find_max ? code(p) > code(best) : code(p) < code(best)) best = static_cast<uint32_t>(p);
  }
  return best;
}

template <typename Code>
void expect_depth_search(const char* type, auto kernel, Coord depth = 40) {
  const Index4 sizes(2, 5, 3, depth);
  OwnedTensor tensor(type, dims_of(sizes));
  fill<Code>(tensor);
  for (const int find_max : {0, 1}) {
    for (Coord b = 0; b < 2; ++b) {
      // 99 lies beyond every depth tested, so an entry left unwritten can't match.
      std::vector<uint32_t> out(15, 99), expected;
      kernel(out.data(), BlockGrid(*tensor).batch(b), find_max);
      for_each_index(Index4(1, 5, 3, 1), [&](Coord, Coord h, Coord w, Coord) {
        expected.push_back(expected_index(sizes, Index4(b, h, w, 0), 3, find_max));
      });
      EXPECT_THAT(out, ElementsAreArray(expected)) << type << find_max;
    }
  }
}

TEST(ArgminmaxKernels, DepthOfBlocks) {
  // One block and part of another, exactly one, and a single channel. The codes repeat every six
  // channels, so those of a second block can only tie with the first block's and must not win.
  for (const Coord depth : {40, 32, 1}) {
    expect_depth_search<uint8_t>(
        "cB",
        [](uint32_t* out, const crouton_desc& desc, int32_t find_max) {
          sorvik_argminmax_depth_crouton_b(out, desc, 8, find_max);
        },
        depth);
  }
  expect_depth_search<uint8_t>(
      "cB",
      [](uint32_t* out, const crouton_desc& desc, int32_t find_max) {
        sorvik_argminmax_depth_dLE32_crouton_b(out, desc, 8, find_max);
      },
      27);
  expect_depth_search<uint16_t>("cH", [](auto... args) { sorvik_argminmax_depth_crouton_h(args...); });
}

// The last channel of a block holds the only extreme: 9 among 3s for the largest, 0 for the smallest.
TEST(ArgminmaxKernels, ExtremeInTheLastChannelOfABlock) {
  for (const int find_max : {0, 1}) {
    for (const Coord depth : {32, 40}) {
      const Index4 sizes(1, 2, 3, depth);
      OwnedTensor in("cB", dims_of(sizes)), out("cB", dims_of(sizes));
      for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
        in->as<TensorOf<uint8_t>>().at(b, h, w, d) = d == 31 ? (find_max ? 9 : 0) : 3;
      });
      std::vector<uint32_t> indices(6, 99);
      sorvik_argminmax_depth_crouton_b(indices.data(), BlockGrid(*in).batch(0), 8, find_max);
      EXPECT_THAT(indices, ::testing::Each(31u)) << depth << find_max;
      // The short form is tried on a single block; it writes its indices as bytes into channel 0
      // of another tensor.
      if (depth > 32) continue;
      sorvik_argminmax_depth_short_b(BlockGrid(*out).batch(0).block_table, BlockGrid(*in).batch(0).block_table, 32, 1,
                                     find_max);
      for_each_index(sizes.with(kDepth, 1), [&](Coord, Coord h, Coord w, Coord) {
        EXPECT_EQ(out->as<TensorOf<uint8_t>>().at(0, h, w, 0), 31) << find_max;
      });
    }
  }
}

TEST(ArgminmaxKernels, ShortDepthWritesChannelZero) {
  const Index4 sizes(1, 8, 8, 27);
  OwnedTensor in("cB", dims_of(sizes)), out("cB", dims_of(sizes));
  fill<uint8_t>(in);
  const crouton_desc from = BlockGrid(*in).batch(0), to = BlockGrid(*out).batch(0);
  sorvik_argminmax_depth_short_b(to.block_table, from.block_table, 27, 1, 1);
  for_each_index(sizes.with(kDepth, 1), [&](Coord, Coord h, Coord w, Coord) {
    EXPECT_EQ(out->as<TensorOf<uint8_t>>().at(0, h, w, 0), expected_index(sizes, Index4(0, h, w, 0), 3, true));
    EXPECT_EQ(out->as<TensorOf<uint8_t>>().at(0, h, w, 5), 0);
  });
}

template <typename Code>
void expect_axis_search(const char* type, auto kernel, size_t axis, Coord column_step) {
  const Index4 sizes(3, 5, 3, 40);
  OwnedTensor in(type, dims_of(sizes));
  fill<Code>(in);
  // The searched axis shrinks to 1, so its loop below runs once.
  const Index4 reduced = sizes.with(axis, 1);
  for (const int find_max : {0, 1}) {
    std::vector<int32_t> out(reduced.volume(), -1);
    const AxisSearch tensors{Region(*in).map(), sizes, out.data(), reduced};
    for (Coord b = 0; b < reduced.batch; ++b) {
      for (Coord h = 0; h < reduced.height; ++h) {
        // With a step of 2, the call at column 0 must fill column 1 too, while column 2, the last,
        // has no partner.
        for (Coord w = 0; w < reduced.width; w += column_step) {
          // Each call covers one block's channels: 32 from channel 0, then the 8 left from channel
          // 32.
          for (Coord d = 0; d < 40; d += 32)
            kernel(tensors, static_cast<int32_t>(axis), b, h, w, d, std::min<Coord>(32, 40 - d), find_max);
        }
      }
    }
    std::vector<int32_t> expected;
    for_each_index(reduced, [&](Coord b, Coord h, Coord w, Coord d) {
      expected.push_back(static_cast<int32_t>(expected_index(sizes, Index4(b, h, w, d), axis, find_max)));
    });
    EXPECT_THAT(out, ElementsAreArray(expected)) << type << " axis " << axis << " find_max " << find_max;
  }
}

TEST(ArgminmaxKernels, AxesOfBlocks) {
  for (const size_t axis : {0, 1, 2}) {
    expect_axis_search<uint8_t>(
        "cB", [](auto... args) { sorvik_argminmax_axis_crouton_b(args...); }, axis, 1);
    // Calls at even columns serve the odd ones too, except along the width.
    expect_axis_search<uint16_t>(
        "cH", [](auto... args) { sorvik_argminmax_axis_crouton_h(args...); }, axis, axis == 2 ? 1 : 2);
  }
}

}  // namespace
}  // namespace kivra

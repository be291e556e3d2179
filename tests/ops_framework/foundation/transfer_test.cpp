/*
 * Moves numbered elements between tensors of different layouts, paddings and shapes, then checks
 * where each one landed. A test numbers its input, copies it, and hands holds() a function that
 * maps an output coordinate back to the input element it came from, read through bits_at. Stray
 * writes show up separately, by counting the bytes that no longer hold the fill value. The last
 * tests take no such mapping: they check bounds, converted codes and element addresses against
 * coordinates worked out by hand.
 */
#include "ops_framework/foundation/transfer.h"

#include "ops_framework/foundation/tensor_copy.h"

#include "ops_framework/foundation/view.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

// Captures the tensor by reference, so the tensor must outlive the returned function. It fits
// copies that keep coordinates; the other tests write their own mapping.
auto elements_of(const OwnedTensor& tensor) {
  return [&](Coord b, Coord h, Coord w, Coord d) { return bits_at(tensor, b, h, w, d); };
}

// An element byte that happens to equal kFill counts as untouched. Two tensors with the same
// element bytes miss the same number of them, so their counts can be compared with each other, but
// a count is no exact measure of what was written.
size_t touched_bytes(const OwnedTensor& tensor) {
  size_t touched = 0;
  for (const void* block : tensor->blocks()) {
    const std::span bytes(static_cast<const std::byte*>(block), tensor->blocktab_blocksize_bytes());
    touched += bytes.size() - std::ranges::count(bytes, OwnedTensor::kFill);
  }
  return touched;
}

// Layouts are grouped so that a copy stays within one element width, since copy() refuses to mix
// widths. Depths 17, 33 and 65 leave a single channel beyond a multiple of 16, 32 and 64, which
// exercises the partly filled last block.
TEST(Transfer, CopiesBetweenEveryPairOfLayouts) {
  const std::vector<const char*> families[] = {
      {"fB", "cB", "c4#B", "c#B", "wB", "w#B"}, {"fH", "cH", "w1H", "a;4H", "a;8H"}, {"fi", "ci", "ws"}, {"fl"}};
  for (const auto& codes : families) {
    for (const uint32_t depth : {1, 17, 33, 65}) {
      for (const char* from : codes) {
        const std::vector<uint32_t> sizes = {2, 9, 11, depth};
        OwnedTensor in(from, sizes, {.pad = {0, 3, 5, 0}});
        number_elements(in);
        for (const char* to : codes) {
          // The first padding equals the input's, so elements keep their place within a block. The
          // second shifts them by 7 rows, -3 columns and 7 channels, so blocks cannot be carried
          // over whole.
          for (const auto& pad : {std::vector<uint32_t>{0, 3, 5, 0}, {1, 10, 2, 7}}) {
            OwnedTensor out(to, sizes, {.pad = pad});
            copy(*out, *in);
            ASSERT_TRUE(holds(out, elements_of(in))) << "from " << from << ", depth " << depth;
            // holds() sees elements only. Equal counts show that the copy left the padding alone,
            // as both tensors hold the same element bytes.
            ASSERT_EQ(touched_bytes(out), touched_bytes(in)) << from << " to " << to << " wrote padding";
          }
        }
      }
    }
  }
}

TEST(Transfer, ReadsEveryWeightLayout) {
  for (const char* code : {"xwb", "xpb", "xsb", "xdb", "xdB", "xwe", "xpe"}) {
    OwnedTensor in(code, {2, 7, 41, 100});
    // The output takes the flat layout of the input's element width, because copy() throws on a
    // mismatch.
    OwnedTensor out(in->element_bytes() == 1 ? "fB" : "fH", {2, 7, 41, 100});
    number_elements(in);
    copy(*out, *in);
    EXPECT_TRUE(holds(out, elements_of(in))) << code;
  }
}

// Runs each test below once per pair of layouts, the first for the input and the second for the
// output. Input and output have different paddings, so a copy that confuses stored positions with
// element coordinates fails.
class TransferFrom : public testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  TransferFrom() { number_elements(in_); }
  OwnedTensor output(const std::vector<uint32_t>& sizes) const {
    return {GetParam().second, sizes, {.pad = {0, 1, 1, 0}}};
  }

  OwnedTensor in_{GetParam().first, {2, 12, 19, 70}, {.pad = {0, 2, 3, 0}}};
};

INSTANTIATE_TEST_SUITE_P(Layouts, TransferFrom,
                         testing::Values(std::pair("fB", "fB"), std::pair("cB", "cB"), std::pair("cH", "fH"),
                                         std::pair("fH", "cH")));

TEST_P(TransferFrom, AStridedOrReversedWindow) {
  OwnedTensor out = output({2, 6, 7, 23});
  // The steps run from the corner and must stay inside {2, 12, 19, 70}: batches 1 to 0, rows 1 to
  // 1 + 2 * 5 = 11, columns 18 down to 18 - 3 * 6 = 0, channels 2 to 2 + 3 * 22 = 68.
  copy(*out, Region(*in_).window({1, 1, 18, 2}, sizes_of(*out), {-1, 2, -3, 3}));
  EXPECT_TRUE(holds(
      out, [&](Coord b, Coord h, Coord w, Coord d) { return bits_at(in_, 1 - b, 1 + 2 * h, 18 - 3 * w, 2 + 3 * d); }));
}

TEST_P(TransferFrom, ATransposition) {
  OwnedTensor out = output({19, 70, 2, 12});
  // Output axis i walks input axis order[i], so the sizes become {19, 70, 2, 12} and output (b, h,
  // w, d) reads input (w, d, b, h).
  copy(*out, Region(*in_).transposed({2, 3, 0, 1}));
  EXPECT_TRUE(holds(out, [&](Coord b, Coord h, Coord w, Coord d) { return bits_at(in_, w, d, b, h); }));
}

TEST_P(TransferFrom, ABroadcastAlongEachAxis) {
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    OwnedTensor out = output({2, 12, 19, 70});
    // The slab has size 1 along the axis while the output keeps its full size, so copy() repeats
    // index 1 along it.
    copy(*out, Region(*in_).slab(axis, 1, 1));
    EXPECT_TRUE(holds(out, [&](Coord b, Coord h, Coord w, Coord d) {
      const Index4 from = Index4(b, h, w, d).with(axis, 1);
      return bits_at(in_, from.batch, from.height, from.width, from.depth);
    })) << axis;
  }
}

TEST_P(TransferFrom, AReshape) {
  OwnedTensor out = output({3, 35, 8, 38});
  copy_reshaped(*out, *in_);
  EXPECT_TRUE(holds(out, [&](Coord b, Coord h, Coord w, Coord d) {
    // Both shapes hold 31920 elements, matched by row-major index. Output (1, 0, 0, 0) has index
    // 35 * 8 * 38 = 10640, which is input (0, 8, 0, 0), as 10640 = 8 * 19 * 70.
    const Coord i = ((b * 35 + h) * 8 + w) * 38 + d;
    return bits_at(in_, i / (12 * 19 * 70), i / (19 * 70) % 12, i / 70 % 19, i % 70);
  }));
}

TEST_P(TransferFrom, APaddedCopy) {
  OwnedTensor out = output({3, 15, 22, 75});
  const Index4 corner{1, 2, 1, 3};
  copy(Region(*out).window(corner, sizes_of(*in_)), *in_);
  fill_around(*out, corner, sizes_of(*in_), 0x1234);
  EXPECT_TRUE(holds(out, [&](Coord b, Coord h, Coord w, Coord d) {
    // The input covers batches 1 and 2, rows 2 to 13, columns 1 to 19 and channels 3 to 72.
    // Batches need no upper bound, since the output ends at batch 2.
    const bool inside = b >= 1 && h >= 2 && h < 14 && w >= 1 && w < 20 && d >= 3 && d < 73;
    return inside ? bits_at(in_, b - 1, h - 2, w - 1, d - 3) : 0x1234;
  }));
}

TEST(Region, NeverReachesOutsideItsTensor) {
  OwnedTensor tensor("cB", {1, 4, 6, 8}), wider("cH", {1, 4, 6, 8}), shape("s4", {1, 4, 6, 8});
  const Region all(*tensor);
  // Rows 3, 2, 1, 0 and columns 1, 3, 5 all lie inside 4 rows and 6 columns.
  EXPECT_TRUE(all.contains({0, 3, 1, 0}, {1, 4, 3, 8}, {1, -1, 2, 1}));
  // A corner one past the last row or column, walked backwards or broadcast, reads outside.
  EXPECT_FALSE(all.contains({0, 4, 0, 0}, {1, 1, 1, 1}, {1, -1, 1, 1}));
  EXPECT_FALSE(all.contains({0, 0, 6, 0}, {1, 1, 3, 1}, {1, 1, 0, 1}));
  // Four rows back from row 2 end at row -1, and in the next case columns 2, 4, 6 run one past
  // column 5.
  EXPECT_THROW(all.window({0, 2, 0, 0}, {1, 4, 1, 1}, {1, -1, 1, 1}), std::out_of_range);
  EXPECT_THROW(all.window({0, 0, 2, 0}, {1, 1, 3, 1}, {1, 1, 2, 1}), std::out_of_range);
  EXPECT_THROW(all.slab(kDepth, -1, 2), std::out_of_range);
  EXPECT_THROW(all.transposed({0, 1, 1, 3}), std::invalid_argument);
  EXPECT_THROW(all.reshaped({1, 1, 1, 192}), std::out_of_range);
  // Two columns cannot fill six: only an axis of size 1 is repeated.
  EXPECT_THROW(copy(all, all.slab(kWidth, 0, 2)), std::out_of_range);
  EXPECT_THROW(copy(all, *wider), std::invalid_argument);
  EXPECT_THROW(copy(all, *shape), std::invalid_argument);
  // Both sides count 96 elements, so it is not the number of elements that gets this reshape
  // refused.
  EXPECT_THROW(copy_reshaped(all.slab(kWidth, 0, 3), Region(*wider).slab(kHeight, 0, 2)), std::out_of_range);
  EXPECT_THROW(fill_around(all, {0, 2, 0, 0}, {1, 3, 1, 1}, 0), std::out_of_range);
  EXPECT_THROW(write_elements(all, 190, 3, "abc"), std::out_of_range);
  // The refused copies and writes above must throw before they store a byte.
  EXPECT_EQ(touched_bytes(tensor), 0u);
}

TEST(TensorCopy, ConvertsBetweenQuantizationsAndFillsBlocksFromAnyPad) {
  // 3 and -4 are codes 134 and 120 at offset 128 and scale 0.5, and 13 and 6 at offset 10 and scale 1.
  OwnedTensor halves("fB", {1, 1, 1, 2}, {.offset = 128, .scale = 0.5f});
  OwnedTensor wholes("fB", {1, 1, 1, 2}, {.offset = 10, .scale = 1}), column("fB", {1, 1, 2, 1}, {.offset = 10});
  halves->set_float(0, 3.0f);
  halves->set_float(1, -4.0f);
  copy_values(*wholes, *halves);
  EXPECT_EQ(bits_at(wholes, 0, 0, 0, 0), 13u);
  EXPECT_EQ(bits_at(wholes, 0, 0, 0, 1), 6u);
  reshape_values(*column, *halves);
  EXPECT_EQ(bits_at(column, 0, 0, 0, 0), 13u);
  EXPECT_EQ(bits_at(column, 0, 0, 1, 0), 6u);

  // Pixels into blocks whose first element lies inside a block, and into blocks that start with theirs.
  OwnedTensor flat("fB", {2, 5, 9, 40});
  number_elements(flat);
  for (const uint32_t rows_before : {1u, 0u}) {
    OwnedTensor blocked("cB", {2, 5, 9, 40}, {.pad = {0, rows_before, 2 * rows_before, 0}});
    copy_to_blocks(*blocked, *flat);
    EXPECT_TRUE(holds(blocked, elements_of(flat))) << rows_before;
  }
}

TEST(Views, FindTheElementsThatTheTensorDoes) {
  OwnedTensor blocked("cB", {2, 9, 9, 40}, {.pad = {0, 10, 7, 0}}), flat("f5H", {2, 3, 4, 5, 6});
  const View any(blocked->as<TensorOf<uint8_t>>());
  EXPECT_EQ(&any(1, 8, 2, 39), blocked->element_addr(1, 8, 2, 39));
  // A run ends with its block of 32 channels or with the tensor: 32 - 5 = 27 from channel 5, and
  // 40 - 32 = 8 from channel 32.
  EXPECT_EQ(any.channel_run(0, 0, 0, 5).size(), 27u);
  EXPECT_EQ(any.channel_run(0, 0, 0, 32).size(), 8u);
  EXPECT_THROW(View<uint16_t>(Region(*blocked)), std::invalid_argument);

  const BlockedView blocks(blocked->as<TensorOf<uint8_t>>());
  // The offset is the padding modulo the 8 x 8 x 32 block: 10 rows leave 2. Rows then fill 2 + 9 =
  // 11 places and columns 7 + 9 = 16, two blocks each.
  EXPECT_EQ(blocks.offset(), Index4(0, 2, 7, 0));
  EXPECT_EQ(blocks.counts(), Index4(2, 2, 2, 2));
  // Block row 1 starts at element row 8 - 2 = 6 and block column 1 at element column 8 - 7 = 1.
  // Block column 0, used next, starts in the padding, at column -7.
  EXPECT_EQ(blocks.block(1, 1, 1, 1).data(), blocked->element_addr(1, 6, 1, 32));
  EXPECT_EQ(blocks.batch(1).block<uint8_t>(1, 0, 1), blocked->element_addr(1, 6, -7, 32));

  const FlatView rows(flat->as<TensorOf<uint16_t>>());
  // Five axes fold into four by merging the leading ones, 2 * 3 = 6 batches. The last element is
  // ((5 * 4 + 3) * 5 + 4) * 6 + 5 = 719, and row (1, 1) starts at (1 * 4 + 1) * 5 * 6 = 150.
  EXPECT_EQ(&rows(5, 3, 4, 5), flat->element_addr(size_t{719}));
  EXPECT_EQ(rows.row(1, 1).data(), flat->element_addr(size_t{150}));
  // Axes before the chosen one multiply to 2 * 3 = 6 and those after it to 5 * 6 = 30.
  EXPECT_EQ(Region::around_axis(*flat, 2).sizes(), Index4(1, 6, 4, 30));
  EXPECT_THROW(Region::around_axis(*flat, 5), std::out_of_range);

  // Pixels whose channels interleave have runs of one channel.
  OwnedTensor pairs("cH", {1, 2, 2, 40});
  EXPECT_EQ(View(pairs->as<TensorOf<uint16_t>>()).channel_run(0, 0, 0, 5).size(), 1u);

  // Blocks are counted from the one where the elements start.
  OwnedTensor corner("cB", {1, 2, 2, 8}, {.pad = {0, 7, 7, 31}});
  const BlockedView corner_blocks(corner->as<TensorOf<uint8_t>>());
  EXPECT_EQ(corner_blocks.offset(), Index4(0, 7, 7, 31));
  EXPECT_EQ(corner_blocks.counts(), Index4(1, 2, 2, 2));

  // An empty corner is the origin, and an empty window may start where the elements end.
  EXPECT_EQ(&View<uint8_t>(any.window({}, {1, 1, 1, 1}))(0, 0, 0, 0), blocked->element_addr(0, 0, 0, 0));
  EXPECT_TRUE(any.contains({0, 0, 0, 40}, {2, 9, 9, 0}));
  EXPECT_EQ(any.slab(kDepth, 40, 0).sizes(), Index4(2, 9, 9, 0));
}

}  // namespace
}  // namespace kivra

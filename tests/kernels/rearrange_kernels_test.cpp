/*
 * Each test numbers an input tensor with marks computed from the coordinates, runs one rearranging
 * kernel, and checks that every compared output element carries the mark of the input position it
 * should have come from. Block-shaped outputs are compared through a source function that maps an
 * output position back to its input position; flat outputs go through a byte buffer with a known
 * fill and spare room behind it. The input has to be numbered before the kernel runs, and the
 * expected marks are recomputed from the coordinates, not read back from the input. Guards around
 * the tensors and the flat buffer's tail show writes outside the output.
 */
#include "kernels/rearrange_kernels.h"

#include "kernels/channel_permute.h"
#include "platform/align.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ops_framework/foundation/view.h"
#include "testing/owned_tensor.h"

namespace kivra {
namespace {
namespace rearrange_kernels {

using vrek::testing::OwnedTensor;

// T has to fit the tensor's type code: the tests pair uint8_t with "cB" and uint16_t with "cH".
// The reference goes straight into the tensor, so the same helper writes marks and reads results.
template <typename T>
T& element(OwnedTensor& tensor, Coord b, Coord h, Coord w, Coord d) {
  return tensor->as<TensorOf<T>>().at(b, h, w, d);
}

// The cast wraps the sum to T, so in bytes distant positions can share a mark: (1, 0, 0, 0) gives
// 40012, which is 76 in a byte. The depth factor 5 is odd, so 256 consecutive depths at one
// position still have different bytes.
template <typename T>
T mark(Coord b, Coord h, Coord w, Coord d) {
  return static_cast<T>(3 + b * 40009 + h * 7919 + w * 131 + d * 5);
}

// Only positions inside the tensor's sizes get a mark; padding keeps what it held, so a kernel
// that reads padding in place of data tends to show up as misplaced.
template <typename T>
void number(OwnedTensor& tensor) {
  for_each_index(sizes_of(*tensor),
                 [&](Coord b, Coord h, Coord w, Coord d) { element<T>(tensor, b, h, w, d) = mark<T>(b, h, w, d); });
}

using Source = std::function<Index4(Coord, Coord, Coord, Coord)>;

// The positions of `out` whose element is not the mark of the input position that `source` names.
template <typename T>
size_t misplaced(OwnedTensor& out, const Source& source) {
  size_t wrong = 0;
  for_each_index(sizes_of(*out), [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 s = source(b, h, w, d);
    wrong += element<T>(out, b, h, w, d) != mark<T>(s.batch, s.height, s.width, s.depth);
  });
  return wrong;
}

// The kernels work on one batch at a time; for several sub-images they get the descriptor of batch
// 0 and a stride to the next.
crouton_desc batch_of(OwnedTensor& tensor, Coord b = 0) { return BlockGrid(*tensor).batch(b); }

// The stride from one batch to the next, counted in block table entries and not in bytes. It looks
// at batches 0 and 1, so the tests take it from tensors of several batches.
uint32_t batch_entries(OwnedTensor& tensor) {
  return uint32_t(batch_of(tensor, 1).block_table - batch_of(tensor, 0).block_table);
}

// The input has 4 * depth channels, one set for each position of a 2 x 2 block. Output row 1,
// column 0 has position 2; at depth 8, channel 3 there comes from input channel 4 * 3 + 2 = 14 in
// CRD order, and from 2 * 8 + 3 = 19 in DCR order.
template <typename T>
void check_depth_to_space(const char* code, uint32_t depth, bool crd, auto kernel) {
  SCOPED_TRACE(testing::Message() << code << " depth " << depth << (crd ? " crd" : " dcr"));
  OwnedTensor in(code, {1, 3, 5, 4 * depth}), out(code, {1, 6, 10, depth});
  number<T>(in);
  kernel(batch_of(out), batch_of(in));
  EXPECT_EQ(misplaced<T>(out,
                         [&](Coord, Coord h, Coord w, Coord c) {
                           const Coord position = (h % 2) * 2 + w % 2;
                           return Index4(0, h / 2, w / 2, crd ? 4 * c + position : position * depth + c);
                         }),
            0u);
  EXPECT_TRUE(out.guards_intact());
}

TEST(DepthToSpaceKernels, TwoByTwoBlocksFollowEitherChannelOrderAtEveryDepth) {
  // Depth 8 makes an input of 32 channels, which is one depth block; depth 40 makes 160 input
  // channels, and its output ends in a partly filled second depth block.
  for (const uint32_t depth : {8u, 40u}) check_depth_to_space<uint8_t>("cB", depth, true, depth2space2x2_crd_b);
  check_depth_to_space<uint16_t>("cH", 24, true, depth2space2x2_crd_h);
  // 16 and multiples of 32 had vector paths of their own; the other depths are written too.
  for (const uint32_t depth : {16u, 64u, 48u, 5u}) {
    check_depth_to_space<uint16_t>("cH", depth, false, depth2space2x2_dcr_h);
  }
  // The slot form is tested at depths that fill whole depth blocks, 32 and 64, with the block's
  // height and width passed as arguments.
  for (const uint32_t depth : {32u, 64u}) {
    check_depth_to_space<uint8_t>("cB", depth, false, [](const crouton_desc& out, const crouton_desc& in) {
      depth2space_dcr_slots_b(out, in, 2, 2);
    });
  }
}

constexpr uint8_t kUnwritten = 0xEE;

// A flat 8-bit batch with room after it, so that a write past its end shows.
struct FlatBatch {
  // These stay ahead of `bytes`, whose initializer reads them: members are initialized in the
  // order of declaration. A batch of 10 x 14 x 3 gets 420 bytes and 256 more behind them.
  uint32_t h, w, d;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t{h} * w * d + 256, kUnwritten);

  // Rows are packed without padding: with w = 14 and d = 3, row 1, column 2, channel 1 is byte (14
  // + 2) * 3 + 1 = 49.
  uint8_t at(Coord y, Coord x, Coord c) const { return bytes[(size_t(y) * w + x) * d + c]; }
  bool tail_intact() const {
    return std::all_of(bytes.end() - 256, bytes.end(), [](uint8_t b) { return b == kUnwritten; });
  }
  // Output rows in [first, end) hold the DCR mapping of `bs`; the others are unwritten.
  bool holds(uint32_t bs, Coord first, Coord end) const {
    // With blocks of 2 and d = 3, output row 3, column 5, channel 1 has block position 3, hence
    // input channel 3 * 3 + 1 = 10 at input row 1, column 2. Equal bounds make the range empty, so
    // the whole buffer has to be unwritten.
    bool right = true;
    for_each_index(Index4(1, h, w, d), [&](Coord, Coord y, Coord x, Coord c) {
      const Coord channel = ((y % bs) * bs + x % bs) * d + c;
      const uint8_t expected = y >= first && y < end ? mark<uint8_t>(0, y / bs, x / bs, channel) : kUnwritten;
      right = right && at(y, x, c) == expected;
    });
    return right && tail_intact();
  }
};

TEST(DepthToSpaceKernels, ShortDepthsIntoFlatRowsKeepToTheirRowRange) {
  OwnedTensor in("cB", {1, 5, 7, 12});
  number<uint8_t>(in);
  FlatBatch out{10, 14, 3};  // rows of 42 bytes: no multiple of a vector
  // The last two arguments are a range of input rows, [0, 2); blocks of 2 turn it into output rows
  // [0, 4). Rows 4 to 9 must still hold the fill after this call.
  d2s_shortd_flatout_u8(out.bytes.data(), batch_of(in), 8, 10, 14, 3, 2, 0, 2);
  EXPECT_TRUE(out.holds(2, 0, 4));
  // The second range continues in the same buffer, so this also checks that it leaves the first
  // four rows as they were.
  d2s_shortd_flatout_u8(out.bytes.data(), batch_of(in), 8, 10, 14, 3, 2, 2, 5);
  EXPECT_TRUE(out.holds(2, 0, 10));

  // Blocks of 4 with a depth of up to 2 keep to their range as well.
  OwnedTensor deep("cB", {1, 3, 2, 32});
  number<uint8_t>(deep);
  FlatBatch four{12, 8, 2};
  // Input row 1 alone, with blocks of 4, gives output rows 4 to 7; the rows on both sides have to
  // stay unwritten.
  d2s_shortd_flatout_u8(four.bytes.data(), batch_of(deep), 8, 12, 8, 2, 4, 1, 2);
  EXPECT_TRUE(four.holds(4, 4, 8));

  OwnedTensor three("cB", {1, 2, 3, 27});
  number<uint8_t>(three);
  FlatBatch nine{6, 9, 3};
  d2s_shortd_flatout_u8(nine.bytes.data(), batch_of(three), 8, 6, 9, 3, 3, 0, 2);
  EXPECT_TRUE(nine.holds(3, 0, 6));

  // Blocks of 8 into one channel from 64 output columns on.
  OwnedTensor planes("cB", {1, 2, 8, 64});
  number<uint8_t>(planes);
  FlatBatch eight{16, 64, 1};
  d2s_shortd_flatout_u8(eight.bytes.data(), batch_of(planes), 8, 16, 64, 1, 8, 0, 2);
  EXPECT_TRUE(eight.holds(8, 0, 16));

  // The 2 x 2 vector form's entry, in two ranges of rows.
  FlatBatch pairs{10, 14, 3};
  // A fresh buffer, so that nothing the general entry wrote can stand in for output of this one.
  // The two ranges meet at input row 2, output row 4.
  d2s2x2flat_shortd_u8_asm(pairs.bytes.data(), batch_of(in), 0, 0, 14, 3, 0, 2, nullptr);
  d2s2x2flat_shortd_u8_asm(pairs.bytes.data(), batch_of(in), 0, 0, 14, 3, 2, 5, nullptr);
  EXPECT_TRUE(pairs.holds(2, 0, 10));
}

TEST(DepthToSpaceKernels, UnservedBlocksWriteNothing) {
  OwnedTensor in("cB", {1, 2, 2, 80}), in16("cH", {1, 2, 2, 80});
  FlatBatch out{8, 8, 5};
  // Blocks of 4 at depth 5 lie above the depth of 2 that this entry serves for that block. The
  // calls below share the buffer, so a single write by one of the three fails the check after
  // them.
  d2s_shortd_flatout_u8(out.bytes.data(), batch_of(in), 8, 8, 8, 5, 4, 0, 2);
  d2s_crd_shortd_flatout_u8(out.bytes.data(), batch_of(in), 8, 6, 6, 5, 3);
  d2s_shortd_flatout_u16(reinterpret_cast<uint16_t*>(out.bytes.data()), batch_of(in16), 8, 6, 6, 2, 3);
  // The range [0, 0) expects the fill everywhere, which leaves the block size 4 without influence.
  EXPECT_TRUE(out.holds(4, 0, 0));
  OwnedTensor deep_out("cB", {1, 8, 8, 5});
  d2s_shortd_crouton_u8(batch_of(deep_out), batch_of(in), 8, 4);  // 80 channels span three depth blocks
  // The output was never numbered, so its first element must still be the tensor's own fill.
  EXPECT_EQ(element<uint8_t>(deep_out, 0, 0, 0, 0), uint8_t(OwnedTensor::kFill));
}

TEST(DepthToSpaceKernels, CrdIntoFlatAndDcrIntoBlocks) {
  OwnedTensor in("cB", {1, 3, 4, 20});
  number<uint8_t>(in);
  FlatBatch flat{5, 8, 5};  // a cropped height
  // Three input rows would give six output rows; a height of 5 drops the last. A kernel that wrote
  // it anyway would put its 40 bytes in the tail.
  d2s_crd_shortd_flatout_u8(flat.bytes.data(), batch_of(in), 8, 5, 8, 5, 2);
  bool right = true;
  for_each_index(Index4(1, 5, 8, 5), [&](Coord, Coord y, Coord x, Coord c) {
    right = right && flat.at(y, x, c) == mark<uint8_t>(0, y / 2, x / 2, 4 * c + 2 * (y % 2) + x % 2);
  });
  EXPECT_TRUE(right && flat.tail_intact());

  // Blocks of 3, and blocks of 4 from an input whose depth fills its one depth block.
  for (const uint32_t block : {3u, 4u}) {
    OwnedTensor out("cB", {1, 3 * block, 4 * block, 2}), source("cB", {1, 3, 4, 2 * block * block});
    number<uint8_t>(source);
    d2s_shortd_crouton_u8(batch_of(out), batch_of(source), 8, block);
    const auto b = static_cast<Coord>(block);
    EXPECT_EQ(misplaced<uint8_t>(out, [b](Coord, Coord h, Coord w,
                                          Coord c) { return Index4(0, h / b, w / b, ((h % b) * b + w % b) * 2 + c); }),
              0u)
        << block;
    EXPECT_TRUE(out.guards_intact());
  }

  // The 16-bit CRD entry, into a cropped height.
  OwnedTensor in16("cH", {1, 3, 4, 20});
  number<uint16_t>(in16);
  // The sixth row would again be 40 elements, which the 64 behind the batch have room to catch.
  std::vector<uint16_t> flat16(5 * 8 * 5 + 64, 0xEEEE);
  d2s_crd_shortd_flatout_u16(flat16.data(), batch_of(in16), 8, 5, 8, 5, 2);
  size_t wrong = 0;
  for_each_index(Index4(1, 5, 8, 5), [&](Coord, Coord y, Coord x, Coord c) {
    wrong += flat16[(y * 8 + x) * 5 + c] != mark<uint16_t>(0, y / 2, x / 2, 4 * c + 2 * (y % 2) + x % 2);
  });
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(std::all_of(flat16.end() - 64, flat16.end(), [](uint16_t v) { return v == 0xEEEE; }));
}

TEST(BatchToSpaceKernels, FourSubImagesInterleaveIntoOne) {
  OwnedTensor in("cB", {4, 3, 5, 32}), out("cB", {1, 6, 10, 32});
  number<uint8_t>(in);
  batch2space2x2_b(batch_of(out), batch_of(in), batch_entries(in));
  // A position worked by hand, apart from the formula below: output row 1, column 3 belongs to
  // sub-image 1 * 2 + 1 = 3, at its row 0, column 1.
  EXPECT_EQ(element<uint8_t>(out, 0, 1, 3, 7), mark<uint8_t>(3, 0, 1, 7));
  const Source sub_image = [](Coord, Coord h, Coord w, Coord c) {
    return Index4((h % 2) * 2 + w % 2, h / 2, w / 2, c);
  };
  EXPECT_EQ(misplaced<uint8_t>(out, sub_image), 0u);
  EXPECT_TRUE(out.guards_intact());

  OwnedTensor in16("cH", {4, 3, 5, 40}), out16("cH", {1, 6, 10, 40});
  number<uint16_t>(in16);
  batch2space2x2_h(batch_of(out16), batch_of(in16), batch_entries(in16));
  EXPECT_EQ(misplaced<uint16_t>(out16, sub_image), 0u);
}

TEST(BatchToSpaceKernels, TheDepthModeFindsSubImagesInDepthBlocks) {
  OwnedTensor in("cB", {1, 3, 5, 256}), out("cB", {1, 6, 10, 64});
  number<uint8_t>(in);
  // The stride is 2 entries, the two depth blocks of a 64-channel sub-image, so the kernel steps
  // through the depth of one batch instead of through batches. Output row 1, column 0, channel 5
  // then comes from input channel 2 * 64 + 5 = 133.
  batch2space2x2_b(batch_of(out), batch_of(in), 2);
  EXPECT_EQ(misplaced<uint8_t>(out, [](Coord, Coord h, Coord w,
                                       Coord c) { return Index4(0, h / 2, w / 2, ((h % 2) * 2 + w % 2) * 64 + c); }),
            0u);
}

TEST(BatchToSpaceKernels, AnyBlockAndAnInputOffset) {
  // Three by three, and 2 x 5 from an input whose data starts at row 2, column 3 of its first block.
  OwnedTensor in("cB", {9, 2, 3, 40}), out("cB", {1, 6, 9, 40});
  number<uint8_t>(in);
  batch2spaceNx3_b(batch_of(out), batch_of(in), batch_entries(in), 3);
  EXPECT_EQ(misplaced<uint8_t>(
                out, [](Coord, Coord h, Coord w, Coord c) { return Index4((h % 3) * 3 + w % 3, h / 3, w / 3, c); }),
            0u);
  OwnedTensor six("cB", {6, 2, 3, 40}), two_by_three("cB", {1, 4, 9, 40});
  number<uint8_t>(six);
  // The last argument is the block's height; its width is 3 by the kernel's name. Here it is 2, so
  // there are six sub-images and not nine.
  batch2spaceNx3_b(batch_of(two_by_three), batch_of(six), batch_entries(six), 2);
  EXPECT_EQ(misplaced<uint8_t>(two_by_three, [](Coord, Coord h, Coord w,
                                                Coord c) { return Index4((h % 2) * 3 + w % 3, h / 2, w / 3, c); }),
            0u);

  OwnedTensor padded("cB", {10, 3, 4, 32}, {.pad = {0, 2, 3, 0}}), wide("cB", {1, 6, 20, 32});
  number<uint8_t>(padded);
  // The offset packs the first row above three bits of column: (2 << 3) | 3 = 19, and it has to
  // agree with the padding above. Output row 3, column 7 reads sub-image 1 * 5 + 2 = 7 at row 1,
  // column 1.
  batch2space_b(batch_of(wide), batch_of(padded), 8, batch_entries(padded), 2, 5, (2 << 3) | 3);
  EXPECT_EQ(misplaced<uint8_t>(
                wide, [](Coord, Coord h, Coord w, Coord c) { return Index4((h % 2) * 5 + w % 5, h / 2, w / 5, c); }),
            0u);
  EXPECT_TRUE(wide.guards_intact());
}

// An image of 7 x 7 seldom divides by the block, so the sub-images are rounded up and some of
// their positions lie past the image. `pad` and `in_off` describe the same start of the data and
// must agree. The 35 channels reach into a second depth block.
template <typename T>
void check_round_trip(const char* code, Coord bh, Coord bw, std::vector<uint32_t> pad, uint32_t in_off, auto to_batch) {
  SCOPED_TRACE(testing::Message() << code << ' ' << bh << 'x' << bw);
  const uint32_t height = 7, width = 7;
  OwnedTensor image(code, {1, height, width, 35}, {.pad = pad});
  OwnedTensor batches(
      code, {uint32_t(bh * bw), uint32_t(ceil_div<Coord>(height, bh)), uint32_t(ceil_div<Coord>(width, bw)), 35});
  number<T>(image);
  to_batch(batch_of(batches), batch_of(image), batch_entries(batches), in_off);
  size_t wrong = 0;
  for_each_index(sizes_of(*batches), [&](Coord s, Coord y, Coord x, Coord c) {
    // Sub-image s holds the positions at row s / bw and column s % bw of each block. With 2 x 2
    // blocks, s = 3 at (3, 3) maps to (7, 7), outside the image, and what a kernel leaves there is
    // not compared. With 24 x 24 blocks only 49 of the 576 sub-images hold a valid position.
    const Coord h = y * bh + s / bw, w = x * bw + s % bw;
    if (h < height && w < width) wrong += element<T>(batches, s, y, x, c) != mark<T>(0, h, w, c);
  });
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(batches.guards_intact());
  // The way back exists here for bytes only. Its output is cropped to 7 x 7 again, so the guards
  // also show whether the surplus rows and columns are dropped.
  if constexpr (sizeof(T) == 1) {
    OwnedTensor back(code, {1, height, width, 35});
    batch2space_b(batch_of(back), batch_of(batches), 8, batch_entries(batches), bh, bw, 0);
    EXPECT_EQ(misplaced<T>(back, [](Coord, Coord h, Coord w, Coord c) { return Index4(0, h, w, c); }), 0u);
    EXPECT_TRUE(back.guards_intact());
  }
}

TEST(SpaceToBatchKernels, SubImagesHoldEveryValidPositionAndComeBack) {
  using Stride = uint32_t;
  check_round_trip<uint8_t>("cB", 2, 2, {}, 0,
                            [](auto out, auto in, Stride s, uint32_t off) { space2x2tobatch_b(out, in, s, off); });
  check_round_trip<uint8_t>("cB", 2, 2, {0, 1, 5, 0}, (1 << 3) | 5,
                            [](auto out, auto in, Stride s, uint32_t off) { space2x2tobatch_b(out, in, s, off); });
  check_round_trip<uint8_t>("cB", 3, 2, {0, 6, 2, 0}, (6 << 3) | 2, [](auto out, auto in, Stride s, uint32_t off) {
    spaceTobatch_b(out, in, 8, s, off, 3, 2);
  });
  check_round_trip<uint16_t>("cH", 2, 2, {0, 0, 3, 0}, 3,
                             [](auto out, auto in, Stride s, uint32_t off) { space2x2tobatch_h(out, in, s, off); });
  // The 16-bit offset keeps the column in two bits where the 8-bit one uses three: row 5, column 1
  // is (5 << 2) | 1 = 21.
  check_round_trip<uint16_t>("cH", 2, 2, {0, 5, 1, 0}, (5 << 2) | 1,
                             [](auto out, auto in, Stride s, uint32_t off) { space2x2tobatch_h(out, in, s, off); });
  check_round_trip<uint16_t>("cH", 2, 3, {0, 2, 1, 0}, (2 << 2) | 1,
                             [](auto out, auto in, Stride s, uint32_t off) { spacetobatch_h(out, in, s, off, 2, 3); });
  // From here on the kernels take no offset, so the image has no padding and the offset argument
  // is ignored.
  check_round_trip<uint16_t>("cH", 4, 4, {}, 0,
                             [](auto out, auto in, Stride s, uint32_t) { space4x4tobatch_h_00(out, in, s); });
  check_round_trip<uint16_t>("cH", 8, 8, {}, 0,
                             [](auto out, auto in, Stride s, uint32_t) { space8x8tobatch_h_00(out, in, s); });
  check_round_trip<uint16_t>("cH", 16, 16, {}, 0,
                             [](auto out, auto in, Stride s, uint32_t) { space16x16tobatch_h_00(out, in, s); });
  check_round_trip<uint16_t>("cH", 24, 24, {}, 0,
                             [](auto out, auto in, Stride s, uint32_t) { space24x24tobatch_h_00(out, in, s); });
}

TEST(SpaceToBatchKernels, TwoByTwoOfSevenBySevenGivesFourByFour) {
  OwnedTensor image("cB", {1, 7, 7, 32}), batches("cB", {4, 4, 4, 32});
  number<uint8_t>(image);
  space2x2tobatch_b_00(batch_of(batches), batch_of(image), batch_entries(batches));
  // Sub-image 3 holds the odd rows and columns: its (2, 1) is image row 2 * 2 + 1 = 5, column 2 *
  // 1 + 1 = 3.
  EXPECT_EQ(element<uint8_t>(batches, 3, 2, 1, 4), mark<uint8_t>(0, 5, 3, 4));
  // The last image position, (6, 6), is even in both axes and so ends sub-image 0; the other
  // sub-images have one row or column less of valid data.
  EXPECT_EQ(element<uint8_t>(batches, 0, 3, 3, 4), mark<uint8_t>(0, 6, 6, 4));
  EXPECT_TRUE(batches.guards_intact());
}

// One check for both exchanges: `width_depth` chooses the output's shape, the kernel's last
// argument and the mapping back. An input of 5 x 40 x 37 becomes 5 x 37 x 40 when width and depth
// change places.
template <typename T>
void check_transpose(const char* code, uint32_t height, uint32_t width, uint32_t depth, bool width_depth, auto kernel) {
  SCOPED_TRACE(testing::Message() << code << ' ' << height << 'x' << width << 'x' << depth);
  OwnedTensor in(code, {1, height, width, depth});
  OwnedTensor out(code, width_depth ? std::vector<uint32_t>{1, height, depth, width}
                                    : std::vector<uint32_t>{1, width, height, depth});
  number<T>(in);
  kernel(batch_of(out), batch_of(in), width_depth ? 255 : 0);
  EXPECT_EQ(misplaced<T>(out, [&](Coord, Coord h, Coord w,
                                  Coord d) { return width_depth ? Index4(0, h, d, w) : Index4(0, w, h, d); }),
            0u);
  EXPECT_TRUE(out.guards_intact());
}

TEST(TransposeKernels, ExchangeWidthWithDepthOrHeightWithWidth) {
  for (const uint32_t depth : {37u, 3u}) check_transpose<uint8_t>("cB", 5, 40, depth, true, transpose_b_wxd);
  check_transpose<uint16_t>("cH", 3, 9, 37, true, transpose_h_wxd);
  check_transpose<uint8_t>("cB", 11, 6, 40, false, transpose_b_hxw);
  check_transpose<uint16_t>("cH", 13, 5, 33, false, transpose_h_hxw);
}

TEST(ChannelPermute, AnyPermutationOfAShortRow) {
  for (const size_t count : {1u, 16u, 37u, 128u}) {
    std::vector<uint32_t> source(count);
    // For 16 channels, output 0 takes input 15 * 7 % 16 = 9. A factor that shared a divisor with
    // the count would repeat some sources and leave others out.
    for (size_t i = 0; i < count; ++i) source[i] = uint32_t((count - 1 - i) * 7 % count);  // 7 is prime to each count
    std::vector<ChannelPermuteStep> steps(channel_permute_steps(count));
    // The vector is sized for the most steps that the count can need, then cut to the number the
    // plan used, as permute_row receives the vector whole.
    steps.resize(plan_channel_permute(steps, source));
    const size_t padded = round_up(count, kPermuteChunk);
    std::vector<uint8_t> in(padded), out(padded, 0xEE);
    // The values count up from 100, so within the first 156 bytes none wraps to 0 and a zero in
    // the output's padding cannot have been copied from the input.
    for (size_t i = 0; i < padded; ++i) in[i] = uint8_t(100 + i);
    permute_row(out.data(), in.data(), steps);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i], in[source[i]]) << count << " " << i;
    // The row is written to the end of its padding, and the part past the count has to be 0:
    // neither the earlier 0xEE nor input padding.
    for (size_t i = count; i < padded; ++i) EXPECT_EQ(out[i], 0) << count << " " << i;
  }
}

}  // namespace rearrange_kernels
}  // namespace
}  // namespace kivra

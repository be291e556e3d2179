/*
 * Checks that elements keep their place and value when kernels move them between flat rows and
 * blocks, shift them inside blocks, split them into byte planes or gather them into patches. The
 * shared device is a value computed from an element's coordinates, so a result can be checked
 * without a copy of the input. Most tests fill a tensor with these values, run a kernel on block
 * descriptors, then compare the output and the guards around it. One test works on raw block
 * memory instead, because it must also account for bytes outside the data.
 */
#include "kernels/crouton_convert.h"

#include <gtest/gtest.h>

#include "kernels/im2col.h"
#include "ops_framework/foundation/view.h"
#include "testing/owned_tensor.h"

namespace kivra {
namespace {

using vrek::testing::OwnedTensor;

// The cast keeps the low bits of the sum: row 1, column 0, channel 0 gives 70002, which is 4466 as
// uint16_t and 114 as uint8_t.
template <typename T>
T code_at(Coord h, Coord w, Coord d) {
  return static_cast<T>(1 + h * 70001 + w * 1031 + d * 7);
}

template <typename T>
T& at(OwnedTensor& tensor, Coord b, Coord h, Coord w, Coord d) {
  return tensor->as<TensorOf<T>>().at(b, h, w, d);
}

// The batch is added to the row, so batch 1 row 0 holds the code of row 1 and tensors with several
// batches of one row still differ between batches. expect_codes uses the same sum; change both
// together.
template <typename T>
void set_codes(OwnedTensor& tensor) {
  for_each_index(sizes_of(*tensor),
                 [&](Coord b, Coord h, Coord w, Coord d) { at<T>(tensor, b, h, w, d) = code_at<T>(b + h, w, d); });
}

// Mismatches are counted, so a broken kernel gives one failure instead of one for each element.
template <typename T>
void expect_codes(OwnedTensor& tensor) {
  size_t wrong = 0;
  for_each_index(sizes_of(*tensor), [&](Coord b, Coord h, Coord w, Coord d) {
    wrong += at<T>(tensor, b, h, w, d) != code_at<T>(b + h, w, d);
  });
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(tensor.guards_intact());
}

// Describes batch 0 alone. Kernels that work on more batches get the distance to the next one, or
// the whole block table, separately.
crouton_desc first_batch(OwnedTensor& tensor) { return BlockGrid(*tensor).batch(0); }

template <typename T>
void expect_round_trip(const char* flat_code, const char* code, auto to_blocks, auto from_blocks) {
  // The depths lie on and just past multiples of 16 and 32, where a further depth block or a
  // partial vector begins.
  for (const uint32_t depth : {1, 3, 16, 17, 32, 33, 64, 65, 128}) {
    SCOPED_TRACE(testing::Message() << code << ' ' << depth);
    OwnedTensor flat(flat_code, {1, 9, 37, depth}), blocked(code, {1, 9, 37, depth});
    set_codes<T>(flat);
    to_blocks(first_batch(blocked), &at<T>(flat, 0, 0, 0, 0));
    expect_codes<T>(blocked);
    // Reads past the tensor's depth at the last pixel: with depth 33, channels 33 to 63 must be
    // zero, and with depth 32 the loop has nothing to check.
    for (Coord d = depth; d % 32 != 0; ++d) EXPECT_EQ(at<T>(blocked, 0, 8, 36, d), 0);
    // Column 37 is the first past the width. It shares its group of four columns, 36 to 39, with
    // data, so the conversion must have cleared it.
    EXPECT_EQ(at<T>(blocked, 0, 8, 37, 0), 0);

    // Output rows are spaced three elements apart, so depth 3 gives rows of 111 elements at a
    // stride of 114. Both vectors start as zeros, and comparing them whole also catches codes
    // written into the gaps.
    const size_t row = 37 * depth, stride = row + 3;
    std::vector<T> spaced(9 * stride), expected(9 * stride);
    for (Coord h = 0; h < 9; ++h) std::copy_n(&at<T>(flat, 0, h, 0, 0), row, &expected[h * stride]);
    from_blocks(spaced.data(), first_batch(blocked), stride);
    EXPECT_EQ(spaced, expected);
  }
}

// Every byte of the blocks, from blocks filled with garbage: codes where there is data, zeros after them up to the end
// of the depth block and of the last 128 bytes of columns in the rows that hold data, and the garbage elsewhere.
TEST(CroutonConvert, BytesToBlocksWriteTheirSlackAndNothingElse) {
  struct Shape {
    uint32_t height, width, depth;
  };
  for (const auto [height, width, depth] :
       {Shape{1, 1, 3136}, Shape{2, 3, 1000}, Shape{28, 28, 1}, Shape{5, 13, 3}, Shape{9, 13, 33}, Shape{3, 5, 64},
        Shape{10, 25, 2}, Shape{3, 17, 4}, Shape{2, 4, 1}, Shape{4, 11, 7}}) {
    SCOPED_TRACE(testing::Message() << height << 'x' << width << 'x' << depth);
    // A column and a depth block more than the data needs, as a padded tensor has.
    const uint32_t depth_blocks = (depth + 31) / 32 + 1, column_blocks = (width + 7) / 8 + 1;
    // For 9x13x33 this is 2 rows of blocks times 3 columns times 3 depth blocks, or 18 blocks.
    const size_t block_count = size_t{(height + 7) / 8} * column_blocks * depth_blocks;
    std::vector<uint8_t> blocks(block_count * kCrouton8.bytes());
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> garbage = blocks;
    std::vector<void*> table;
    for (size_t i = 0; i < block_count; ++i) table.push_back(blocks.data() + i * kCrouton8.bytes());
    std::vector<uint8_t> flat(size_t{height} * width * depth);
    // Values run from 1 to 251 and skip zero, so data can't pass for cleared slack.
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i % 251 + 1);

    // The two numbers after the table are the steps, in table entries, to the next block column
    // and to the next block row.
    convert_to_crouton_b({table.data(), depth_blocks, column_blocks * depth_blocks, width, height, depth}, flat.data());
    size_t wrong = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Turns a byte's position back into coordinates, with depth blocks varying fastest in the
      // table. For 9x13x33, block 13 starts at row 13 / 9 * 8 = 8, column 13 / 3 % 3 * 8 = 8 and
      // channel 13 % 3 * 32 = 32.
      const size_t block = i / kCrouton8.bytes(), place = i % kCrouton8.bytes();
      const size_t y = block / (column_blocks * depth_blocks) * 8 + place / kCrouton8.row_bytes();
      const size_t x = block / depth_blocks % column_blocks * 8 + place / 32 % 8;
      const size_t c = block % depth_blocks * 32 + place % 32;
      const bool is_data = y < height && x < width && c < depth;
      // For 9x13x33 the slack reaches column 15 and channel 63 in rows 0 to 8. The range includes
      // the data itself, so the comparison below has to ask for data first.
      const bool is_slack = y < height && x < (width + 3) / 4 * 4 && c < (depth + 31) / 32 * 32;
      wrong += blocks[i] != (is_data ? flat[(y * width + x) * depth + c] : is_slack ? 0 : garbage[i]);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(CroutonConvert, FlatToBlocksAndBack) {
  expect_round_trip<uint8_t>("fB", "cB", convert_to_crouton_b, convert_from_crouton_b);
  expect_round_trip<uint16_t>("fH", "cH", convert_to_crouton_h, convert_from_crouton_h);
  expect_round_trip<uint16_t>("fH", "w1H", convert_to_h1wide_crouton_h, convert_from_h1wide_crouton_h);
}

TEST(CroutonConvert, FlattensWordsAndSinglePixels) {
  OwnedTensor words("ci", {1, 9, 5, 40}), flat_words("fi", {1, 9, 5, 40});
  set_codes<uint32_t>(words);
  // The stride of 200 elements is 5 columns times 40 channels, so the flat rows follow each other
  // without a gap.
  convert_from_crouton_w(&at<uint32_t>(flat_words, 0, 0, 0, 0), first_batch(words), 200);
  expect_codes<uint32_t>(flat_words);

  OwnedTensor pixels("cB", {3, 1, 1, 100}), flat_pixels("fB", {3, 1, 1, 100});
  set_codes<uint8_t>(pixels);
  // The three pixels are separate batches, so the kernel takes the block table itself and the
  // count 3. Their codes start at 1, 114 and 227, which shows up a swapped pixel.
  flatten_crouton_b_1x1(&at<uint8_t>(flat_pixels, 0, 0, 0, 0), pixels->blocktab_ptr(), 100, 3);
  expect_codes<uint8_t>(flat_pixels);
}

// The padding in front of the input makes its data start at the given row and column of a block;
// the output has no padding. Both are addressed by the same unpadded coordinates, so equal codes
// mean that the kernel removed the offset.
template <typename T>
void expect_aligned(const char* out_code, const char* in_code, auto kernel, BlockOffset offset) {
  SCOPED_TRACE(testing::Message() << out_code << ' ' << offset.rows << ' ' << offset.columns);
  OwnedTensor in(in_code, {1, 9, 10, 40}, {.pad = {0, offset.rows, offset.columns, 0}}), out(out_code, {1, 9, 10, 40});
  set_codes<T>(in);
  kernel(first_batch(out), first_batch(in), offset);
  expect_codes<T>(out);
}

TEST(CroutonConvert, MovesDataToTheStartOfItsBlocks) {
  for (const BlockOffset offset : {BlockOffset{0, 0}, {7, 5}, {6, 6}, {1, 3}}) {
    expect_aligned<uint8_t>("cB", "cB", align_crouton_b, offset);
    expect_aligned<uint8_t>("c#B", "cB", crouton_cm_to_sm2x2, offset);
    // The 16-bit kernel gets a column offset below 4, so {7, 5} becomes {7, 1}.
    expect_aligned<uint16_t>("cH", "cH", align_crouton_h, {offset.rows, offset.columns % 4});
  }
}

TEST(CroutonConvert, SplitsWordsIntoBatchesOfBytesAndBack) {
  OwnedTensor in("cH", {1, 9, 11, 40}), planes("cHB", {2, 9, 11, 40}), out("cH", {1, 9, 11, 40});
  set_codes<uint16_t>(in);
  // Half the length of the block table is the distance from the blocks of batch 0 to those of
  // batch 1, as the descriptor covers only the first.
  convert_u16_to_batched(first_batch(planes), first_batch(in), planes->blocktab_len() / 2);
  for_each_index(sizes_of(*in), [&](Coord, Coord h, Coord w, Coord d) {
    // Batch 0 holds low bytes and batch 1 high bytes: 1032 at column 1 splits into 8 and 4. A
    // failed assertion returns from the lambda alone, so the traversal goes on.
    ASSERT_EQ(at<uint8_t>(planes, 0, h, w, d) + 256 * at<uint8_t>(planes, 1, h, w, d), code_at<uint16_t>(h, w, d));
  });
  convert_u16_from_batched(first_batch(out), first_batch(planes), planes->blocktab_len() / 2);
  expect_codes<uint16_t>(out);
}

// Checks that output pixel (y, x) holds its window's elements along the depth, window row by
// window row, with zeros up to a multiple of 32.
template <typename T>
void expect_patches(const char* code, auto kernel, const Im2colShape& shape, uint32_t height, uint32_t width) {
  std::vector<T> in;
  for_each_index({1, shape.height, shape.width, shape.depth},
                 [&](Coord, Coord h, Coord w, Coord d) { in.push_back(code_at<T>(h, w, d)); });
  const size_t patch = shape.window_height * shape.window_width * shape.depth;
  OwnedTensor out(code, {1, height, width, round_up<uint32_t>(patch, 32)});
  kernel(first_batch(out), in.data(), shape);

  size_t wrong = 0;
  for_each_index(sizes_of(*out), [&](Coord, size_t y, size_t x, size_t channel) {
    // With a 3x3 window of depth 3, channel 14 is tap 4, the middle of the window, and input
    // channel 2. Channels 27 to 31 are the zeros after the patch.
    const size_t tap = channel / shape.depth;
    // Windows that reach below the input repeat its last row. In the 5x6 case, output row 2 starts
    // at row 4, and its second window row reads row 4 again instead of 5. Columns get no such
    // limit, so a case must be wide enough for its windows.
    const size_t row = std::min(y * shape.stride_height + tap / shape.window_width, shape.height - 1);
    const size_t column = x * shape.stride_width + tap % shape.window_width;
    wrong += at<T>(out, 0, y, x, channel) != (channel < patch ? code_at<T>(row, column, channel % shape.depth) : 0);
  });
  EXPECT_EQ(wrong, 0u) << code << ' ' << patch;
  EXPECT_TRUE(out.guards_intact());
}

TEST(Im2col, EveryPixelHoldsItsPatch) {
  struct Case {
    Im2colShape shape;
    uint32_t height, width;
  };
  const Case cases[] = {
      {{21, 23, 3, 3, 3, 2, 2}, 10, 11},
      {{16, 16, 1, 8, 8, 8, 8}, 2, 2},
      {{15, 12, 1, 7, 7, 1, 1}, 9, 6},
      {{8, 20, 2, 4, 4, 4, 4}, 2, 5},
      {{3, 5, 20}, 3, 5},
      {{5, 6, 3, 2, 2, 2, 2}, 3, 3},
  };
  for (const auto& [shape, height, width] : cases) {
    expect_patches<uint8_t>("cB", im2col_u8, shape, height, width);
    expect_patches<uint16_t>("cH", im2col_u16, shape, height, width);
  }
}

template <typename T>
void expect_fixed_shape(void (*kernel)(const crouton_desc&, const T*, size_t), size_t window, size_t depth,
                        size_t stride) {
  // The height ends exactly with the last window, but the width has one column more than the
  // windows reach, so a kernel must step rows by the given pitch and not by the width it uses.
  const Im2colShape shape{8 * stride + window, 4 * stride + window + 1, depth, window, window, stride, stride};
  const auto with_pitch = [&](const crouton_desc& out, const T* in, auto&) { kernel(out, in, shape.width * depth); };
  expect_patches<T>(sizeof(T) == 1 ? "cB" : "cH", with_pitch, shape, 9, 5);
}

TEST(Im2col, NamedEntriesHaveTheShapesOfTheirNames) {
  expect_fixed_shape(im2col_b_2x2x3_stride2, 2, 3, 2);
  expect_fixed_shape(im2col_b_3x3x1_stride2, 3, 1, 2);
  expect_fixed_shape(im2col_b_3x3x3_stride1, 3, 3, 1);
  expect_fixed_shape(im2col_b_3x3x3_stride2, 3, 3, 2);
  expect_fixed_shape(im2col_b_8x8x1_stride8, 8, 1, 8);
  expect_fixed_shape(im2col_h_2x2x1_stride2, 2, 1, 2);
  expect_fixed_shape(im2col_h_3x3x1_stride1, 3, 1, 1);
  expect_fixed_shape(im2col_h_3x3x3_stride1, 3, 3, 1);
  expect_fixed_shape(im2col_h_3x3x3_stride2, 3, 3, 2);
  expect_fixed_shape(im2col_h_4x4x1_stride4, 4, 1, 4);
  expect_fixed_shape(im2col_h_8x8x1_stride8, 8, 1, 8);
  // T can't be deduced from a lambda, so it is given here, and the lambda then converts to the
  // function pointer. The fixed 2 must match the depth passed after it.
  expect_fixed_shape<uint8_t>([](auto& out, auto* in, size_t pitch) { im2col_b_4x4xn_stride4(out, in, pitch, 2); }, 4,
                              2, 4);
  expect_patches<uint16_t>(
      "cH", [](const auto& out, auto* in, auto&) { im2col_h_1x1x3_stride1(out, in); }, {9, 5, 3}, 9, 5);
}

}  // namespace
}  // namespace kivra

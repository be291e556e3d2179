// The weight and layout kernels that no convolution op reaches. The others are tested through their ops.

#include <gmock/gmock.h>

#include <numeric>

#include "kernels/matrix/conv_kernels.h"
#include "kernels/matrix/space_to_depth.h"
#include "kernels/matrix/weight_conversion.h"
#include "kernels/matrix/weight_expansion.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;

// Bytes at the same place in neighbouring blocks differ when the period is odd, such as 251, so a
// misplaced block shows. For uint8_t the period must not exceed 256, or the cast would wrap.
template <typename T>
std::vector<T> counting(size_t count, size_t period) {
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<T>(i % period);
  return values;
}

TEST(WeightKernels, PointwiseConversionsOrderTheirBlocksByMode) {
  const auto from = counting<uint8_t>(64 * 128, 251);
  const std::vector<int32_t> factors(128, 65536);
  const auto weight = [&](size_t input, size_t output) { return from[input * 128 + output] - 128; };
  std::vector<int8_t> to(from.size());

  convert_u8_weights_for_conv_fast(from.data(), to.data(), 64, 128, 128, factors.data(), false);
  // Input 39 is 32 + 4 + 3 and output 34 is 32 + 2. Four inputs by 32 outputs take 128 bytes, so
  // 128 + 2 * 4 + 3 is the place inside a block of 1024. Here the second 32 outputs start at 2048,
  // after all 64 inputs of the first; in the other mode the second 32 inputs start at 4096, after
  // all 128 outputs.
  EXPECT_EQ(to[2048 + 1024 + 128 + 2 * 4 + 3], weight(39, 34));
  convert_u8_weights_for_conv_fast(from.data(), to.data(), 64, 128, 128, factors.data(), true);
  EXPECT_EQ(to[4096 + 1024 + 128 + 2 * 4 + 3], weight(39, 34));

  std::ranges::fill(to, 99);
  convert_u8_weights_for_conv_actdp_fast(from.data(), to.data(), 64, 128, 128, factors.data(), false);
  EXPECT_EQ(to[4096 + 2048 + 128 + 2 * 4 + 3], weight(39, 66));
  // The fill of 99 makes a byte that the conversion skips visible.
  EXPECT_EQ(to[1024], 99);
}

TEST(WeightKernels, SixteenBitWeightsHaveASignedLowByte) {
  std::vector<uint16_t> from(4 * 32);
  from[0] = 4736;
  from[32 + 17] = 40000;
  const std::vector<int32_t> factors(32, 65536);
  std::vector<int8_t> to(256);
  // An output takes 8 bytes: the low bytes of its four inputs, then their high bytes. Output 17 is
  // 16 + 1, hence 128 + 8, and input 1 adds 1.
  const auto bytes = [&] { return std::array<int, 4>{to[0], to[4], to[128 + 8 + 1], to[128 + 12 + 1]}; };

  convert_u16_weights_for_conv1x1_sorvik(from.data(), to.data(), factors.data(), 4, 32, 0, false);
  // 4736 is 0x1280. Its low byte reads as -128, so the high byte rises from 18 to 19: 19 * 256 -
  // 128 = 4736. The scaled 40000 ends with the bytes of 32767; without factors it keeps its own,
  // 0x40 and 0x9C.
  EXPECT_THAT(bytes(), ElementsAre(-128, 19, -1, 127));
  convert_u16_weights_for_conv1x1_sorvik(from.data(), to.data(), nullptr, 4, 32, 0, false);
  EXPECT_THAT(bytes(), ElementsAre(-128, 19, 0x40, 0x9C - 256));
}

TEST(WeightKernels, HalfFloatRowsHoldTwoInputs) {
  const auto from = counting<uint16_t>(2 * 3 * 33, 1000);
  const matrix::WeightLayout layout(matrix::WeightOrder::Plain, 2, 2, 2, 16);
  std::vector<uint16_t> to(layout.bytes() / 2, 7);
  rearrange_weights_f16(from.data(), to.data(), {{1, 2}, 3, 33, layout});
  EXPECT_EQ(to[5 * 2 + 1], from[(3 + 1) * 33 + 5]);  // Column 1 comes first.
  // Output 32 opens the second group of outputs, 2048 values on; column 0 comes second, 1024 on;
  // input 2 opens the second pair, 64 on. Input 3 does not exist, so its half of the pair must be
  // a written 0, not the 7 from before.
  EXPECT_EQ(to[2048 + 1024 + 64], from[2 * 33 + 32]);
  EXPECT_EQ(to[2048 + 1024 + 65], 0);
}

TEST(WeightKernels, CroutonTransposeSwapsItsFirstRows) {
  const auto from = counting<uint8_t>(8 * 128, 253);
  std::vector<int8_t> to(8 * 256);
  weights_signed_trivial_and_shuffled_transpose_8x4x32_crt(to.data(), from.data(), 256, 128);
  // Run 2 of row 3, at 64, supplies byte 2 of each four. Rows 0 and 1 trade places and take that
  // byte from run 3, at 96.
  EXPECT_EQ(to[3 * 256 + 4 * 5 + 2], from[3 * 128 + 64 + 5] - 128);
  EXPECT_EQ(to[4 * 5 + 2], from[128 + 96 + 5] - 128);
  EXPECT_EQ(to[256 + 4 * 5 + 2], from[96 + 5] - 128);
}

// Whole runs of 2048 bytes unpack into two runs of that length; what is left, row by row.
TEST(WeightKernels, TwoBitWeightsUnpackByRunsThenByRows) {
  const auto from = counting<uint8_t>(3072, 251);
  std::vector<uint8_t> to(6144);
  sorvik_unpack_weights(to.data(), from.data(), from.size());
  // The mask keeps the upper two bits of each nibble, and the shift first moves the lower two
  // there. Byte 2047 is 39, or 0x27, which gives 0x8C.
  EXPECT_EQ(to[2047], (from[2047] << 2 & 0xCC));
  EXPECT_EQ(to[2048 + 5], from[5] & 0xCC);
  EXPECT_EQ(to[4096 + 128 + 5], from[2048 + 5] & 0xCC);
  EXPECT_EQ(to[4096 + 256 + 5], (from[2048 + 128 + 5] << 2 & 0xCC));
}

TEST(WeightKernels, BatchNormScalesBecomeADiagonal) {
  const uint16_t scales[] = {5, 6, 7};
  std::vector<uint16_t> to(10, 1);
  weights_bn2conv_16(to.data(), scales, 1, 1, 3, 3, 100);
  EXPECT_THAT(to, ElementsAre(5, 100, 100, 100, 6, 100, 100, 100, 7, 1));
}

TEST(SpaceToDepth, ShortDepthFoldsTheRowsThatItIsGiven) {
  // The period of 255 keeps 255 out of the input, so a 255 in the blocks means that nothing was
  // written there. Output row 0 must keep it at the end, while row 2 is folded.
  const auto in = counting<uint8_t>(12 * 8 * 3, 255);
  std::vector<uint8_t> blocks(2 * 2048, 255);
  void* const table[] = {&blocks[0], &blocks[2048]};
  s2d_shortd_crtout_u8(in.data(), {table, 2, 2, 2, 3, 48}, 4, 1, 3);
  // Channel 41 is row 3, column 1 and channel 2 of a block.
  EXPECT_EQ(blocks[2048 + 2 * 256 + 32 + 9], in[((2 * 4 + 3) * 8 + 4 + 1) * 3 + 2]);
  EXPECT_EQ(blocks[0], 255);
}

TEST(SpaceToDepth, ShortDepthOfTwoChannelsFoldsEveryRow) {
  const auto in = counting<uint8_t>(12 * 8 * 2, 251);
  std::vector<uint8_t> block(2048, 255);
  void* const table[] = {block.data()};
  s2d_shortd_crtout_u8(in.data(), {table, 1, 1, 2, 3, 32}, 4, 1, 2);
  // Channel 11 of output (0, 1) is row 1, column 1 and channel 1 of its window; channel 31 of (2, 1) row 3, column 3.
  EXPECT_EQ(block[32 + 11], in[(1 * 8 + 4 + 1) * 2 + 1]);
  EXPECT_EQ(block[2 * 256 + 32 + 31], in[(11 * 8 + 4 + 3) * 2 + 1]);
}

// As the strided convolutions call them, with an output that has no sizes.
TEST(SpaceToDepth, FoldsTakeTheirSizesFromTheInput) {
  constexpr size_t kBlock = 2048;
  std::vector<uint8_t> image(4 * kBlock);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 % 251);
  void* const from[] = {&image[0], &image[kBlock], &image[2 * kBlock], &image[3 * kBlock]};
  const auto input = [&](size_t y, size_t x, size_t c) {
    return image[(y / 8 * 2 + x / 8) * kBlock + y % 8 * 256 + x % 8 * 32 + c];
  };

  std::vector<uint8_t> sized(4 * kBlock, 1), unsized(4 * kBlock, 1);
  void* const sized_table[] = {&sized[0], &sized[kBlock], &sized[2 * kBlock], &sized[3 * kBlock]};
  void* const unsized_table[] = {&unsized[0], &unsized[kBlock], &unsized[2 * kBlock], &unsized[3 * kBlock]};
  space2x2todepth_b_stride2({sized_table, 4, 4, 8, 8, 128}, {from, 1, 2, 16, 16, 32}, 0, false);
  space2x2todepth_b_stride2({unsized_table, 4, 4}, {from, 1, 2, 16, 16, 32}, 0, false);
  EXPECT_EQ(unsized, sized);
  // Output (3, 5) covers input rows 6 and 7 and columns 10 and 11. Row 0, column 1 of that window
  // goes to depth block 1; row 1, column 0 goes to block 2.
  EXPECT_EQ(unsized[kBlock + 3 * 256 + 5 * 32 + 7], input(6, 11, 7));
  EXPECT_EQ(unsized[2 * kBlock + 7 * 256 + 7 * 32 + 31], input(15, 14, 31));
}

TEST(ConvKernels, AbsentOnesTouchNothing) {
  // With every pointer null, an access through one would most likely crash the test before the -1
  // is compared.
  EXPECT_EQ(dulmar_gen7_convhnh_stride1(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace kivra

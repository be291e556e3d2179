#include "kernels/matrix/scale_word.h"

#include <gtest/gtest.h>

#include <bit>

#include "kernels/matrix/block_scale_table.h"

namespace kivra {
namespace {

TEST(ScaleWord, ComputeScaleTradesATinyScaleAgainstTheBias) {
  const struct {
    float scale;
    int32_t bias, form, new_bias;
  } cases[] = {{1, 9, 24576, 9},
               {0.5f, 9, 23552, 9},
               {300, 9, -32592, 9},
               {0x1p-30f, 1000, 0, 15},
               {0, -7, 0, -1},
               {-2, 7, 0, 0},
               // 2^-64 itself is scaled up, and a bias halved toward zero ends at 0; just below 2^-24 a scale that
               // rounds to it is kept.
               {0x1p-64f, -5, 0, 0},
               {0x1p-25f, -3, 0, -1},
               {std::bit_cast<float>(0x337FF000u), 9, 0, 9}};
  for (auto c : cases) {
    EXPECT_EQ(compute_scale(c.scale, &c.bias), c.form) << c.scale;
    EXPECT_EQ(c.bias, c.new_bias) << c.scale;
  }
}

TEST(ScaleWord, PlainConversionsRoundOnRequestAndSaturate) {
  constexpr uint32_t kRound = 1 << 22;
  EXPECT_EQ(mxconvert_to_u8(76, 24, 24 << 10), 100);
  EXPECT_EQ(mxconvert_to_u8(1000, 24, 24 << 10), 255);
  EXPECT_EQ(mxconvert_to_u8(-25, 24, 24 << 10), 0);
  EXPECT_EQ(mxconvert_to_u8(1, 0, 23 << 10), 0);
  EXPECT_EQ(mxconvert_to_u8(1, 0, 23 << 10 | kRound), 1);
  EXPECT_EQ(mxconvert_to_u8(INT32_MAX, INT32_MAX, 31 << 10 | 1023), 255);
  EXPECT_EQ(mxconvert_to_u16(0x1234FF, 1, 16 << 10), 0x1235);
  EXPECT_EQ(mxconvert_to_u16(int64_t{1} << 40, 0, 16 << 10), 65535);
}

TEST(ScaleWord, BlockOffsetsMoveIntoTheBiases) {
  const std::vector<uint32_t> words(64, (-5u & 0x3FF) << 15 | 0x80000123);
  const std::vector<int32_t> biases(32, 100);
  std::vector<uint32_t> table(128);
  conv_lpbq_create_scale_bias_gen7_sorvik(table.data(), words.data(), biases.data(), 3, 1, 2);
  EXPECT_EQ(table[0], 0x80000123);
  EXPECT_EQ(table[32], 5u);
  EXPECT_EQ(table[127], ~0u);
}

}  // namespace
}  // namespace kivra

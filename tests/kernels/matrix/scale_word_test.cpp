#include "kernels/matrix/scale_word.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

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

// The scale words' multiplier against its value in double, for every mantissa width that a word holds and every
// exponent of a normal float: rounded to the width a half upwards, the rounding carrying into the exponent at the top
// of each binade; then brought into the exponent's field, above it as the largest multiplier of the width, below it
// at exponent 0 with the mantissa's bits that fall below the field's least place dropped.
double multiplier_of(const matrix::Scale& scale, int bits) {
  return std::ldexp(static_cast<double>(scale.mantissa), scale.exponent - 24 - (bits - 1));
}

void expect_scale(float multiplier, int bits) {
  using matrix::Scale;
  const double exact = multiplier;
  const Scale scale = matrix::scale_of(multiplier, bits);
  int exponent = std::ilogb(exact);
  double mantissa = std::floor(std::ldexp(exact, bits - 1 - exponent) + 0.5);
  if (mantissa == std::ldexp(1.0, bits)) {
    mantissa /= 2;
    ++exponent;
  }
  ASSERT_EQ(scale.mantissa, mantissa) << std::hexfloat << multiplier << " " << bits;
  ASSERT_EQ(scale.exponent, exponent + 24) << std::hexfloat << multiplier << " " << bits;
  ASSERT_LE(std::abs(multiplier_of(scale, bits) - exact), std::ldexp(1.0, exponent - bits)) << multiplier;

  const Scale capped = matrix::with_exponent_capped(scale);
  const double largest = std::ldexp(2.0 - std::ldexp(1.0, 1 - bits), Scale::kLargestExponent - 24);
  if (scale.exponent > Scale::kLargestExponent) {
    ASSERT_EQ(multiplier_of(capped, bits), largest) << std::hexfloat << multiplier << " " << bits;
  } else {
    ASSERT_EQ(multiplier_of(capped, bits), multiplier_of(scale, bits)) << std::hexfloat << multiplier << " " << bits;
  }
  const Scale floored = matrix::with_exponent_floored(capped);
  ASSERT_GE(floored.exponent, 0);
  ASSERT_LE(floored.exponent, Scale::kLargestExponent);
  const double least_place = std::ldexp(1.0, -24 - (bits - 1));
  const double kept = std::floor(multiplier_of(capped, bits) / least_place) * least_place;
  ASSERT_EQ(multiplier_of(floored, bits), kept) << std::hexfloat << multiplier << " " << bits;
}

TEST(ScaleWord, EveryMultiplierIsItsValueRoundedAndBroughtIntoTheField) {
  for (const int bits : {11, 12, 20, 22}) {
    const uint32_t dropped = 24 - bits, half = 1u << (dropped - 1), carry = (0x7FFFFFu >> dropped << dropped) | half;
    const uint32_t significands[] = {0, 1, half - 1, half, half + 1, carry - 1, carry, 0x7FFFFFu};
    std::mt19937 random(bits);
    for (uint32_t biased = 1; biased <= 254; ++biased) {
      for (const uint32_t significand : significands)
        expect_scale(std::bit_cast<float>(biased << 23 | significand), bits);
      for (int i = 0; i < 16; ++i) {
        expect_scale(std::bit_cast<float>(biased << 23 | (static_cast<uint32_t>(random()) & 0x7FFFFF)), bits);
      }
    }
  }
}

// Every word of the 16-bit form stands for its rounded scale, 2^(e - 24) (1 + M / 1024), from 2^-24 to below 2^40,
// and one that rounds to 2^40 or beyond for the largest form; a scale below 2^-24 is doubled until it reaches it, and
// the bias halved towards zero as often.
TEST(ScaleWord, TheSixteenBitFormIsTheScaleRoundedOverItsWholeRange) {
  for (int exponent = -24; exponent < 40; ++exponent) {
    for (const double fraction : {0.0, 0.5, 1.0 - 0x1p-11, 1.0 - 0x1p-12, 0x1p-11, 0x1.8p-11, 0.3}) {
      const auto scale = static_cast<float>(std::ldexp(1.0 + fraction, exponent));
      int32_t bias = 1000;
      const auto form = static_cast<uint16_t>(compute_scale(scale, &bias));
      const double value = std::ldexp(1.0 + (form & 1023) / 1024.0, (form >> 10) - 24);
      if (std::floor(std::ldexp(double{scale}, 10 - exponent) + 0.5) == 2048 && exponent == 39) {
        EXPECT_EQ(form, 0xFFFF) << std::hexfloat << scale;
      } else {
        EXPECT_LE(std::abs(value - scale), std::ldexp(1.0, exponent - 11)) << std::hexfloat << scale;
      }
      EXPECT_EQ(bias, 1000) << std::hexfloat << scale;
    }
  }
  for (const float beyond :
       {0x1p40f, 0x1.8p50f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()}) {
    int32_t bias = 9;
    EXPECT_EQ(compute_scale(beyond, &bias), -1) << beyond;
    EXPECT_EQ(bias, 9) << beyond;
  }
  for (int halvings = 1; halvings <= 40; ++halvings) {
    int32_t bias = -1000000;
    const auto scale = static_cast<float>(std::ldexp(1.3, -24 - halvings));
    const auto form = static_cast<uint16_t>(compute_scale(scale, &bias));
    const double value = std::ldexp(1.0 + (form & 1023) / 1024.0, (form >> 10) - 24);
    EXPECT_LE(std::abs(value - std::ldexp(double{scale}, halvings)), 0x1p-35) << halvings;
    EXPECT_EQ(bias, -1000000 / (1 << std::min(halvings, 30)) / (1 << std::max(halvings - 30, 0))) << halvings;
  }
}

}  // namespace
}  // namespace kivra

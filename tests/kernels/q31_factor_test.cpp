// The 31-bit factor against its ratio in double over every exponent of a float, at the points where its form changes:
// the ratio of 1, which the multiplier cannot hold, and the float above it, where the shift begins; every power of two
// above, where the shift grows and the multiplier halves; the smallest ratios, where the multiplier loses its bits one
// by one and rounds to 0; and zero, the subnormals, negative ratios, infinities and NaN. Then its products, of 32-bit
// and 64-bit values, against the exact product, at the values that each shift keeps in range and the first beyond.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/q31_factor.h"

namespace kivra {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The factor's value in double.
double value_of(Q31Factor factor) { return std::ldexp(static_cast<double>(factor.multiplier), factor.shift - 31); }

// A ratio from 0 to 1 keeps a shift of 0 and the multiplier's last place of 2^-31; above 1 the shift is the one that
// brings the ratio into [1/2, 1), and the multiplier holds it exactly. Either way the factor lies within half its last
// place of the ratio, but for a ratio of 1, a whole place below it.
void expect_of(float ratio) {
  const Q31Factor factor = Q31Factor::of(ratio);
  const double exact = ratio;
  const int shift = exact <= 1 ? 0 : std::ilogb(exact) + 1;
  ASSERT_EQ(factor.shift, shift) << std::hexfloat << ratio;
  ASSERT_GE(factor.multiplier, 0) << std::hexfloat << ratio;
  const double place = std::ldexp(1.0, shift - 31);
  ASSERT_LE(std::abs(value_of(factor) - exact), exact == 1 ? place : place / 2) << std::hexfloat << ratio;
  if (shift > 0) {
    ASSERT_GE(factor.multiplier, 1 << 30) << std::hexfloat << ratio;
  }
  // Half a place rounds away from zero.
  const double places = std::ldexp(exact, 31 - shift);
  if (places == std::floor(places) + 0.5) {
    ASSERT_EQ(factor.multiplier, places + 0.5) << std::hexfloat << ratio;
  }
}

TEST(Q31Factor, EveryPositiveRatioIsItsValueToHalfAPlace) {
  constexpr uint32_t kSignificands[] = {0, 1, 2, 0x3FFFFF, 0x400000, 0x400001, 0x7FFFFE, 0x7FFFFF};
  std::mt19937 random(31);
  for (uint32_t biased = 0; biased <= 254; ++biased) {
    for (const uint32_t significand : kSignificands) expect_of(std::bit_cast<float>(biased << 23 | significand));
    for (int i = 0; i < 64; ++i)
      expect_of(std::bit_cast<float>(biased << 23 | (static_cast<uint32_t>(random()) & 0x7FFFFF)));
  }
  // Below 2^-8 the multiplier rounds: at each half of its last place, and on both sides of it, down to 2^-32, which
  // rounds up to 1, and the float below it, which rounds to 0.
  for (double places = 1; places < 0x1p23; places = places * 3 + 1) {
    for (const double half : {places - 0.5, places, places + 0.5}) {
      const auto ratio = static_cast<float>(std::ldexp(half, -31));
      for (const float near : {std::nextafter(ratio, 0.0f), ratio, std::nextafter(ratio, 1.0f)}) expect_of(near);
    }
  }
  EXPECT_EQ(Q31Factor::of(0x1p-32f).multiplier, 1);
  EXPECT_EQ(Q31Factor::of(std::nextafter(0x1p-32f, 0.0f)).multiplier, 0);
}

// The shift grows at each power of two above 1, the float above 1 included, where the multiplier halves.
TEST(Q31Factor, TheShiftGrowsAtEachPowerOfTwoAboveOne) {
  EXPECT_EQ(Q31Factor::of(1.0f).shift, 0);
  EXPECT_EQ(Q31Factor::of(1.0f).multiplier, INT32_MAX);
  for (int shift = 1; shift <= 128; ++shift) {
    const float least = Q31Factor::least_with_shift(shift);
    const float below = std::nextafter(least, 0.0f);
    EXPECT_EQ(double{below}, shift == 1 ? 1.0 : std::ldexp(1.0 - 0x1p-24, shift - 1)) << shift;
    EXPECT_EQ(Q31Factor::of(least).shift, shift) << shift;
    EXPECT_EQ(Q31Factor::of(below).shift, shift - 1) << shift;
    if (shift > 1) {
      EXPECT_EQ(Q31Factor::of(least).multiplier, 1 << 30) << shift;
      EXPECT_EQ(Q31Factor::of(below).multiplier, INT32_MAX - 127) << shift;
    }
  }
  EXPECT_EQ(Q31Factor::least_with_shift(129), kInfinity);
}

// The form takes no negative ratio and no NaN: their multiplier is 0, and so is every product. An infinity keeps the
// largest multiplier and a shift beyond every value.
TEST(Q31Factor, NegativeRatiosNaNAndInfinitiesLieOutsideThePositiveRatios) {
  for (const float ratio : {-0.0f, -std::numeric_limits<float>::denorm_min(), -0.5f, -1.0f, -3.0f, -kInfinity,
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()}) {
    const Q31Factor factor = Q31Factor::of(ratio);
    EXPECT_EQ(factor.multiplier, 0) << ratio;
    EXPECT_EQ(factor.apply(INT32_MIN), 0) << ratio;
    EXPECT_EQ(factor.apply(INT64_MAX), 0) << ratio;
  }
  const Q31Factor infinite = Q31Factor::of(kInfinity);
  EXPECT_EQ(infinite.multiplier, INT32_MAX);
  EXPECT_EQ(infinite.shift, 129);
  EXPECT_EQ(infinite.apply(0), 0);
  EXPECT_EQ(infinite.apply(int64_t{0}), 0);
  EXPECT_GE(infinite.apply(1), 1 << 30);
  EXPECT_EQ(infinite.apply(int64_t{-1}), INT32_MIN);
  EXPECT_EQ(Q31Factor::of(std::numeric_limits<float>::max()).shift, 128);
}

// The exact product of a value and the factor, rounded a half upwards or down.
__int128 exact_product(__int128 value, Q31Factor factor, bool rounded) {
  if (value == 0) return 0;
  return ((value << factor.shift) * factor.multiplier + (rounded ? __int128{1} << 30 : 0)) >> 31;
}

// The same, saturated to 32 bits.
int32_t saturated_product(__int128 value, Q31Factor factor, bool rounded) {
  const __int128 result = exact_product(value, factor, rounded);
  return result > INT32_MAX ? INT32_MAX : result < INT32_MIN ? INT32_MIN : static_cast<int32_t>(result);
}

// Values that each shift keeps in the value's range, its ends and the first beyond them, of both signs.
template <typename Value>
std::vector<Value> values_at_the_ends(int shift) {
  constexpr int kBits = 8 * sizeof(Value) - 1;
  std::vector<Value> values = {0, 1, -1, std::numeric_limits<Value>::min(), std::numeric_limits<Value>::max()};
  if (shift < kBits) {
    const Value largest = std::numeric_limits<Value>::max() >> shift;
    const Value lowest = std::numeric_limits<Value>::min() >> shift;
    values.insert(values.end(), {largest, static_cast<Value>(largest - 1), lowest, static_cast<Value>(lowest + 1)});
    if (shift > 0) values.insert(values.end(), {static_cast<Value>(largest + 1), static_cast<Value>(lowest - 1)});
  }
  for (int bits = 0; bits < kBits; bits += 3) {
    const Value power = Value{1} << bits;
    values.insert(values.end(), {power, static_cast<Value>(-power), static_cast<Value>(power + power / 3)});
  }
  return values;
}

// A value in range comes out as the exact product with the factor, rounded; one that the shift takes out of range
// comes out at least 2^30 from 0, beyond every code, on the value's side.
TEST(Q31Factor, ProductsAreExactWhereTheShiftKeepsTheValueAndBeyondEveryCodeWhereNot) {
  std::vector<float> ratios = {0x1p-32f, 0x1p-20f, 0.3f, 0.5f, std::nextafter(1.0f, 0.0f), 1.0f};
  for (int shift = 1; shift <= 128; ++shift) {
    const float least = Q31Factor::least_with_shift(shift);
    ratios.insert(ratios.end(), {least, std::nextafter(least, 0.0f), least * 1.37f});
  }
  for (const float ratio : ratios) {
    const Q31Factor factor = Q31Factor::of(ratio);
    for (const int32_t value : values_at_the_ends<int32_t>(factor.shift)) {
      const double shifted = std::ldexp(static_cast<double>(value), factor.shift);
      const bool kept = shifted >= INT32_MIN && shifted <= INT32_MAX;
      if (kept) {
        ASSERT_EQ(factor.apply(value), saturated_product(value, factor, true))
            << std::hexfloat << ratio << " " << value;
        ASSERT_EQ(factor.apply_rounded_down(value), saturated_product(value, factor, false))
            << std::hexfloat << ratio << " " << value;
      } else {
        const double side = value < 0 ? -1 : 1;
        ASSERT_GE(factor.apply(value) * side, 0x1p30) << std::hexfloat << ratio << " " << value;
        ASSERT_GE(factor.apply_rounded_down(value) * side, 0x1p30 - 1) << std::hexfloat << ratio << " " << value;
      }
    }
    // 64-bit values lose nothing to the shift before the result saturates; in 64 bits, one that the shift takes out of
    // range comes out at least 2^62 from 0, on its side.
    for (const int64_t value : values_at_the_ends<int64_t>(factor.shift)) {
      const __int128 shifted = factor.shift < 64 ? static_cast<__int128>(value) << factor.shift : value;
      const bool kept = value == 0 || (factor.shift < 64 && shifted >= INT64_MIN && shifted <= INT64_MAX);
      if (kept) {
        ASSERT_EQ(factor.apply(value), saturated_product(value, factor, true))
            << std::hexfloat << ratio << " " << value;
        ASSERT_TRUE(factor.apply_wide(value) == exact_product(value, factor, true))
            << std::hexfloat << ratio << " " << value;
      } else {
        ASSERT_EQ(factor.apply(value), value < 0 ? INT32_MIN : INT32_MAX) << std::hexfloat << ratio << " " << value;
        ASSERT_GE(static_cast<double>(factor.apply_wide(value)) * (value < 0 ? -1 : 1), 0x1p62)
            << std::hexfloat << ratio << " " << value;
      }
    }
  }
}

}  // namespace
}  // namespace kivra

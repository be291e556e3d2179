// The 15-bit factor against its value rounded in double, over every exponent of a normal float, at the points where
// its form changes: a power of two, the last dropped bit below and at the half that rounds up, the significand that
// rounds to the top multiplier, the one from which the rounding carries into the next exponent, and the largest.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kernels/q15_factor.h"

namespace kivra {
namespace {

// The magnitude as m / 2^15 * 2^e with m from 2^14 to 2^15 - 1, rounded to 15 bits half up in double.
Q15Factor rounded_in_double(float value) {
  const double magnitude = std::abs(double{value});
  int exponent = std::ilogb(magnitude) + 1;
  auto m = static_cast<int32_t>(std::floor(std::ldexp(magnitude, 15 - exponent) + 0.5));
  if (m == 1 << 15) {
    m = 1 << 14;
    ++exponent;
  }
  return {m, exponent};
}

void expect_rounded(float value) {
  const Q15Factor factor = Q15Factor::of(value), expected = rounded_in_double(value);
  ASSERT_EQ(factor.multiplier, expected.multiplier) << std::hexfloat << value;
  ASSERT_EQ(factor.exponent, expected.exponent) << std::hexfloat << value;
  ASSERT_LE(std::abs(std::ldexp(factor.multiplier, factor.exponent - 15) - std::abs(double{value})),
            std::ldexp(1.0, factor.exponent - 16))
      << std::hexfloat << value;
}

TEST(Q15Factor, EveryNormalFactorIsItsValueRoundedTo15Bits) {
  constexpr uint32_t kSignificands[] = {0, 0xFF, 0x100, 0x1FF, 0x2FF, 0x300, 0x7FFEFF, 0x7FFF00, 0x7FFFFF};
  std::mt19937 random(15);
  for (uint32_t biased = 1; biased <= 254; ++biased) {
    for (const uint32_t sign : {0u, 0x80000000u}) {
      for (const uint32_t significand : kSignificands)
        expect_rounded(std::bit_cast<float>(sign | biased << 23 | significand));
      for (int i = 0; i < 64; ++i)
        expect_rounded(std::bit_cast<float>(sign | biased << 23 | (static_cast<uint32_t>(random()) & 0x7FFFFF)));
    }
  }
}

// The carry: from 2^e (1 - 2^-16) on a factor is 2^e, one exponent up, with the smallest multiplier; the float below
// has the largest multiplier of the exponent below.
TEST(Q15Factor, TheRoundingCarriesIntoTheExponentAtTheTopOfEachBinade) {
  for (int e = -124; e <= 129; ++e) {
    const float least = Q15Factor::least_with_exponent(e);
    EXPECT_EQ(double{least}, std::ldexp(1.0 - 0x1p-16, e - 1)) << e;
    EXPECT_EQ(Q15Factor::of(least).multiplier, 0x4000) << e;
    EXPECT_EQ(Q15Factor::of(least).exponent, e) << e;
    const float below = std::nextafter(least, 0.0f);
    EXPECT_EQ(Q15Factor::of(below).multiplier, 0x7FFF) << e;
    EXPECT_EQ(Q15Factor::of(below).exponent, e - 1) << e;
  }
}

// Beyond the normal floats the form holds no value of its own: zero and the subnormals give from 2^-127 to the smallest
// normal float; an infinity or a NaN gives an exponent of 129, as the largest float does when it rounds to 2^128.
TEST(Q15Factor, ZeroSubnormalsInfinitiesAndNaNLieOutsideTheNormalExponents) {
  for (const float tiny : {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 0x1p-130f, 0x1.fffffcp-127f}) {
    const Q15Factor factor = Q15Factor::of(tiny);
    EXPECT_GE(std::ldexp(factor.multiplier, factor.exponent - 15), 0x1p-127) << tiny;
    EXPECT_LE(std::ldexp(factor.multiplier, factor.exponent - 15), 0x1p-126) << tiny;
  }
  EXPECT_EQ(Q15Factor::of(std::numeric_limits<float>::max()).exponent, 129);
  for (const float beyond : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(Q15Factor::of(beyond).exponent, 129) << beyond;
    EXPECT_EQ(Q15Factor::of(-beyond).exponent, 129) << beyond;
  }
}

}  // namespace
}  // namespace kivra

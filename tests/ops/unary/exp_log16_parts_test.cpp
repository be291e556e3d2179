// The fixed-point pieces of the 16-bit exponential and logarithm, each alone against its value in double over every
// 16-bit fraction, the shift that carries their results at both ends of its counts, and the output's factor at every
// exponent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ops/unary/exp_log16.h"

namespace kivra::unary {
namespace {

// The cubic's table keeps 2^(u / 2^16) within 2 units of 2^-14 at every fraction (1.36 at the worst).
TEST(ExpLog16Parts, PowerOfTwoOfEveryFractionIsWithinTwoUnits) {
  double worst = 0;
  for (uint32_t u = 0; u < 0x10000; ++u) {
    const double exact = std::exp2(u / 65536.0) * 16384;
    worst = std::max(worst, std::abs(power_of_two_q14(static_cast<uint16_t>(u)) - exact));
  }
  EXPECT_LE(worst, 2.0) << worst;
}

// The quartic keeps ln(1/2 + u / 2^17) within 3 units of 2^-15 at every fraction (2.25 at the worst).
TEST(ExpLog16Parts, LogarithmOfEveryMantissaIsWithinItsUnits) {
  double worst = 0;
  for (uint32_t u = 0; u < 0x10000; ++u) {
    const double exact = std::log(0.5 + u / 131072.0) * 32768;
    worst = std::max(worst, std::abs(evaluate(kLogQuartic, static_cast<uint16_t>(u)) - exact));
  }
  EXPECT_LE(worst, 3.0) << worst;
}

// Left shifts saturate, from a count of 48 on at once; right shifts round down at every count; 0 stays 0.
TEST(ExpLog16Parts, ShiftsSaturateOrRoundDownAtEveryCount) {
  for (int count = -80; count <= 80; ++count) {
    EXPECT_EQ(shifted_within(0, count, -5, 5), 0) << count;
    for (const int64_t value : {int64_t{1}, int64_t{-3}, int64_t{0x7FFF}, int64_t{1} << 40}) {
      const double exact = std::ldexp(static_cast<double>(value), count);
      const auto expected = static_cast<int64_t>(std::clamp(std::floor(exact), -65536.0, 65535.0));
      EXPECT_EQ(shifted_within(value, count, -65536, 65535), expected) << value << " << " << count;
    }
  }
}

// The output's factor, at both sides of the carry of its 15-bit rounding into every exponent from 2^-120 to 2^100,
// where its one shift turns from right to left and either reaches past every bit of the sum: each value of a row, at
// the output's zeros at both ends and between, lands within a half code, the factor's rounding and the bits that its
// product lets go below the multiplier (less than two input units) of the exact product, or at the end of the codes.
TEST(ExpLog16Parts, OutputScaleRoundsTheExactProductAtEveryExponent) {
  constexpr int64_t kValues[] = {0, 1, -1, 32768, -32768, 131070, 400000, -400000, INT32_MAX, INT32_MIN};
  for (int exponent = -120; exponent <= 100; ++exponent) {
    for (const double mantissa : {1 - 0x1p-16, 1 - 0x1p-14, 1.0, 1.5}) {
      const auto factor = static_cast<float>(std::ldexp(mantissa, exponent) / double{kOutputFactorBelow});
      for (const int32_t zero : {0, 32768, 65535}) {
        const OutputScale scale = OutputScale::of(factor, zero);
        for (const int64_t value : kValues) {
          const double exact = static_cast<double>(value) * double{factor} + zero;
          const double error = 0.5 + std::abs(exact - zero) * 0x1p-14 + 2 * double{factor};
          const uint16_t code = scale.code(value);
          EXPECT_GE(code, std::clamp(exact - error, 0.0, 65535.0)) << factor << " x " << value << " + " << zero;
          EXPECT_LE(code, std::clamp(exact + error, 0.0, 65535.0)) << factor << " x " << value << " + " << zero;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivra::unary

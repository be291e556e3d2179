// The fixed-point pieces of the 16-bit exponential and logarithm, each alone against its value in double over every
// 16-bit fraction, and the shift that carries their results at both ends of its counts.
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

}  // namespace
}  // namespace kivra::unary

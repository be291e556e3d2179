// The 16-bit scatter maximum's fixed-point factor alone, against the floor of the exact product at every exponent.
#include "ops/gather/fixed_factor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kivra {
namespace {

// Both sides of the carry of the 15-bit rounding into every exponent that a float reaches, where the shifts before
// and after the multiplier change and where either passes every bit of a code's distance, the largest float and an
// infinity, and subnormals: from each zero at both ends of the codes and between, each distance, to each output zero,
// lands at the floor of the distance times the factor within the factor's rounding, plus the output's zero, or at the
// end of the codes. A factor of exactly 0 stands for 2^-127, whose floor of a negative distance is -1.
TEST(FixedFactor, FloorsTheProductAtEveryExponent) {
  std::vector<float> factors = {std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::denorm_min(), 0x1p-130f};
  for (int exponent = -124; exponent <= 129; ++exponent) {
    const float least = Q15Factor::least_with_exponent(exponent);
    factors.insert(factors.end(), {least, std::nextafter(least, 0.0f)});
  }
  constexpr int32_t kDistances[] = {0, 1, -1, 2, -2, 3, 255, -255, 32767, -32768, 65535, -65535};
  constexpr int32_t kZeros[] = {0, 1, 32768, 65534, 65535};
  for (const float factor : factors) {
    const FixedFactor fixed = FixedFactor::of(factor);
    for (const int32_t from : kZeros) {
      for (const int32_t distance : kDistances) {
        const int32_t q = from + distance;
        if (q < 0 || q > 65535) continue;
        // The product at both ends of the factor's rounding; 0 times an infinity is 0.
        const double low = distance == 0 ? 0 : distance * double{factor} * (1 - 0x1p-15);
        const double high = distance == 0 ? 0 : distance * double{factor} * (1 + 0x1p-15);
        for (const int32_t to : kZeros) {
          const double least = std::clamp(std::floor(std::min(low, high)) + to, 0.0, 65535.0);
          const double most = std::clamp(std::floor(std::max(low, high)) + to, 0.0, 65535.0);
          const uint16_t code = fixed.requantize(q, from, to);
          EXPECT_TRUE(code >= least && code <= most)
              << code << " for " << q << " from " << from << " to " << to << " at " << factor;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivra

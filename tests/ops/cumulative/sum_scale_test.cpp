// The cumulative sums' fixed-point scale alone, against the exact product: its factor is the 31-bit one, and its
// product, from the multiplier's two 16-bit halves, lies within 2^-15 of a code of the exact product rounded a half up,
// over every shift, at the values that each shift keeps in range and the first beyond.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/q31_factor.h"
#include "ops/cumulative/scan.h"

namespace kivra::cumulative {
namespace {

// Ratios at each end of every shift, and zero, NaN and the infinities.
std::vector<float> ratios_at_the_shifts() {
  std::vector<float> ratios = {0.0f,
                               0x1p-32f,
                               0x1p-20f,
                               0.3f,
                               0.5f,
                               std::nextafter(1.0f, 0.0f),
                               1.0f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  for (int shift = 1; shift <= 128; ++shift) {
    const float least = Q31Factor::least_with_shift(shift);
    ratios.insert(ratios.end(), {least, std::nextafter(least, 0.0f), least * 1.37f});
  }
  return ratios;
}

// Values that a shift keeps in 32 bits, their ends and the first beyond, of both signs.
std::vector<int32_t> values_for(int shift) {
  std::vector<int32_t> values = {0, 1, -1, 2, -3, 12345, -98765, INT32_MIN, INT32_MAX};
  if (shift < 31) {
    const int32_t largest = INT32_MAX >> shift;
    const int32_t lowest = INT32_MIN >> shift;
    values.insert(values.end(), {largest, largest - 1, lowest, lowest + 1});
    if (shift > 0) values.insert(values.end(), {largest + 1, lowest - 1});
  }
  for (int bits = 0; bits < 31; bits += 3) values.insert(values.end(), {1 << bits, -(1 << bits), (1 << bits) / 3 * 4});
  return values;
}

// r * 2^31 lies in (a * m + 2^30 - 2^16 - 2^31, a * m + 2^30]: the exact product rounded a half up, or the code below
// where the exact product lies within 2^-15 above a half. A value that the shift takes out of range lands at least 2^30
// from 0 on its side, beyond every code, once the multiplier (at least a half there) has met it; a NaN ratio, whose
// multiplier is 0, gives 0.
TEST(SumScale, ProductsLieWithinTwoToTheMinusFifteenOfTheRoundedProduct) {
  for (const float ratio : ratios_at_the_shifts()) {
    const SumScale scale = SumScale::of(ratio);
    for (const int32_t value : values_for(scale.shift)) {
      const __int128 exact = static_cast<__int128>(value) * scale.multiplier;
      const auto within = [&](int32_t result, __int128 product) {
        const __int128 scaled = static_cast<__int128>(result) << 31;
        return scaled <= product + (__int128{1} << 30) &&
               scaled > product + (__int128{1} << 30) - (__int128{1} << 16) - (__int128{1} << 31);
      };
      ASSERT_TRUE(within(scale.multiply(value), exact)) << std::hexfloat << ratio << " " << value;
      const double shifted = std::ldexp(static_cast<double>(value), scale.shift);
      const int32_t result = scale.shift_and_multiply(value);
      if (shifted >= INT32_MIN && shifted <= INT32_MAX) {
        ASSERT_TRUE(within(result, value == 0 ? 0 : exact << scale.shift)) << std::hexfloat << ratio << " " << value;
      } else if (scale.multiplier == 0) {
        ASSERT_EQ(result, 0) << std::hexfloat << ratio << " " << value;
      } else {
        ASSERT_GE(result * (value < 0 ? -1.0 : 1.0), 0x1p30 - 1) << std::hexfloat << ratio << " " << value;
      }
    }
  }
}

}  // namespace
}  // namespace kivra::cumulative

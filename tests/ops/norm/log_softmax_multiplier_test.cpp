// The log-softmax's truncating multiplier alone, against the float's magnitude in double at every exponent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ops/norm/log_softmax_multiplier.h"

namespace kivra::log_softmax {
namespace {

// Both sides of every power of two from the smallest normal float to the largest, and the subnormals below, at each
// width and largest shift that the op takes, of either sign: the multiplier never passes the magnitude and falls short
// of it by less than the bits its mantissa truncates plus one unit of its largest shift; it keeps its leading one
// wherever the shift is free, and the shift stays at or below its largest.
TEST(LogSoftmaxMultiplier, TruncatesTheMagnitudeAtEveryExponent) {
  struct Form {
    int bits, most;
  };
  constexpr Form kForms[] = {{8, 15}, {16, 31}, {16, 62}};
  for (const Form form : kForms) {
    for (int exponent = -150; exponent <= 127; ++exponent) {
      const float power = std::ldexp(1.0f, exponent);
      for (const float magnitude : {power, std::nextafter(power, 0.0f), power * 1.5f, power * 1.99f}) {
        if (!std::isfinite(magnitude)) continue;
        for (const float value : {magnitude, -magnitude}) {
          const Multiplier m = multiplier_of(value, form.bits, form.most);
          const double exact = std::abs(double{value});
          const double taken = std::ldexp(static_cast<double>(m.mantissa), -m.shift);
          const double error = exact * std::ldexp(1.0, 1 - form.bits) + std::ldexp(1.0, -form.most);
          EXPECT_LE(m.shift, form.most) << value;
          EXPECT_LE(taken, exact) << value << " in " << form.bits << " bits";
          EXPECT_GT(taken, exact - error) << value << " in " << form.bits << " bits";
          if (m.shift < form.most) {
            EXPECT_GE(m.mantissa, int64_t{1} << (form.bits - 1)) << value;
            EXPECT_LT(m.mantissa, int64_t{1} << form.bits) << value;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivra::log_softmax

// The fixed-point exponential and logarithm that the 16-bit exponential, logarithm and power ops share: scale
// factors as a 15-bit mantissa and a biased exponent, 2 to a fraction by a cubic, and the logarithm of a mantissa by a
// quartic, each with coefficients of its own for every quarter of the fraction's range.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/q15_factor.h"
#include "kernels/segment_polynomial.h"

namespace kivra::unary {

// A positive factor as m * 2^(exponent - 141), with m from 16384 to 32767: the fraction rounded to 14 bits, half up,
// the carry raising the exponent.
struct Mantissa15 {
  int32_t m;
  int exponent;

  static Mantissa15 of(float factor) {
    const Q15Factor rounded = Q15Factor::of(factor);
    return {rounded.multiplier, rounded.exponent + 126};
  }
};

// 2^(u / 2^16) - 1 in units of 2^-14, less one unit.
inline constexpr std::array<SegmentCoefficients, 4> kPowerOfTwoCubic = {{
    {987, 1180, 1401, 1676},
    {7850, 7560, 6894, 5648},
    {22715, 22791, 23130, 24076},
    {-1, -8, -66, -307},
}};

// ln(1/2 + u / 2^17) in units of 2^-15.
inline constexpr std::array<SegmentCoefficients, 5> kLogQuartic = {{
    {-5209, -2353, -1199, -671},
    {20701, 15522, 11112, 8025},
    {-32674, -30820, -27621, -24218},
    {65535, 65224, 64179, 62502},
    {-45425, -45405, -45275, -44964},
}};

inline constexpr int32_t kLn2Q15 = 22713;

// The largest factor on e^x, in output steps, that the cubic's 2 units in 2^14 keep within a step.
inline constexpr float kMostFixedExponentialSteps = 0x1p13f;

// 2^(fraction / 2^16) in units of 2^-14.
inline int32_t power_of_two_q14(uint16_t fraction) { return evaluate(kPowerOfTwoCubic, fraction) + 1 + 16384; }

// value * 2^count for a count of either sign, saturated to [low, high] (which lie within 2^62 of 0); right shifts
// round down. A product that would pass 63 bits saturates, whatever the value's size.
inline int64_t shifted_within(int64_t value, int count, int64_t low, int64_t high) {
  if (count <= 0) return std::clamp(shift_right(value, -count), low, high);
  if (value == 0) return 0;
  const int bits = std::bit_width(static_cast<uint64_t>(value < 0 ? ~value : value));
  if (count + bits >= 63) return value > 0 ? high : low;
  return std::clamp(value * (int64_t{1} << count), low, high);
}

// A value in units of 2^-15 times the output's factor 2^-15 / step, a little below, rounded half up to the nearest
// code and held within the codes: the factor as a 15-bit multiplier, a left shift and a rounding right shift, the
// output's zero added after the right shift, so that it takes no bits from the sum however far that shift reaches.
struct OutputScale {
  int32_t m;
  int left;
  int right;
  int32_t zero;

  static OutputScale of(float factor, int32_t zero_out) {
    const Mantissa15 scale = Mantissa15::of(factor * kOutputFactorBelow);
    const int left = std::max(scale.exponent - 126, 0);
    return {scale.m, left, left + 126 - scale.exponent, zero_out};
  }

  uint16_t code(int64_t value) const {
    const int64_t scaled = shifted_within((value * m) >> 15, left, INT32_MIN, INT32_MAX);
    const int64_t half = right > 0 ? int64_t{1} << std::min(right - 1, 62) : 0;
    return saturate_cast<uint16_t>(zero + shift_right(scaled + half, right));
  }
};

}  // namespace kivra::unary

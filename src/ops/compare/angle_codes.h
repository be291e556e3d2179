// What the fixed-point arcsine and arctangent of 16-bit codes share: factors applied as shifts around a Q15 multiply,
// and the requantization of an angle in units of 2^-15 radian into output codes around the output's zero.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/q15_factor.h"

namespace kivra {

// A factor applied as a left shift, a Q15 multiplication and a right shift; at most `left_limit` to the left for
// factors below one half.
struct ShiftedFactor {
  int32_t multiplier;
  int left, right;

  static ShiftedFactor of(float factor, int left_limit) {
    const Q15Factor q15 = Q15Factor::of(factor);
    if (q15.exponent >= 0) return {q15.multiplier, q15.exponent, 0};
    const int left = std::min(left_limit, std::max(0, q15.exponent + 15));
    return {q15.multiplier, left, left - q15.exponent};
  }
};

// An angle of 2^-15 radian units as steps of the output from its zero, with the output's 1/step slightly reduced so
// that pi/2 stays inside the codes.
class AngleCodes {
 public:
  AngleCodes(float out_scale_recip, int32_t out_zero)
      : factor_(ShiftedFactor::of(out_scale_recip * (1.0f / 32768) * 0.99999f, 0)), zero_(out_zero) {}

  uint16_t operator()(int32_t angle, bool negative) const {
    // The product lies below 2^31; from a left shift of 32 on, any angle but 0 lies beyond the codes.
    const int64_t q = shift_right((int64_t{angle} * factor_.multiplier) << std::min(factor_.left, 32), factor_.right);
    const int32_t steps = static_cast<int32_t>(std::clamp<int64_t>((q + 16384) >> 15, 0, 65535));
    return static_cast<uint16_t>(negative ? std::max(zero_ - steps, 0) : std::min(zero_ + steps, 65535));
  }

 private:
  ShiftedFactor factor_;
  int32_t zero_;
};

}  // namespace kivra

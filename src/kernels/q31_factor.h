// A real ratio as a left shift and a Q31 multiplier, the form in which integer accumulators are rescaled.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/fixed_point.h"

namespace kivra {

// Stands for multiplier / 2^31 * 2^shift. A ratio above 1 is split so that the multiplier stays in [0.5, 1).
struct Q31Factor {
  int shift;
  int32_t multiplier;  // 0 to 0x7FFFFFFF

  static Q31Factor of(float ratio) {
    const int exponent = static_cast<int>(std::bit_cast<uint32_t>(ratio) >> 23 & 0xFF);
    const int shift = ratio <= 1.0f ? 0 : exponent - 126;
    const float scaled = std::roundf(std::ldexp(ratio, 31 - shift));
    // A ratio of 1 rounds to 2^31, which the multiplier cannot hold; neither can a NaN or a negative ratio.
    const int32_t multiplier = !(scaled >= 0) ? 0 : scaled >= 0x1p31f ? INT32_MAX : static_cast<int32_t>(scaled);
    return {shift, multiplier};
  }

  // The least ratio whose shift is `shift` (from 1 to 129): the float above 1, then 2^(shift - 1), where the multiplier
  // halves; 129 is reached only by an infinity or a NaN, and the least of it is the infinity.
  static constexpr float least_with_shift(int shift) {
    return shift == 1 ? std::bit_cast<float>(0x3F800001u)
                      : std::bit_cast<float>(static_cast<uint32_t>(shift + 126) << 23);
  }

  // (x << shift) * multiplier / 2^31, rounded a half upwards. The shift saturates in 32 bits: a value that it would
  // take out of range is beyond every code once the multiplier, at least a half, has met it.
  int32_t apply(int32_t value) const { return apply_with(value, multiplier); }
  int32_t apply_with(int32_t value, int32_t other_multiplier) const {
    return rounding_q31_multiply(saturating_shift_left(value, shift), other_multiplier);
  }
  // The same, rounded down.
  int32_t apply_rounded_down(int32_t value) const {
    return q31_multiply(saturating_shift_left(value, shift), multiplier);
  }

  // The same for a 64-bit value: the shift saturates in 64 bits, and the product is exact before the saturation.
  int32_t apply(int64_t value) const { return saturate_cast<int32_t>(apply_wide(value)); }
  // The same product in 64 bits, which it never leaves: the multiplier, below 1, brings back a saturated shift.
  int64_t apply_wide(int64_t value) const {
    const __int128 wide = static_cast<__int128>(value) << std::clamp(shift, 0, 64);
    const auto shifted = static_cast<int64_t>(std::clamp<__int128>(wide, INT64_MIN, INT64_MAX));
    const __int128 product = static_cast<__int128>(shifted) * multiplier + (__int128{1} << 30);
    return static_cast<int64_t>(product >> 31);
  }
};

}  // namespace kivra

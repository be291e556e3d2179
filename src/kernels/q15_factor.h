// A real factor as a normalized Q15 multiplier and a power of two.
#pragma once

#include "kernels/arithmetic.h"

namespace kivra {

// Stands for multiplier / 2^15 * 2^exponent. Normal floats give exponents from -125 to 129; zero and the subnormals
// give -126 or -125 and stand for 2^-127 to 2^-126; an infinity or a NaN gives 129.
struct Q15Factor {
  int32_t multiplier;  // 0x4000 to 0x7FFF
  int exponent;

  // Drops the sign and rounds to 15 significant bits, a half upwards.
  static constexpr Q15Factor of(float factor) {
    const uint32_t rounded = std::bit_cast<uint32_t>(factor) + 0x100;
    return {static_cast<int32_t>(0x4000 | (rounded >> 9 & 0x3FFF)), static_cast<int>(rounded >> 23 & 0xFF) - 126};
  }

  // The least factor whose exponent is `exponent` (from -124 to 129): 2^(exponent - 1) (1 - 2^-16), where the rounding
  // of the binade below carries into it.
  static constexpr float least_with_exponent(int exponent) {
    return std::bit_cast<float>(static_cast<uint32_t>(exponent + 125) << 23 | 0x7FFF00);
  }
};

// The 16-bit waves and exponentials take their output's factor this little below its ratio (1 - 168 / 2^24) before it
// is rounded to 15 bits.
inline constexpr float kOutputFactorBelow = 0.9999899864196777f;
static_assert(kOutputFactorBelow == 1.0f - 168 * 0x1p-24f);

}  // namespace kivra

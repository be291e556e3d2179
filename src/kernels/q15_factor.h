// A real factor as a normalized Q15 multiplier and a power of two.
#pragma once

#include "kernels/arithmetic.h"

namespace kivra {

// Stands for multiplier / 2^15 * 2^exponent.
struct Q15Factor {
  int32_t multiplier;  // 0x4000 to 0x7FFF
  int exponent;

  // Drops the sign and rounds to 15 significant bits, a half upwards.
  static constexpr Q15Factor of(float factor) {
    const uint32_t rounded = std::bit_cast<uint32_t>(factor) + 0x100;
    return {static_cast<int32_t>(0x4000 | (rounded >> 9 & 0x3FFF)), static_cast<int>(rounded >> 23 & 0xFF) - 126};
  }
};

}  // namespace kivra

// The two forms in which rules take a positive factor that is not below 1 by nature.
#pragma once

#include <bit>
#include <cstdint>

#include "kernels/arithmetic.h"

namespace kivra {

// mantissa / 2^15 * 2^exponent, with the mantissa from 16384 to 32767. As a word, the mantissa is the low half.
struct NormalizedScale {
  int16_t mantissa;
  int16_t exponent;

  static constexpr NormalizedScale of(float factor) {
    constexpr int kDroppedBits = 9;
    const uint32_t rounded = std::bit_cast<uint32_t>(factor) + (1 << (kDroppedBits - 1));
    return {static_cast<int16_t>(0x4000 | (rounded >> kDroppedBits & 0x3FFF)),
            static_cast<int16_t>(biased_exponent(std::bit_cast<float>(rounded)) - biased_exponent(0.5f))};
  }
};

// mantissa / 2^15 * 2^(left_shift - right_shift). A value is shifted left before it is multiplied, and right after.
struct PackedScale {
  int16_t mantissa;
  uint8_t right_shift;
  uint8_t left_shift;
};

// A word of two zero codes. Rules for 8-bit inputs look only at the low byte of `in`.
struct ZeroPair {
  uint16_t in;
  uint16_t out;
};

}  // namespace kivra

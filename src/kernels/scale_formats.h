// The two words in which the host describes a requantization: a factor, and the zero codes on both sides.
#pragma once

#include <cstdint>

namespace kivra {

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

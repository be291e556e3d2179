// The log-softmax's own multipliers: a float's magnitude truncated to a mantissa of a given width and a shift, which
// the fast form's exponent, step and gain take.
#pragma once

#include <bit>
#include <cstdint>

#include "kernels/arithmetic.h"

namespace kivra::log_softmax {

// A float's magnitude as mantissa * 2^-shift, the mantissa of `bits` bits with the leading one; a shift above `most` is
// held there by shifting the mantissa down instead.
struct Multiplier {
  int64_t mantissa;
  int shift;
};

inline Multiplier multiplier_of(float value, int bits, int most) {
  const auto word = std::bit_cast<uint32_t>(value);
  const int exponent = static_cast<int>(word >> 23 & 0xFF);
  const int64_t mantissa = (int64_t{1} << (bits - 1)) | (word & 0x7FFFFF) >> (24 - bits);
  const int shift = 127 + bits - 1 - exponent;
  if (shift <= most) return {mantissa, shift};
  return {shift_right(mantissa, shift - most), most};
}

}  // namespace kivra::log_softmax

// Quotients of two arrays of quantized codes.
//
// Dividend and divisor are normalized, and the one is multiplied by a reciprocal of the other that is good to 2^-10.
// So 16-bit quotients can be off by many codes, and one that is nearly whole may be floored to its neighbour. A zero
// divisor gives the highest code, or the lowest for a negative dividend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/q15_factor.h"

namespace kivra {

// As a word, the divisor's zero is the low half. For 8-bit codes only the low byte of each counts.
struct QuotientZeros {
  uint16_t b;
  uint16_t a;
};

// out_zero + scale * (a - zeros.a) / (b - zeros.b).
struct Quotient {
  QuotientZeros zeros;
  int32_t out_zero;
  Q15Factor scale;

  void operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const;
  void operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const;
};

// out_zero + out_scale * floor(scale * (a - zeros.a) / (b - zeros.b)).
struct FlooredQuotient {
  QuotientZeros zeros;
  int32_t out_zero;
  Q15Factor scale;
  Q15Factor out_scale;

  void operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const;
  void operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const;
};

// These entries count bytes, whatever the width of the codes.
void sorvik_divide_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t bytes, QuotientZeros zeros,
                      int32_t out_zero, Q15Factor scale);
void sorvik_divide_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t bytes, QuotientZeros zeros,
                       int32_t out_zero, Q15Factor scale);
void sorvik_floor_divide_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t bytes, QuotientZeros zeros,
                            int32_t out_zero, Q15Factor scale, Q15Factor out_scale);
void sorvik_floor_divide_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t bytes, QuotientZeros zeros,
                             int32_t out_zero, Q15Factor scale, Q15Factor out_scale);

}  // namespace kivra

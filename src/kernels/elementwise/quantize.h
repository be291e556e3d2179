// Floats to quantized codes. The rules all compute value / step + zero, and differ in where and how they round.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/float16.h"

namespace kivra {

// The product is rounded to float16, then to 1/64, then half up to an integer. A NaN saturates by its sign.
struct Quantize8 {
  float inverse_step;
  int32_t zero;

  void operator()(size_t count, uint8_t* out, const float* in) const;
  void operator()(size_t count, uint8_t* out, const Float16* in) const;
};

// From float, halves round away from the zero code. From float16 they round up.
struct Quantize16 {
  float inverse_step;
  int32_t zero;

  void operator()(size_t count, uint16_t* out, const float* in) const;
  void operator()(size_t count, uint16_t* out, const Float16* in) const;
};

// Without float arithmetic: a value is limited to a bound, aligned with it as a fixed-point number, and multiplied.
// Halves round up, and a NaN saturates by its sign.
class FixedPointQuantize16 {
 public:
  FixedPointQuantize16(float step, int32_t zero, bool signed_codes);

  // Signed codes are delivered as their bits.
  void operator()(size_t count, uint16_t* out, const float* in) const;

 private:
  uint16_t sign_bit_;
  int32_t unsigned_zero_;
  float bound_;
  int32_t multiplier_;
};

void quantize_sf_to_u8(uint8_t* out, float inverse_step, int32_t zero, const float* in, size_t count);
void quantize_sf_to_u16(uint16_t* out, float inverse_step, int32_t zero, const float* in, size_t count);

}  // namespace kivra

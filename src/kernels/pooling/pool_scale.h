// The fixed-point form of the factor that takes a window's sum or maximum to the output's quantization:
//
//   out = (((value - input zero) << left_shift) * multiplier / 2^15) / 2^right_shift + output zero
#pragma once

#include <cstdint>

#include "kernels/scale_formats.h"

namespace kivra {

// A small factor is shifted left first, for precision, and right by as much more at the end.
struct ShiftLimits {
  int right;  // the left shift stops where the right shift reaches this,
  int left;   // or here, where the value would overflow
};

struct PoolScale {
  int32_t multiplier;  // 0x4000 to 0x7FFF
  int left_shift;
  int right_shift;
  int32_t input_zero;
  int32_t output_zero;

  // Rounds the factor to 15 significant bits.
  static PoolScale of(float factor, ShiftLimits limits, int32_t input_zero, int32_t output_zero);

  static constexpr PoolScale of(PackedScale scale, ZeroPair zeros) {
    return {scale.mantissa, scale.left_shift, scale.right_shift, zeros.in, zeros.out};
  }
  static constexpr PoolScale identity() { return {0x4000, 1, 0, 0, 0}; }

  constexpr bool is_identity() const {
    return multiplier == 0x4000 && left_shift == 1 && right_shift == 0 && input_zero == output_zero;
  }
};

// The shifts of the kernels that take a code's distance from its zero left by at most 6 places before the multiplier
// and right by 7 after it (the maximum's, decimation's and the resizes'), which hold ratios from 2^-8 up to 64; and the
// word of such a ratio, with its zeros apart.
inline constexpr ShiftLimits kPoolShifts{.right = 7, .left = 6};
constexpr bool pool_shifts_hold(float ratio) { return ratio >= 0x1p-8f && ratio < 64; }
PackedScale pool_scale_word(float ratio);

}  // namespace kivra

/*
 * Splits a real factor into a 15-bit multiplier and two shifts whose difference is the factor's
 * exponent.
 */
#include "kernels/pooling/pool_scale.h"

#include "kernels/q15_factor.h"

namespace kivra {

PoolScale PoolScale::of(float factor, ShiftLimits limits, int32_t input_zero, int32_t output_zero) {
  const auto [multiplier, exponent] = Q15Factor::of(factor);
  // With limits of 7 and 6, exponent -3 gives shifts of 4 left and 7 right; exponent -9 gives 0
  // and 9.
  const int left_shift = exponent >= 0 ? exponent : clamp_to(exponent + limits.right, 0, limits.left);
  return {multiplier, left_shift, left_shift - exponent, input_zero & 0xFFFF, output_zero & 0xFFFF};
}

PackedScale pool_scale_word(float ratio) {
  const PoolScale pool = PoolScale::of(ratio, kPoolShifts, 0, 0);
  return {static_cast<int16_t>(pool.multiplier), static_cast<uint8_t>(pool.right_shift),
          static_cast<uint8_t>(pool.left_shift)};
}

}  // namespace kivra

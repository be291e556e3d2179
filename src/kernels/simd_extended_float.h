// The codec of extended_float.h for vectors: lane by lane, the same words and floats as the scalar functions.
#pragma once

#include "kernels/extended_float.h"
#include "kernels/simd.h"

namespace kivra::simd {

HWY_INLINE Vector<float> from_extended_float(Vector<uint32_t> words) {
  const auto word = splat<int32_t>;
  const auto power_of_two = [&](Vector<int32_t> exponent) {
    return bit_cast<float>(ShiftLeft<23>(exponent + word(127)));
  };
  const auto exponent = bit_cast<int32_t>(words & splat<uint32_t>(0xFF)) - word(149);
  // Halved towards zero, as the scalar form divides.
  const auto half = ShiftRight<1>(exponent + bit_cast<int32_t>(ShiftRight<31>(bit_cast<uint32_t>(exponent))));
  const auto mantissa = to_float(ShiftRight<8>(bit_cast<int32_t>(words)));
  return mantissa * power_of_two(half) * power_of_two(exponent - half);
}

HWY_INLINE Vector<uint32_t> to_extended_float(Vector<float> values) {
  const auto word = splat<uint32_t>;
  constexpr uint32_t kImplicitBit = 1u << 23;
  const auto bits = bit_cast<uint32_t>(values);
  const auto magnitude = Min(bits & word(0x7FFFFFFF), word(0x7F800000));
  const auto rounded = magnitude + (ShiftRight<1>(magnitude) & word(1));
  const auto is_small = magnitude < word(kImplicitBit);
  const auto mantissa =
      IfThenElse(is_small, magnitude, ShiftRight<1>(word(kImplicitBit) + (rounded & word(kImplicitBit - 1))));
  const auto exponent = IfThenZeroElse(is_small, ShiftRight<23>(rounded));
  // Signed and not a NaN.
  const auto is_negative = AndNot(bits > word(0xFF800000), bits > word(0x7FFFFFFF));
  const auto signed_mantissa = IfThenElse(is_negative, Zero(Tag<uint32_t>()) - mantissa, mantissa);
  return ShiftLeft<8>(signed_mantissa) | exponent;
}

}  // namespace kivra::simd

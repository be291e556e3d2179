// Fixed-point primitives on scalars. simd_fixed_point.h has each of them for vectors, under the same name.
//
// "Rounding" always means that a half rounds up, towards plus infinity; without it a result is rounded down. A Q15
// multiplier stands for m / 2^15 and a Q31 multiplier for m / 2^31. The first operand gives the type of the result.
#pragma once

#include "kernels/arithmetic.h"

namespace kivra {

// An integer whose sums and differences are exact in 64 bits.
template <typename T>
concept FixedPointWord = std::integral<T> && sizeof(T) <= sizeof(int32_t);

template <FixedPointWord T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  return saturate_cast<T>(int64_t{a} + b);
}

template <FixedPointWord T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return saturate_cast<T>(int64_t{a} - b);
}

// (a + b) / 2, (a + b + 1) / 2 and (a - b) / 2, without overflow on the way.
template <FixedPointWord T>
constexpr T halving_add(T a, std::type_identity_t<T> b) {
  return static_cast<T>((int64_t{a} + b) >> 1);
}

template <FixedPointWord T>
constexpr T rounding_halving_add(T a, std::type_identity_t<T> b) {
  return static_cast<T>((int64_t{a} + b + 1) >> 1);
}

template <FixedPointWord T>
constexpr T halving_sub(T a, std::type_identity_t<T> b) {
  return static_cast<T>((int64_t{a} - b) >> 1);
}

// (value + 2^(count - 1)) / 2^count, without overflow on the way. A count of 0 or less changes nothing.
template <std::integral T>
constexpr T rounding_shift_right(T value, int count) {
  if (count <= 0) return value;
  return static_cast<T>(shift_right(value, count) + (shift_right(value, count - 1) & 1));
}

// value * 2^count, saturated. A count of 0 or less changes nothing.
template <FixedPointWord T>
constexpr T saturating_shift_left(T value, int count) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  return saturate_cast<T>(Wide{value} << clamp_to(count, 0, kBitsOf<T>));
}

// The upper half of the double-width product.
template <FixedPointWord T>
constexpr T multiply_high(T a, std::type_identity_t<T> b) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  return static_cast<T>((Wide{a} * b) >> kBitsOf<T>);
}

// value * multiplier / 2^15, saturated to the value's 16 or 32 bits.
template <FixedPointWord T>
constexpr T q15_multiply(T value, int16_t multiplier) {
  return saturate_cast<T>((int64_t{value} * multiplier) >> 15);
}

template <FixedPointWord T>
constexpr T rounding_q15_multiply(T value, int16_t multiplier) {
  return saturate_cast<T>(rounding_shift_right(int64_t{value} * multiplier, 15));
}

// The same with a multiplier of a whole word, as a Q15 multiplier that a left shift has scaled takes.
constexpr int32_t q15_multiply_by_word(int32_t value, int32_t multiplier) {
  return saturate_cast<int32_t>((int64_t{value} * multiplier) >> 15);
}

// value * multiplier / 2^31, saturated.
constexpr int32_t q31_multiply(int32_t value, int32_t multiplier) {
  return saturate_cast<int32_t>((int64_t{value} * multiplier) >> 31);
}

constexpr int32_t rounding_q31_multiply(int32_t value, int32_t multiplier) {
  return saturate_cast<int32_t>(rounding_shift_right(int64_t{value} * multiplier, 31));
}

}  // namespace kivra

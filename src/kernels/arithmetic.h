// Scalar arithmetic with a defined result for every operand.
//
// C++ leaves overflow, long shifts, out-of-range conversions and division by zero undefined, and CPUs really differ
// on them. Results here are the DSP's on every CPU: whatever may meet such an operand goes through these functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/align.h"

namespace kivra {

template <std::integral T>
inline constexpr int kBitsOf = 8 * sizeof(T);

// Limits a value to [low, high]. Unlike std::clamp it accepts crossed bounds, where `high` wins.
template <typename T>
constexpr T clamp_to(T value, std::type_identity_t<T> low, std::type_identity_t<T> high) {
  return std::min(std::max(value, low), high);
}

// The value of `To` that is nearest to an integer.
template <std::integral To, std::integral From>
constexpr To saturate_cast(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Float to integer, rounding towards zero and saturating. A NaN converts to all ones in 32 or 64 bits. Narrower types
// are reached through 32 bits, so there it gives -1 if they are signed and 0 if not.
template <std::integral To, std::floating_point From>
constexpr To truncate_to(From value) {
  if constexpr (sizeof(To) < sizeof(int32_t)) {
    return saturate_cast<To>(truncate_to<int32_t>(value));
  } else {
    if (value != value) return static_cast<To>(-1);
    if (value <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (value >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
  }
}

// The same conversion to the nearest integer, ties to even.
template <std::integral To, std::floating_point From>
To round_to(From value) {
  return truncate_to<To>(std::nearbyint(value));
}

// The same conversion to the nearest integer, ties away from zero.
template <std::integral To, std::floating_point From>
To round_half_away_to(From value) {
  return truncate_to<To>(std::round(value));
}

// The exponent field of a float: 127 for values in [1, 2).
constexpr int biased_exponent(float value) { return (std::bit_cast<uint32_t>(value) >> 23) & 0xFF; }

// Sums, differences and products modulo the width of the first operand.
template <std::integral T>
constexpr T wrapping_add(T a, std::type_identity_t<T> b) {
  return static_cast<T>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

template <std::integral T>
constexpr T wrapping_sub(T a, std::type_identity_t<T> b) {
  return static_cast<T>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

template <std::integral T>
constexpr T wrapping_mul(T a, std::type_identity_t<T> b) {
  return static_cast<T>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Shifts by any count. Bits that leave the type are lost, a right shift of a signed value keeps its sign, and a
// negative count shifts the other way.
template <std::integral T>
constexpr T shift_left(T value, int64_t count) {
  if (count >= kBitsOf<T>) return 0;
  if (count >= 0) return static_cast<T>(static_cast<uint64_t>(value) << count);
  if (count > -kBitsOf<T>) return static_cast<T>(value >> -count);
  return static_cast<T>(std::cmp_less(value, 0) ? -1 : 0);
}

template <std::integral T>
constexpr T shift_right(T value, int64_t count) {
  return shift_left(value, -count);
}

// The quotient rounded towards zero, or `if_zero` for a zero divisor. The one quotient that overflows wraps.
template <std::integral T>
constexpr T divide_or(T dividend, std::type_identity_t<T> divisor, std::type_identity_t<T> if_zero) {
  if (divisor == 0) return if_zero;
  if (std::cmp_equal(divisor, -1)) return wrapping_sub(T{0}, dividend);
  return static_cast<T>(dividend / divisor);
}

// The quotient rounded down and its non-negative remainder. The divisor is positive.
template <std::signed_integral T>
constexpr T floor_div(T dividend, std::type_identity_t<T> divisor) {
  return dividend / divisor - (dividend % divisor < 0);
}

template <std::signed_integral T>
constexpr T floor_mod(T dividend, std::type_identity_t<T> divisor) {
  const T remainder = dividend % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

}  // namespace kivra

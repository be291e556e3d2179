#include "kernels/float16.h"

#include <algorithm>

// A float has more than twice the precision of a Float16, so computing in float and narrowing rounds as one operation
// would. What is left to do here are the cases in which the DSP departs from IEEE.

namespace kivra {
namespace {

constexpr uint16_t kInvalidBits = Float16::kInfinityBits | 1;
constexpr int kWidestAlignment = 11;

uint16_t sign_of(Float16 x) { return x.bits() & Float16::kSignBit; }
uint16_t magnitude_of(Float16 x) { return x.bits() & ~Float16::kSignBit; }
int exponent_of(Float16 x) { return magnitude_of(x) >> Float16::kFractionBits; }

// Narrows the result of an operation on x and y. A NaN gets `sign` and the larger payload of the operands.
Float16 narrow_result(float result, Float16 x, Float16 y, uint16_t sign) {
  if (!std::isnan(result)) return Float16(result);
  const uint16_t larger = std::max(magnitude_of(x), magnitude_of(y));
  return Float16::from_bits(sign | (larger > Float16::kInfinityBits ? larger | Float16::kQuietBit : kInvalidBits));
}

// Clears the low `count` bits, and sets the bit above them if any was set, so that a later rounding still sees them.
uint64_t fold_into_sticky_bit(uint64_t value, int count) {
  const uint64_t dropped = value & ((uint64_t{1} << count) - 1);
  return (value - dropped) | uint64_t{dropped != 0} << count;
}

}  // namespace

Float16 operator+(Float16 x, Float16 y) {
  const Float16 larger = magnitude_of(x) >= magnitude_of(y) ? x : y;
  const float sum = float{x} + float{y};
  if (!std::isfinite(sum)) return narrow_result(sum, x, y, sign_of(larger));
  if (std::abs(exponent_of(x) - exponent_of(y)) > kWidestAlignment) return larger;
  return Float16(sum == 0.0f ? 0.0f : sum);
}

Float16 operator*(Float16 x, Float16 y) { return narrow_result(float{x} * float{y}, x, y, sign_of(x) ^ sign_of(y)); }

Float16 operator/(Float16 x, Float16 y) { return narrow_result(float{x} / float{y}, x, y, sign_of(x) ^ sign_of(y)); }

BFloat16::BFloat16(double value) {
  constexpr int kFoldedBits = 40;
  const uint64_t shortened = fold_into_sticky_bit(std::bit_cast<uint64_t>(value), kFoldedBits);
  bits_ = narrow(static_cast<float>(std::bit_cast<double>(shortened)));
}

BFloat16 BFloat16::from_big_int(long long value) {
  const auto bits = static_cast<unsigned long long>(value);
  return from_big_uint(value < 0 ? 0 - bits : bits, value < 0);
}

BFloat16 BFloat16::from_big_uint(unsigned long long magnitude, bool negative) {
  constexpr int kFloatPrecision = 24;
  const int excess_bits = std::max(static_cast<int>(std::bit_width(magnitude)) - kFloatPrecision, 0);
  const auto exact = static_cast<float>(fold_into_sticky_bit(magnitude, excess_bits));
  return BFloat16(negative ? -exact : exact);
}

}  // namespace kivra

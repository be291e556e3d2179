// The vector unit's 32-bit extended float, "qf32", as some ops leave it in a tensor for the next one.
//
// Bits 8 to 31 of a word are a two's-complement mantissa m and bits 0 to 7 an exponent e; it stands for m * 2^(e -
// 149). The mantissa need not be normalized, and there is no infinity, NaN or negative zero. Arithmetic on such values
// is done in `float`, so these two conversions are all there is to the format.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace kivra {

// Exact, except that a value beyond the range of `float` becomes an infinity.
constexpr float from_extended_float(uint32_t word) {
  constexpr int32_t kExponentBias = 149;
  const auto power_of_two = [](int32_t exponent) { return std::bit_cast<float>((exponent + 127) << 23); };

  // The scale may lie outside the range of `float`; its halves do not.
  const int32_t exponent = static_cast<int32_t>(word & 0xFF) - kExponentBias;
  const auto mantissa = static_cast<float>(static_cast<int32_t>(word) >> 8);
  return mantissa * power_of_two(exponent / 2) * power_of_two(exponent - exponent / 2);
}

// The sign takes one of the mantissa's 24 bits, so a normal `float` loses its last bit, with ties going to even. An
// infinity becomes 2^128 of its sign, which reads back as that infinity. Every NaN becomes +2^128: the sign of a NaN
// is whatever the operation and the order of its operands left, which differs from one instruction set to another, so
// it may not choose the sign of the word.
constexpr uint32_t to_extended_float(float value) {
  constexpr uint32_t kSignBit = 1u << 31;
  constexpr uint32_t kImplicitBit = 1u << 23;
  constexpr uint32_t kInfinity = 0x7F800000;

  const auto bits = std::bit_cast<uint32_t>(value);
  const bool is_nan = (bits & ~kSignBit) > kInfinity;
  const bool negative = (bits & kSignBit) != 0 && !is_nan;
  const uint32_t magnitude = std::min(bits & ~kSignBit, kInfinity);
  const auto pack = [&](uint32_t mantissa, uint32_t exponent) {
    return (negative ? -mantissa : mantissa) << 8 | exponent;
  };
  if (magnitude < kImplicitBit) return pack(magnitude, 0);

  const uint32_t rounded = magnitude + (magnitude >> 1 & 1);
  return pack((kImplicitBit + rounded % kImplicitBit) / 2, rounded / kImplicitBit);
}

}  // namespace kivra

// The two 16-bit floating-point element types.
//
// Both widen to float exactly, and implicitly. Narrowing rounds to nearest even and has to be asked for; a float16
// NaN narrows to the one quiet NaN 0x7E00, whatever its sign and payload. The operators
// +, * and / on two values of one type give that type, with the DSP's results; any other expression computes in float.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace kivra {

// IEEE 754 binary16.
class Float16 {
 public:
  static constexpr int kFractionBits = 10;
  static constexpr uint16_t kSignBit = 0x8000;
  static constexpr uint16_t kInfinityBits = 0x7C00;
  static constexpr uint16_t kQuietBit = 0x0200;
  // What every NaN narrows to. IEEE arithmetic leaves open which NaN an operation on two of them passes on, and a
  // compiler orders the operands of a sum as each instruction set suits it; one word makes every machine agree.
  static constexpr uint16_t kCanonicalNanBits = 0x7E00;

  Float16() = default;
  constexpr explicit Float16(float value) : bits_(narrow(value)) {}

  static constexpr Float16 from_bits(uint16_t bits) { return std::bit_cast<Float16>(bits); }
  constexpr uint16_t bits() const { return bits_; }

  constexpr operator float() const {
    const uint32_t sign = uint32_t{bits_} >> 15 << 31;
    const uint32_t magnitude = bits_ & ~kSignBit;
    if (magnitude < kSmallestNormalBits) {
      return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(static_cast<float>(magnitude) * 0x1p-24f));
    }
    if (magnitude < kInfinityBits) return std::bit_cast<float>(sign | (magnitude + kBiasDifference) << kDroppedBits);
    const uint32_t quiet = magnitude > kInfinityBits ? kQuietBit : 0;
    return std::bit_cast<float>(sign | kFloatInfinityBits | (magnitude | quiet) << kDroppedBits);
  }

 private:
  static constexpr int kDroppedBits = 23 - kFractionBits;
  static constexpr uint32_t kSmallestNormalBits = 1 << kFractionBits;
  static constexpr uint32_t kBiasDifference = (127 - 15) << kFractionBits;
  static constexpr uint32_t kFloatInfinityBits = 0x7F800000;

  static constexpr uint32_t shift_to_nearest_even(uint32_t value, uint32_t shift) {
    return (value + (1u << (shift - 1)) - 1 + (value >> shift & 1)) >> shift;
  }

  static constexpr uint16_t narrow(float value) {
    const uint32_t sign = std::bit_cast<uint32_t>(value) >> 16 & kSignBit;
    const uint32_t magnitude = std::bit_cast<uint32_t>(value) & 0x7FFFFFFF;
    if (magnitude > kFloatInfinityBits) return kCanonicalNanBits;
    if (magnitude >= std::bit_cast<uint32_t>(0x1p16f)) return sign | kInfinityBits;
    if (magnitude >= std::bit_cast<uint32_t>(0x1p-14f)) {
      return sign | (shift_to_nearest_even(magnitude, kDroppedBits) - kBiasDifference);
    }
    if (magnitude <= std::bit_cast<uint32_t>(0x1p-25f)) return sign;
    const uint32_t significand = (magnitude & 0x7FFFFF) | 0x800000;
    return sign | shift_to_nearest_even(significand, 126 - (magnitude >> 23));
  }

  uint16_t bits_;
};

// Not quite IEEE addition: an operand whose exponent lies 12 or more below the other's is ignored, and a zero sum is
// always +0. In all three operators an invalid operation gives the NaN whose fraction is 1.
Float16 operator+(Float16 x, Float16 y);
Float16 operator*(Float16 x, Float16 y);
Float16 operator/(Float16 x, Float16 y);

// The upper half of an IEEE 754 binary32.
class BFloat16 {
 public:
  static constexpr int kFractionBits = 7;

  BFloat16() = default;
  constexpr explicit BFloat16(float value) : bits_(narrow(value)) {}

  // Doubles and integers are rounded once, not first to float and then again.
  explicit BFloat16(double value);
  template <std::integral Integer>
  explicit BFloat16(Integer value)
      : BFloat16(std::is_signed_v<Integer> ? from_big_int(value) : from_big_uint(value, false)) {}
  static BFloat16 from_big_int(long long value);
  static BFloat16 from_big_uint(unsigned long long magnitude, bool negative);

  static constexpr BFloat16 from_bits(uint16_t bits) { return std::bit_cast<BFloat16>(bits); }
  constexpr uint16_t bits() const { return bits_; }

  constexpr operator float() const { return std::bit_cast<float>(uint32_t{bits_} << 16); }

 private:
  static constexpr uint16_t narrow(float value) {
    constexpr uint16_t kNanBits = 0x7FA0;
    const uint32_t word = std::bit_cast<uint32_t>(value);
    // Rounding could turn a NaN with payload in the lower half into an infinity.
    if ((word & 0x7F80FFFF) > 0x7F800000) return kNanBits;
    return (word + 0x7FFF + (word >> 16 & 1)) >> 16;
  }

  uint16_t bits_;
};

constexpr BFloat16 operator+(BFloat16 x, BFloat16 y) { return BFloat16(float{x} + float{y}); }
constexpr BFloat16 operator*(BFloat16 x, BFloat16 y) { return BFloat16(float{x} * float{y}); }
constexpr BFloat16 operator/(BFloat16 x, BFloat16 y) { return BFloat16(float{x} / float{y}); }

template <typename T>
concept HalfFloat = std::same_as<T, Float16> || std::same_as<T, BFloat16>;

namespace morlet_fp_priv {

// The <cmath> functions of a 16-bit type. Those that round to an integer return a NaN bit for bit.
template <HalfFloat T>
struct cmath_funcs {
  static T frexp(T x, int* exponent) { return T(std::frexp(float{x}, exponent)); }
  static T ldexp(T x, int exponent) { return T(std::ldexp(float{x}, exponent)); }
  static T floor(T x) { return std::isnan(float{x}) ? x : T(std::floor(float{x})); }
  static T trunc(T x) { return std::isnan(float{x}) ? x : T(std::trunc(float{x})); }
  static T ceil(T x) { return std::isnan(float{x}) ? x : T(std::ceil(float{x})); }
};

}  // namespace morlet_fp_priv
}  // namespace kivra

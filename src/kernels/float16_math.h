// The float16 functions of the elementwise ops, each for one value and for a vector of values.
//
// The scalar form follows the steps as the DSP takes them and is the model that the vector form must match bit for
// bit. Rules on bit patterns take and give float16 words (uint16_t, or vectors of them); rules on values take the
// float that a float16 widens to exactly and give a float that the store rounds to float16 (`Float16(float)`).
//
//   return map_lanes<uint16_t>(out, in, [](auto words) { return float16_ceil(words); }, slice);
//   return map_lanes(out, in, [](auto x) { return float16_log(x); }, slice);
//
// The bit-pattern exponential and the other float steps that these build on are in float_math.h. Include this header
// from source files only: it includes simd.h.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "kernels/float16.h"
#include "kernels/float_math.h"

namespace kivra {

namespace float16_steps {

inline constexpr uint16_t kSign = 0x8000;
inline constexpr uint16_t kMagnitude = 0x7FFF;
inline constexpr uint16_t kExponent = 0x7C00;
inline constexpr uint16_t kSignAndExponent = 0xFC00;
inline constexpr uint16_t kOne = 0x3C00;
inline constexpr uint16_t kMinusOne = 0xBC00;
inline constexpr uint16_t kHalf = 0x3800;
inline constexpr int kBias = 15;

constexpr int exponent_field(uint16_t x) { return (x & kExponent) >> 10; }
constexpr bool is_nan(uint16_t x) { return (x & kMagnitude) > kExponent; }

// The fraction bits below the binary point: 10 - k for an unbiased exponent k below 10, else none.
constexpr int fraction_bits_below_point(uint16_t x) { return exponent_field(x) >= 25 ? 0 : 25 - exponent_field(x); }

// The bits that truncation toward zero keeps (for |x| of 1 and more).
constexpr uint16_t integer_mask(uint16_t x) {
  return static_cast<uint16_t>(0xFFFF << fraction_bits_below_point(x)) | kSignAndExponent;
}

constexpr float widen(uint16_t x) { return float{Float16::from_bits(x)}; }
constexpr uint16_t narrow(float v) { return Float16(v).bits(); }

}  // namespace float16_steps

// ---- Rounding to integers, on bit patterns. NaNs pass unchanged.

// Below 1 in magnitude: +1 for a positive non-zero value, the signed zero otherwise. Else the truncated value, plus 1
// (in float, exact) where a positive value had a fraction.
constexpr uint16_t float16_ceil(uint16_t x) {
  using namespace float16_steps;
  const uint16_t s = x & kSign;
  if (exponent_field(x) < kBias) return s != 0 ? kSign : x == 0 ? 0 : kOne;
  const uint16_t t = x & integer_mask(x);
  if (s == 0 && (x & ~integer_mask(x)) != 0) return narrow(widen(t) + 1.0f) | s;
  return t | s;
}

// The mirror image: -1 for a negative non-zero value below 1 in magnitude, and the truncated value less 1 where a
// negative value had a fraction.
constexpr uint16_t float16_floor(uint16_t x) {
  using namespace float16_steps;
  const uint16_t s = x & kSign;
  if (exponent_field(x) < kBias) return s == 0 ? 0 : x == kSign ? kSign : kMinusOne;
  const uint16_t t = x & integer_mask(x);
  if (s != 0 && (x & ~integer_mask(x)) != 0) return narrow(widen(t) - 1.0f) | s;
  return t | s;
}

// To the nearest integer, ties to even: 0.5 is added to the magnitude, or taken from it where x lies exactly half-way
// above an even integer, and the exact sum is truncated. Magnitudes up to 0.5 give a signed zero.
constexpr uint16_t float16_round(uint16_t x) {
  using namespace float16_steps;
  const uint16_t s = x & kSign;
  if ((x & kMagnitude) <= kHalf) return s;
  if (is_nan(x)) return x;
  const int shift = 5 + exponent_field(x) - kBias;  // at least 4 here
  const bool tie = shift < 16 && static_cast<uint16_t>(x << shift) == 0x4000;
  const float sum = widen(x & kMagnitude) + (tie ? -0.5f : 0.5f);
  return narrow(std::trunc(sum)) | s;
}

// +1, -1, or 0 for zeros and NaNs.
constexpr uint16_t float16_sign(uint16_t x) {
  const float v = float16_steps::widen(x);
  return v > 0 ? float16_steps::kOne : v < 0 ? float16_steps::kMinusOne : 0;
}

namespace simd {

namespace float16_lanes {

using Words = Vector<uint16_t>;

HWY_INLINE Words word(uint16_t value) { return splat<uint16_t>(value); }

// The exponent fields, and the count of fraction bits below the point, limited to 11 (|x| below 1 is always apart).
HWY_INLINE Words exponents(Words x) { return ShiftRight<10>(x & word(float16_steps::kExponent)); }

HWY_INLINE Words bits_below_point(Words x) { return Min(SaturatedSub(word(25), exponents(x)), word(11)); }

// Adds 1 to the magnitude of a truncated value: one unit at the place of the lowest integer bit. A carry out of the
// fraction lands in the exponent, which is 2^(k+1) exactly.
HWY_INLINE Words add_one(Words truncated, Words shift) { return truncated + (word(1) << shift); }

}  // namespace float16_lanes

HWY_INLINE Vector<uint16_t> float16_ceil(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto sign = x & word(float16_steps::kSign);
  const auto shift = bits_below_point(x);
  const auto mask = (word(0xFFFF) << shift) | word(float16_steps::kSignAndExponent);
  const auto truncated = x & mask;
  const auto positive = sign == Zero(Tag<uint16_t>());
  const auto up = And(positive, AndNot(mask, x) != Zero(Tag<uint16_t>()));
  const auto large = IfThenElse(up, add_one(truncated, shift), truncated);
  const auto small = IfThenElse(positive, IfThenZeroElse(x == Zero(Tag<uint16_t>()), word(float16_steps::kOne)), sign);
  return IfThenElse(exponents(x) < word(float16_steps::kBias), small, large);
}

HWY_INLINE Vector<uint16_t> float16_floor(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto sign = x & word(float16_steps::kSign);
  const auto shift = bits_below_point(x);
  const auto mask = (word(0xFFFF) << shift) | word(float16_steps::kSignAndExponent);
  const auto truncated = x & mask;
  const auto negative = sign != Zero(Tag<uint16_t>());
  const auto down = And(negative, AndNot(mask, x) != Zero(Tag<uint16_t>()));
  const auto large = IfThenElse(down, add_one(truncated, shift), truncated);
  const auto small = IfThenElseZero(negative, IfThenElse(x == sign, sign, word(float16_steps::kMinusOne)));
  return IfThenElse(exponents(x) < word(float16_steps::kBias), small, large);
}

// By the dropped fraction: more than a half, or exactly a half above an odd integer, rounds the magnitude up. The
// lowest integer bit is the exponent's own lowest bit for magnitudes in [1, 2), which is 1, as the integer is.
HWY_INLINE Vector<uint16_t> float16_round(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto zero = Zero(Tag<uint16_t>());
  const auto sign = x & word(float16_steps::kSign);
  const auto magnitude = x & word(float16_steps::kMagnitude);
  const auto shift = bits_below_point(x);
  const auto mask = (word(0xFFFF) << shift) | word(float16_steps::kSignAndExponent);
  const auto truncated = x & mask;
  const auto dropped = AndNot(mask, x);
  const auto half = ShiftRight<1>(word(1) << shift);
  const auto odd = (x >> shift) & word(1);
  const auto up = Or(dropped > half, And(dropped == half, odd != zero));
  const auto large = IfThenElse(And(up, shift != zero), add_one(truncated, shift), truncated);
  const auto below_one = IfThenElse(magnitude > word(float16_steps::kHalf), sign | word(float16_steps::kOne), sign);
  return IfThenElse(exponents(x) < word(float16_steps::kBias), below_one, large);
}

HWY_INLINE Vector<uint16_t> float16_sign(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto magnitude = x & word(float16_steps::kMagnitude);
  const auto number = And(magnitude != Zero(Tag<uint16_t>()), word(float16_steps::kExponent + 1) > magnitude);
  const auto unit = IfThenElse(x == magnitude, word(float16_steps::kOne), word(float16_steps::kMinusOne));
  return IfThenElseZero(number, unit);
}

}  // namespace simd

// ---- The exponential

// e^x by the bit-pattern exponential, as the float16 op takes it: the float16 widened exactly, its exponential added to
// 0 and rounded to float16 by the store. Below about -17.3 this gives +0, above about 11.09 more than float16 holds.
template <typename T>
HWY_INLINE T float16_exp(T x) {
  using kivra::exp_from_bits;
  using simd::exp_from_bits;
  return exp_from_bits(x) + float_steps::constant_like<T>(0.0f);
}

// ---- The natural logarithm

namespace float16_steps {

// (E - 14) ln 2 for each float16 exponent field E, rounded to float; the two ends are the DSP table's.
inline const std::array<float, 32> kLogOfExponent = [] {
  std::array<float, 32> table{};
  for (int e = 1; e < 31; ++e) table[e] = static_cast<float>((e - 14) * std::numbers::ln2);
  table[0] = std::bit_cast<float>(uint32_t{0x00C601D0});
  table[31] = 0;
  return table;
}();

inline constexpr float kLogC5 = std::bit_cast<float>(uint32_t{0x3F7ECCF1});
inline constexpr float kLogC4 = std::bit_cast<float>(uint32_t{0x3EB6AD33});
inline constexpr float kLogC3 = std::bit_cast<float>(uint32_t{0x3F04D8E2});
inline constexpr float kLogC2 = std::bit_cast<float>(uint32_t{0xBEF38329});
inline constexpr float kLogC1 = std::bit_cast<float>(uint32_t{0x3F802599});
inline constexpr float kTenLn2 = std::bit_cast<float>(uint32_t{0x40DDCE9E});

}  // namespace float16_steps

// ln x of a float16 word: a quintic in m - 1, where x = 2^(E - 14) m with m in [0.5, 1), plus the exponent's share
// from the table. Zeros and subnormals are first scaled up by 2^10, which is then taken off again. 1 gives +0 exactly.
// The steps give finite values at the edges, which are mended: a zero gives -inf, a negative value NaN, +inf +inf, and
// a NaN stays a NaN (quiet).
inline float float16_log(uint16_t x) {
  using namespace float16_steps;
  if (x == kOne) return 0;
  if ((x & kMagnitude) == 0) return -INFINITY;
  if (is_nan(x)) return widen(x);
  if ((x & kSign) != 0) return NAN;
  if (x == kExponent) return INFINITY;
  const bool scaled = exponent_field(x) == 0;
  if (scaled) x = narrow(widen(x) * 1024.0f);
  const float t = widen(static_cast<uint16_t>((x & 0x83FF) | 14 << 10)) - 1.0f;
  const float p = ((((kLogC5 * t + kLogC4) * t + kLogC3) * t + kLogC2) * t + kLogC1) * t;
  const float r = p + kLogOfExponent[exponent_field(x)];
  return scaled ? r - kTenLn2 : r;
}

namespace simd {

// The same on floats that float16 values widened to.
HWY_INLINE Vector<float> float16_log(Vector<float> x) {
  using namespace float16_steps;
  const auto number = splat<float>;
  const auto word = splat<int32_t>;
  const auto magnitude = Abs(x);
  const auto scaled = magnitude < number(0x1p-14f);
  const auto v = IfThenElse(scaled, x * number(1024.0f), x);
  const auto bits = bit_cast<int32_t>(v);
  const auto exponent = (ShiftRight<23>(bits) & word(0xFF)) - word(127 - kBias);
  const auto t = bit_cast<float>((bits & word(static_cast<int32_t>(0x807FFFFF))) | word(126 << 23)) - number(1.0f);
  const auto p =
      ((((number(kLogC5) * t + number(kLogC4)) * t + number(kLogC3)) * t + number(kLogC2)) * t + number(kLogC1)) * t;
  const auto r = p + lookup<32>(kLogOfExponent.data(),
                                IfThenZeroElse(RebindMask(Tag<int32_t>(), x == Zero(Tag<float>())), exponent));
  const auto value = IfThenElse(scaled, r - number(kTenLn2), r);
  // The edges, in the order of the scalar form.
  const auto infinity = number(INFINITY);
  auto result = IfThenElse(magnitude == infinity, infinity, value);
  result = IfThenElse(x < Zero(Tag<float>()), number(NAN), result);
  result = IfThenElse(IsNaN(x), x, result);
  result = IfThenElse(x == Zero(Tag<float>()), number(-INFINITY), result);
  return IfThenZeroElse(x == number(1.0f), result);
}

}  // namespace simd

}  // namespace kivra

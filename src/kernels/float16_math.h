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

#include <algorithm>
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
inline constexpr uint16_t kQuietBit = 0x0200;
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

// ---- The logit

// ln(c / (1 - c)) for c = x limited to [low, high], two float16 values: 1 - c, both logarithms and their difference
// are rounded to float16. A NaN x stays a NaN.
inline float float16_logit(float x, float low, float high) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  const float c = std::min(std::max(x, low), high);
  const float u = widen(narrow(1.0f - c));
  return widen(narrow(float16_log(narrow(c)))) - widen(narrow(float16_log(narrow(u))));
}

namespace simd {

HWY_INLINE Vector<float> float16_logit(Vector<float> x, float low, float high) {
  const auto c = Min(Max(x, splat<float>(low)), splat<float>(high));
  const auto u = round_to_float16(splat<float>(1.0f) - c);
  const auto result = round_to_float16(float16_log(c)) - round_to_float16(float16_log(u));
  return IfThenElse(IsNaN(x), x, result);
}

}  // namespace simd

// ---- Float16 lanes as floats, for the steps of the bit-pattern rules that compute in float

namespace simd::float16_lanes {

// Calls function(floats) on each half of a vector of float16 words, widened exactly, and rounds the results back.
template <typename Function>
HWY_INLINE Words in_floats(Words x, Function function) {
  const Half<Tag<uint16_t>> half;
  const auto low = narrow_to_float16(function(widen_float16(LowerHalf(half, x))));
  const auto high = narrow_to_float16(function(widen_float16(UpperHalf(half, x))));
  return Combine(Tag<uint16_t>(), high, low);
}

}  // namespace simd::float16_lanes

// ---- The hyperbolic tangent in fixed point, and the sigmoids and swish built on it

namespace float16_steps {

// Per segment s of the transformed argument: c3, c2, c1 and c0 of a cubic in Q15, c0 the value at the segment's start.
inline constexpr int16_t kTanhCubic[4][16] = {
    {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006, -5405, -4952, -3158, 262, 4941, 9594, 12789, 13087},
    {-36, -390, -672, -1115, -1760, -2667, -3894, -5465, -7354, -9406, -11296, -12509, -12443, -10586, -6953, -2101},
    {-58, -117, -250, -475, -837, -1392, -2214, -3385, -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927},
    {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044, 30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494},
};

inline constexpr uint16_t kTanhLargest = 0x4500;      // 5.0: every larger magnitude, infinities and NaNs included
inline constexpr uint16_t kTanhSmallBelow = 0x3400;   // 0.25
inline constexpr uint16_t kTanhSmallFactor = 0xB533;  // -0.32495

constexpr int16_t q15_product(int32_t a, int32_t b) {
  return static_cast<int16_t>(std::clamp((a * b * 2 + 0x8000) >> 16, -32768, 32767));
}

constexpr int16_t saturated_sum(int32_t a, int32_t b) { return static_cast<int16_t>(std::clamp(a + b, -32768, 32767)); }

}  // namespace float16_steps

// tanh of a float16 word. Below 0.25 in magnitude, x + c x^3 in float; above, a cubic in fixed point of the
// segment that t = (65535 - 3 * 4096 |x|)^2 / 2^16 falls in, converted to float16 rounding half up. The sign is x's,
// and no result exceeds 1.
constexpr uint16_t float16_tanh(uint16_t x) {
  using namespace float16_steps;
  const uint16_t a = x & kMagnitude;
  const uint16_t limited = std::min(a, kTanhLargest);
  uint16_t y;
  if (a < kTanhSmallBelow) {
    const float v = widen(limited);
    y = narrow(v + (widen(kTanhSmallFactor) * v) * (v * v));
  } else {
    const int whole = ((limited & 0x3FF) | 0x400) << (exponent_field(limited) - 13);  // 4096 |x|
    const uint32_t u = static_cast<uint16_t>(~(3 * whole));
    const uint32_t t = u * u >> 16;
    const uint32_t s = t >> 12;
    const int32_t f = static_cast<int32_t>(t & 0xFFF);
    int32_t p = saturated_sum(q15_product(kTanhCubic[0][s], f), kTanhCubic[1][s]);
    p = saturated_sum(q15_product(p, f), kTanhCubic[2][s]);
    p = saturated_sum(q15_product(p, 2 * f), kTanhCubic[3][s]);
    const auto bits = static_cast<uint16_t>(p);
    const int k = std::countl_zero(bits);
    const auto rounded = static_cast<uint16_t>(bits + (16 >> k));
    const int shift = std::countl_zero(rounded);
    y = static_cast<uint16_t>(((static_cast<uint16_t>(rounded << shift) >> 5) | kOne) - (shift << 10));
  }
  return (x & kSign) != 0 ? (y | kSign) : std::min(y, kOne);
}

// (1 + tanh(x / 2)) / 2, with x / 2 rounded to float16 and the rest in float.
constexpr uint16_t float16_sigmoid(uint16_t x) {
  using namespace float16_steps;
  const uint16_t half = narrow(widen(x) * 0.5f) | (x & kSign);
  return narrow(std::min((widen(float16_tanh(half)) + 1.0f) * 0.5f, 1.0f));
}

// x sigmoid(beta x), beta a float16: both products rounded to float16.
constexpr uint16_t float16_swish(uint16_t x, uint16_t beta) {
  using namespace float16_steps;
  const uint16_t scaled = narrow(widen(x) * widen(beta));
  return narrow(widen(x) * widen(float16_sigmoid(scaled)));
}

namespace simd {

HWY_INLINE Vector<uint16_t> float16_tanh(Vector<uint16_t> x) {
  using namespace float16_lanes;
  using namespace float16_steps;
  const auto magnitude = x & word(kMagnitude);
  const auto limited = Min(magnitude, word(kTanhLargest));
  const auto small =
      in_floats(limited, [](Vector<float> v) { return v + (splat<float>(widen(kTanhSmallFactor)) * v) * (v * v); });

  // 4096 |x| for |x| in [0.25, 5]: the exponent field is 13 to 17. Smaller ones shift by 0 and are not taken.
  const auto whole = ((limited & word(0x3FF)) | word(0x400)) << SaturatedSub(exponents(limited), word(13));
  const auto u = Not(whole + whole + whole);
  const auto t = MulHigh(u, u);
  const auto f = bit_cast<int16_t>(t & word(0xFFF));
  // The coefficients of segment t >> 12 by a byte lookup: bytes 2s and 2s + 1 of each table.
  const auto byte_pair = ShiftRight<11>(t) & word(0x1E);
  const auto indices = bit_cast<uint8_t>(byte_pair | ShiftLeft<8>(byte_pair + word(1)));
  const auto coefficient = [&](int row) {
    return bit_cast<int16_t>(lookup_bytes<32>(reinterpret_cast<const uint8_t*>(kTanhCubic[row]), indices));
  };
  auto p = SaturatedAdd(rounding_q15_multiply(coefficient(0), f), coefficient(1));
  p = SaturatedAdd(rounding_q15_multiply(p, f), coefficient(2));
  p = SaturatedAdd(rounding_q15_multiply(p, f + f), coefficient(3));
  const auto bits = bit_cast<uint16_t>(p);
  const auto rounded = bits + (word(16) >> Min(leading_zeros(bits), word(15)));
  const auto shift = leading_zeros(rounded);
  const auto large = (ShiftRight<5>(rounded << Min(shift, word(15))) | word(kOne)) - ShiftLeft<10>(shift);

  const auto y = IfThenElse(magnitude < word(kTanhSmallBelow), small, large);
  const auto negative = x != magnitude;
  return IfThenElse(negative, y | word(kSign), Min(y, word(kOne)));
}

HWY_INLINE Vector<uint16_t> float16_sigmoid(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto sign = x & word(float16_steps::kSign);
  const auto half = in_floats(x, [](Vector<float> v) { return v * splat<float>(0.5f); }) | sign;
  return in_floats(float16_tanh(half), [](Vector<float> t) {
    return Min((t + splat<float>(1.0f)) * splat<float>(0.5f), splat<float>(1.0f));
  });
}

HWY_INLINE Vector<uint16_t> float16_swish(Vector<uint16_t> x, uint16_t beta) {
  using namespace float16_lanes;
  const auto factor = splat<float>(float16_steps::widen(beta));
  const auto scaled = in_floats(x, [&](Vector<float> v) { return v * factor; });
  const auto sigmoid = float16_sigmoid(scaled);
  const Half<Tag<uint16_t>> half;
  const auto product = [&](auto part) {
    return narrow_to_float16(widen_float16(part(x)) * widen_float16(part(sigmoid)));
  };
  return Combine(Tag<uint16_t>(), product([&](Words v) { return UpperHalf(half, v); }),
                 product([&](Words v) { return LowerHalf(half, v); }));
}

}  // namespace simd

// ---- The float32 quotient and the float32 sigmoid

namespace float16_steps {

inline constexpr float kQuotientSeed = std::bit_cast<float>(uint32_t{0x4034B4B5});   // 48 / 17
inline constexpr float kQuotientSlope = std::bit_cast<float>(uint32_t{0xBFF0F0F1});  // -32 / 17
inline constexpr uint16_t kSigmoidHighest = 0x4900;                                  // 10
inline constexpr uint16_t kSigmoidLowest = 0xCC56;                                   // -17.34375

struct Split {
  float mantissa;  // in [0.5, 1)
  int exponent;    // of 2^exponent * 2 * mantissa, less the scaling of a tiny value
};

constexpr Split split(float v) {
  auto bits = std::bit_cast<uint32_t>(v);
  int correction = 0;
  if ((bits & 0x7F000000) == 0) {
    bits = std::bit_cast<uint32_t>(std::bit_cast<float>(bits & 0x7FFFFFFF) * 0x1p23f);
    correction = 23;
  }
  return {std::bit_cast<float>((bits & 0x7FFFFF) | 0x3F000000), static_cast<int>(bits >> 23 & 0xFF) - 127 - correction};
}

}  // namespace float16_steps

// a / b without a division: the mantissa of a times the reciprocal of b's by a linear seed and three Newton steps,
// with the exponents applied after. Where the product misses an exact quotient by a unit, the neighbour that is exact
// is taken, so 6 / 3 gives 2. Zero, infinite and NaN operands, and quotients beyond the float range, give what IEEE
// division gives; quotients below the normal range are cut to subnormals.
inline float float32_quotient(float a, float b) {
  using namespace float16_steps;
  if (!(std::isfinite(a) && std::isfinite(b) && a != 0 && b != 0)) return a / b;
  const Split x = split(a), y = split(b);
  float r = kQuotientSeed + kQuotientSlope * y.mantissa;
  for (int step = 0; step < 3; ++step) r = r * (2.0f - y.mantissa * r);
  float p = x.mantissa * r;
  const float above = std::nextafter(p, 2.0f), below = std::nextafter(p, 0.0f);
  if (std::fma(-above, y.mantissa, x.mantissa) == 0) p = above;
  if (std::fma(-below, y.mantissa, x.mantissa) == 0) p = below;
  const auto p_bits = std::bit_cast<uint32_t>(p);
  const int exponent = x.exponent - y.exponent + static_cast<int>(p_bits >> 23) - 127;
  const uint32_t sign = (std::bit_cast<uint32_t>(a) ^ std::bit_cast<uint32_t>(b)) & 0x80000000;
  const uint32_t fraction = p_bits & 0x7FFFFF;
  if (exponent > 127) return std::bit_cast<float>(sign | 0x7F800000);
  if (exponent >= -126) return std::bit_cast<float>(sign | static_cast<uint32_t>(exponent + 127) << 23 | fraction);
  return std::bit_cast<float>(sign | (fraction | 0x800000) >> std::min(-(exponent + 126), 24));
}

// 1 / (1 + e^-c), c the float16 x limited to [-17.34375, 10], by the bit-pattern exponential and the quotient. A NaN
// stays a NaN.
inline float float16_sigmoid_by_quotient(float x) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  const float c = std::max(std::min(x, widen(kSigmoidHighest)), widen(kSigmoidLowest));
  return float32_quotient(1.0f, 1.0f + exp_from_bits(c * -1.0f));
}

namespace simd {

HWY_INLINE Vector<float> float32_quotient(Vector<float> a, Vector<float> b) {
  using namespace float16_steps;
  const auto number = splat<float>;
  const auto word = splat<int32_t>;
  const auto split = [&](Vector<float> v, Vector<int32_t>& exponent) {
    const auto tiny = (bit_cast<int32_t>(v) & word(0x7F000000)) == Zero(Tag<int32_t>());
    const auto magnitude = Abs(v);
    const auto bits =
        bit_cast<int32_t>(IfThenElse(RebindMask(Tag<float>(), tiny), magnitude * number(0x1p23f), magnitude));
    exponent = ShiftRight<23>(bits) - word(127) - IfThenElseZero(tiny, word(23));
    return bit_cast<float>((bits & word(0x7FFFFF)) | word(0x3F000000));
  };
  Vector<int32_t> a_exponent, b_exponent;
  const auto ma = split(a, a_exponent), mb = split(b, b_exponent);
  auto r = number(kQuotientSeed) + number(kQuotientSlope) * mb;
  for (int step = 0; step < 3; ++step) r = r * (number(2.0f) - mb * r);
  auto p = ma * r;
  const auto above = bit_cast<float>(bit_cast<int32_t>(p) + word(1));
  const auto below = bit_cast<float>(bit_cast<int32_t>(p) - word(1));
  const auto zero = Zero(Tag<float>());
  p = IfThenElse(fma(Neg(above), mb, ma) == zero, above, p);
  p = IfThenElse(fma(Neg(below), mb, ma) == zero, below, p);
  const auto p_bits = bit_cast<int32_t>(p);
  const auto exponent = a_exponent - b_exponent + ShiftRight<23>(p_bits) - word(127);
  const auto sign = (bit_cast<int32_t>(a) ^ bit_cast<int32_t>(b)) & word(static_cast<int32_t>(0x80000000));
  const auto fraction = p_bits & word(0x7FFFFF);
  const auto normal = ShiftLeft<23>(exponent + word(127)) | fraction;
  const auto cut = bit_cast<int32_t>(bit_cast<uint32_t>(fraction | word(0x800000)) >>
                                     bit_cast<uint32_t>(Min(word(-126) - exponent, word(24))));
  auto bits = IfThenElse(exponent < word(-126), cut, normal);
  bits = IfThenElse(exponent > word(127), word(0x7F800000), bits);
  const auto special = Not(And(And(IsFinite(a), IsFinite(b)), And(a != zero, b != zero)));
  return IfThenElse(special, a / b, bit_cast<float>(sign | bits));
}

HWY_INLINE Vector<float> float16_sigmoid_by_quotient(Vector<float> x) {
  using namespace float16_steps;
  const auto number = splat<float>;
  const auto c = Max(Min(x, number(widen(kSigmoidHighest))), number(widen(kSigmoidLowest)));
  const auto result = float32_quotient(number(1.0f), number(1.0f) + exp_from_bits(c * number(-1.0f)));
  return IfThenElse(IsNaN(x), x, result);
}

}  // namespace simd

// ---- The float16 reciprocal by a cubic in fixed point

namespace float16_steps {

// Per quarter k of the fraction: C3 (signed), C2, C1 and C0.
inline constexpr int32_t kReciprocalCubic[4][4] = {
    {-10589, -4493, -2348, -1306},
    {31252, 22793, 16481, 11849},
    {32706, 30635, 27505, 24054},
    {32769, 32590, 32066, 31205},
};

constexpr int32_t saturate16(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, -32768, 32767)); }

}  // namespace float16_steps

// 1 / x: 2^14 / (1 + u / 2^16) for the top 16 fraction bits u of |x| as a float, by a cubic of the quarter that u lies
// in, with the exponent put back. Magnitudes up to 0x0100 give the largest finite value, and reciprocals below the
// normal range a signed zero. A NaN gives a quiet NaN. The result is the correctly rounded one or a unit below it.
constexpr uint16_t float16_reciprocal(uint16_t x) {
  using namespace float16_steps;
  const uint16_t s = x & kSign;
  const uint16_t a = x & kMagnitude;
  if (a > kExponent) return x | kQuietBit;
  if (a <= 0x0100) return s | 0x7BFF;
  const auto bits = std::bit_cast<uint32_t>(widen(a));
  const int e = static_cast<int>(bits >> 23);
  const int64_t u = bits >> 7 & 0xFFFF;
  const auto k = static_cast<size_t>(u >> 14);
  int32_t y = kReciprocalCubic[0][k];
  y = saturate16((y * u + kReciprocalCubic[1][k] * 32768) >> 16);
  y = saturate16((y * u - kReciprocalCubic[2][k] * 32768) >> 16);
  y = saturate16((y * u + kReciprocalCubic[3][k] * 32768) >> 16);
  const int n = std::countl_zero(static_cast<uint16_t>(y));
  const int m = (y << n) >> 5 & 0x3FF;
  const int exponent = 143 - e - n;
  return exponent < 1 ? s : static_cast<uint16_t>(s | exponent << 10 | m);
}

namespace simd {

HWY_INLINE Vector<uint16_t> float16_reciprocal(Vector<uint16_t> x) {
  using namespace float16_lanes;
  using namespace float16_steps;
  const auto sign = x & word(kSign);
  const auto magnitude = x & word(kMagnitude);
  const auto on_half = [](HalfWords half) {
    const auto w = splat<int32_t>;
    const auto bits = bit_cast<int32_t>(widen_float16(half));
    const auto e = ShiftRight<23>(bits);
    const auto u = ShiftRight<7>(bits) & w(0xFFFF);
    const auto k = ShiftRight<14>(u);
    const auto c = [&](int row) { return lookup<4>(kReciprocalCubic[row], k); };
    const auto saturated = [&](Vector<int32_t> v) { return clamp(v, -32768, 32767); };
    auto y = c(0);
    y = saturated(ShiftRight<16>(y * u + ShiftLeft<15>(c(1))));
    y = saturated(ShiftRight<16>(y * u - ShiftLeft<15>(c(2))));
    y = saturated(ShiftRight<16>(y * u + ShiftLeft<15>(c(3))));
    const auto n = bit_cast<int32_t>(leading_zeros(bit_cast<uint32_t>(y))) - w(16);
    const auto m = ShiftRight<5>(bit_cast<int32_t>(bit_cast<uint32_t>(y) << bit_cast<uint32_t>(n))) & w(0x3FF);
    const auto exponent = w(143) - e - n;
    return DemoteTo(HalfWordTag(), IfThenZeroElse(exponent < w(1), ShiftLeft<10>(exponent) | m));
  };
  const Half<Tag<uint16_t>> half;
  const auto value = Combine(Tag<uint16_t>(), on_half(UpperHalf(half, magnitude)), on_half(LowerHalf(half, magnitude)));
  auto result = IfThenElse(word(0x0101) > magnitude, word(0x7BFF), value) | sign;
  return IfThenElse(magnitude > word(kExponent), x | word(kQuietBit), result);
}

}  // namespace simd

}  // namespace kivra

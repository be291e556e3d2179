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
#include "kernels/segment_polynomial.h"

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
  // p / 2^15 to float16, rounding half up: in float, where p is exact, half a float16 unit is added to the bits and
  // the bits below that unit are dropped.
  const Half<Tag<uint16_t>> half_words;
  const auto to_half = [](HalfWords part) {
    const auto value = to_float(PromoteTo(Tag<int32_t>(), bit_cast<int16_t>(part))) * splat<float>(0x1p-15f);
    const auto rounded = (bit_cast<uint32_t>(value) + splat<uint32_t>(0x1000)) & splat<uint32_t>(~0x1FFFu);
    return narrow_to_float16(bit_cast<float>(rounded));
  };
  const auto large = Combine(Tag<uint16_t>(), to_half(UpperHalf(half_words, bit_cast<uint16_t>(p))),
                             to_half(LowerHalf(half_words, bit_cast<uint16_t>(p))));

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
// with the exponents applied after. The product can miss the quotient by two units, and a floor would then drop an
// integer: so the product moves by its residual times the reciprocal, a step that lands on the exact quotient
// wherever a float holds it, and is kept only where it does, so 6 / 3 and 10000 / 10000 give 2 and 1 and every
// other quotient keeps the product's bits. Zero, infinite and NaN operands, and quotients beyond the float range,
// give what IEEE division gives; quotients below the normal range are cut to subnormals.
inline float float32_quotient(float a, float b) {
  using namespace float16_steps;
  if (!(std::isfinite(a) && std::isfinite(b) && a != 0 && b != 0)) return a / b;
  const Split x = split(a), y = split(b);
  float r = kQuotientSeed + kQuotientSlope * y.mantissa;
  for (int step = 0; step < 3; ++step) r = r * (2.0f - y.mantissa * r);
  float p = x.mantissa * r;
  const float exact = std::fma(std::fma(-p, y.mantissa, x.mantissa), r, p);
  if (std::fma(-exact, y.mantissa, x.mantissa) == 0) p = exact;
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
  const auto zero = Zero(Tag<float>());
  const auto exact = fma(fma(Neg(p), mb, ma), r, p);
  p = IfThenElse(fma(Neg(exact), mb, ma) == zero, exact, p);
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

// 2^14 / (1 + G), for the reciprocal and the arctangent: by quarters of G, the coefficients with
// the signs of their steps.
inline constexpr std::array<SegmentCoefficients, 4> kReciprocalCubic = {{
    {-10589, -4493, -2348, -1306},
    {31252, 22793, 16481, 11849},
    {-32706, -30635, -27505, -24054},
    {32769, 32590, 32066, 31205},
}};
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
  const int32_t y = evaluate(kReciprocalCubic, static_cast<uint16_t>(bits >> 7 & 0xFFFF));
  const int n = std::countl_zero(static_cast<uint16_t>(y));
  const int m = (y << n) >> 5 & 0x3FF;
  const int exponent = 143 - e - n;
  return exponent < 1 ? s : static_cast<uint16_t>(s | exponent << 10 | m);
}

namespace simd {

// Horner's rule of segment_polynomial.h on 32-bit lanes that hold 16-bit fractions.
template <size_t kRanks>
HWY_INLINE Vector<int32_t> evaluate(const std::array<SegmentCoefficients, kRanks>& ranks, Vector<int32_t> fraction) {
  const auto segment = ShiftRight<14>(fraction);
  auto sum = lookup<4>(ranks[0].data(), segment);
  for (size_t rank = 1; rank < kRanks; ++rank) {
    // As (sum * fraction + c * 2^15) >> 16, whose sum can pass 32 bits.
    sum = clamp(ShiftRight<1>(ShiftRight<15>(sum * fraction) + lookup<4>(ranks[rank].data(), segment)), -32768, 32767);
  }
  return sum;
}

HWY_INLINE Vector<uint16_t> float16_reciprocal(Vector<uint16_t> x) {
  using namespace float16_lanes;
  using namespace float16_steps;
  const auto sign = x & word(kSign);
  const auto magnitude = x & word(kMagnitude);
  const auto on_half = [](HalfWords half) {
    const auto w = splat<int32_t>;
    const auto bits = bit_cast<int32_t>(widen_float16(half));
    const auto e = ShiftRight<23>(bits);
    const auto y = evaluate(kReciprocalCubic, ShiftRight<7>(bits) & w(0xFFFF));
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

// ---- Piecewise-linear and smooth activations. Each follows the function's limits: a NaN stays a NaN (quiet), +inf
// gives the limit there and -inf the limit at -inf.

namespace float16_steps {

inline constexpr uint16_t kHardSwishFactor = 0x3155;  // the float16 nearest 1 / 6
inline constexpr uint16_t kEluLowest = 0xCC26;        // -16.59375
inline constexpr uint16_t kGeluCubic = 0x29B9;        // the float16 nearest 0.044715
inline constexpr float kSqrtTwoOverPi = std::bit_cast<float>(uint32_t{0x3F4C422A});

}  // namespace float16_steps

// min(max(x * slope + offset, +0), 1) with the sum rounded to float16 before the clamp. The slope is a float16 value.
inline float float16_hard_sigmoid(float x, float slope, float offset) {
  if (std::isnan(x)) return x;
  const float q = float16_steps::widen(float16_steps::narrow(x * slope + offset));
  return q > 0 ? std::min(q, 1.0f) : 0.0f;
}

// x / 6 * min(max(x + 3, 0), 6), where only x + 3 is rounded to float16 on the way. -inf gives -0.
inline float float16_hard_swish(float x) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  if (x == -INFINITY) return -0.0f;
  const float t = widen(narrow(x + 3.0f));
  const float c = t > 0 ? std::min(t, 6.0f) : 0.0f;
  return x * widen(kHardSwishFactor) * c;
}

// max(0, x) + alpha (e^min(0, x) - 1), the exponential the bit-pattern one of min(0, x) limited to -16.59375, and
// its part rounded to float16 before the sum. At 0 this gives -3.7e-5 alpha.
inline float float16_elu(float x, float alpha) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  const float p = x > 0 ? x : 0.0f;
  const float n = x < 0 ? std::max(x, widen(kEluLowest)) : 0.0f;
  const float m = widen(narrow((exp_from_bits(n) - 1.0f) * alpha));
  return m + p;
}

// x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))) / 2, the tanh the fixed-point one of the argument rounded to float16.
// -inf gives -0.
inline float float16_gelu(float x) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  if (x == -INFINITY) return -0.0f;
  const float v = x + (x * widen(kGeluCubic)) * (x * x);
  const float t = widen(float16_tanh(narrow(v * kSqrtTwoOverPi)));
  return ((t + 1.0f) * x) * 0.5f;
}

namespace simd {

HWY_INLINE Vector<float> float16_hard_sigmoid(Vector<float> x, float slope, float offset) {
  const auto q = round_to_float16(x * splat<float>(slope) + splat<float>(offset));
  const auto zero = Zero(Tag<float>());
  return IfThenElse(IsNaN(x), x, IfThenElseZero(q > zero, Min(q, splat<float>(1.0f))));
}

HWY_INLINE Vector<float> float16_hard_swish(Vector<float> x) {
  const auto t = round_to_float16(x + splat<float>(3.0f));
  const auto c = IfThenElseZero(t > Zero(Tag<float>()), Min(t, splat<float>(6.0f)));
  const auto result = x * splat<float>(float16_steps::widen(float16_steps::kHardSwishFactor)) * c;
  return IfThenElse(IsNaN(x), x, IfThenElse(x == splat<float>(-INFINITY), splat<float>(-0.0f), result));
}

HWY_INLINE Vector<float> float16_elu(Vector<float> x, float alpha) {
  const auto zero = Zero(Tag<float>());
  const auto p = IfThenElseZero(x > zero, x);
  const auto n = IfThenElseZero(x < zero, Max(x, splat<float>(float16_steps::widen(float16_steps::kEluLowest))));
  const auto m = round_to_float16((exp_from_bits(n) - splat<float>(1.0f)) * splat<float>(alpha));
  return IfThenElse(IsNaN(x), x, m + p);
}

// On float16 words, since the tanh is.
HWY_INLINE Vector<uint16_t> float16_gelu(Vector<uint16_t> x) {
  using namespace float16_lanes;
  const auto u = in_floats(x, [](Vector<float> v) {
    const auto cubic = splat<float>(float16_steps::widen(float16_steps::kGeluCubic));
    return (v + (v * cubic) * (v * v)) * splat<float>(float16_steps::kSqrtTwoOverPi);
  });
  const auto t = float16_tanh(u);
  const Half<Tag<uint16_t>> half;
  const auto finish = [](HalfWords tanh_words, HalfWords x_words) {
    const auto v = widen_float16(x_words);
    return narrow_to_float16(((widen_float16(tanh_words) + splat<float>(1.0f)) * v) * splat<float>(0.5f));
  };
  const auto result = Combine(Tag<uint16_t>(), finish(UpperHalf(half, t), UpperHalf(half, x)),
                              finish(LowerHalf(half, t), LowerHalf(half, x)));
  const auto magnitude = x & word(float16_steps::kMagnitude);
  const auto edges = IfThenElse(magnitude > word(float16_steps::kExponent), word(Float16::kCanonicalNanBits),
                                IfThenElse(x == word(0xFC00), word(float16_steps::kSign), result));
  return edges;
}

}  // namespace simd

// ---- Softplus

namespace float16_steps {

inline constexpr float kSoftplusC5 = std::bit_cast<float>(uint32_t{0xBA2EB406});
inline constexpr float kSoftplusC4 = std::bit_cast<float>(uint32_t{0xBB9715BC});
inline constexpr float kSoftplusC3 = std::bit_cast<float>(uint32_t{0x3DDEE03F});
inline constexpr float kSoftplusC2 = std::bit_cast<float>(uint32_t{0x3F034098});
inline constexpr float kSoftplusC1 = std::bit_cast<float>(uint32_t{0x3F33FEEB});

}  // namespace float16_steps

// What a softplus takes once per execution: beta as a float16, 1 / beta from the float beta, and the threshold, which
// is 5 unless it lies in [0, 5).
struct SoftplusTerms {
  float beta;
  float inverse;
  float threshold;

  static SoftplusTerms of(float beta, float threshold) {
    return {Float16(beta), 1.0f / beta, threshold >= 0 && threshold < 5.0f ? threshold : 5.0f};
  }
};

// ln(1 + e^(beta x)) / beta: the bit-pattern exponential below -2, the identity above the threshold, and a quartic
// between. -inf gives 0.
inline float float16_softplus(float x, const SoftplusTerms& terms) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  if (x == -INFINITY) return 0;
  const float z = x * terms.beta;
  const float g = z < -2.0f ? exp_from_bits(z)
                  : z > terms.threshold
                      ? z
                      : (((kSoftplusC5 * z + kSoftplusC4) * z + kSoftplusC3) * z + kSoftplusC2) * z + kSoftplusC1;
  return g * terms.inverse;
}

namespace simd {

HWY_INLINE Vector<float> float16_softplus(Vector<float> x, const SoftplusTerms& terms) {
  using namespace float16_steps;
  const auto number = splat<float>;
  const auto z = x * number(terms.beta);
  const auto polynomial =
      (((number(kSoftplusC5) * z + number(kSoftplusC4)) * z + number(kSoftplusC3)) * z + number(kSoftplusC2)) * z +
      number(kSoftplusC1);
  const auto g =
      IfThenElse(z < number(-2.0f), exp_from_bits(z), IfThenElse(z > number(terms.threshold), z, polynomial));
  const auto result = IfThenZeroElse(x == number(-INFINITY), g * number(terms.inverse));
  return IfThenElse(IsNaN(x), x, result);
}

}  // namespace simd

// ---- Square roots

namespace float16_steps {

inline constexpr uint16_t kRootEstimate = 0x5994;

// The float of a float16 pattern of a positive normal number.
constexpr uint32_t float_bits_of_normal(uint32_t half) { return ((half & kMagnitude) << 13) + (112u << 23); }

}  // namespace float16_steps

// sqrt(x), or 1 / sqrt(x) for kReciprocal: an estimate from the float16 bits of x (scaled up by 1024 if it is
// subnormal or zero) and two Newton steps in float; the square root is x times the reciprocal one. Negative, infinite
// and NaN inputs give the root of the magnitude in float, and -0 what +0 gives (rsqrt(0) is about 12848).
// The reciprocal root of a positive finite float16 magnitude or +0 as y2 * factor.
struct RootSteps {
  float y2, factor;

  static RootSteps of(uint16_t magnitude) {
    using namespace float16_steps;
    const bool scaled = exponent_field(magnitude) == 0;
    const uint16_t s = scaled ? narrow(widen(magnitude) * 1024.0f) : magnitude;
    const float half = widen(s) * 0.5f;
    const float y0 = widen(static_cast<uint16_t>(kRootEstimate - (s >> 1)));
    const float y1 = y0 * (1.5f - half * (y0 * y0));
    return {y1 * (1.5f - half * (y1 * y1)), scaled ? 32.0f : 1.0f};
  }
};

template <bool kReciprocal>
float float16_root(uint16_t x) {
  using namespace float16_steps;
  const uint16_t magnitude = x & kMagnitude;
  if (magnitude >= kExponent || (x != magnitude && magnitude != 0)) {
    const float root = std::sqrt(widen(magnitude));
    return kReciprocal ? 1.0f / root : root;
  }
  const RootSteps steps = RootSteps::of(magnitude);
  return kReciprocal ? steps.y2 * steps.factor : steps.y2 * (steps.factor * widen(magnitude));
}

namespace simd {

template <bool kReciprocal>
HWY_INLINE Vector<float> float16_root(Vector<float> x) {
  using namespace float16_steps;
  const auto number = splat<float>;
  const auto word = splat<int32_t>;
  const auto magnitude = Abs(x);
  const auto scaled = magnitude < number(0x1p-14f);
  const auto s = IfThenElse(scaled, round_to_float16(magnitude * number(1024.0f)), magnitude);
  const auto factor = IfThenElse(scaled, number(32.0f), number(1.0f));
  const auto half = s * number(0.5f);
  // The float16 pattern of s, which is normal or zero.
  const auto bits = bit_cast<int32_t>(s);
  const auto s_half =
      IfThenZeroElse(RebindMask(Tag<int32_t>(), s == Zero(Tag<float>())), ShiftRight<13>(bits) - word(112 << 10));
  const auto estimate = word(kRootEstimate) - ShiftRight<1>(s_half);
  const auto y0 = bit_cast<float>(ShiftLeft<13>(estimate) + word(112 << 23));
  const auto y1 = y0 * (number(1.5f) - half * (y0 * y0));
  const auto y2 = y1 * (number(1.5f) - half * (y1 * y1));
  const auto steps = kReciprocal ? y2 * factor : y2 * (factor * magnitude);
  const auto root = Sqrt(magnitude);
  const auto fallback = kReciprocal ? number(1.0f) / root : root;
  const auto outside = Or(Not(magnitude < number(INFINITY)), And(x<Zero(Tag<float>()), magnitude> Zero(Tag<float>())));
  return IfThenElse(outside, fallback, steps);
}

}  // namespace simd

// ---- Sine, cosine, arcsine and arctangent

namespace float16_steps {

// The segmented cubics, each coefficient with the sign of its step.
inline constexpr std::array<SegmentCoefficients, 4> kSineCubic = {{
    {-5197, -4405, -2951, -975},
    {-34, -1286, -5694, -14642},
    {25738, 26082, 28334, 35125},
    {-1, -33, -421, -2148},
}};
inline constexpr std::array<SegmentCoefficients, 4> kCosineCubic = {{
    {1950, 5902, 8809, 10394},
    {-40985, -46801, -55430, -62432},
    {24, 1526, 5846, 11029},
    {32769, 32634, 31904, 30619},
}};

inline constexpr float kTurnsPerRadian = std::bit_cast<float>(uint32_t{0x3E22F987});
inline constexpr float kPhaseUnit = std::bit_cast<float>(uint32_t{0x38800006});  // just above 2^-14

// asin(k / 32) and asin((k + 1) / 32) - asin(k / 32), each rounded to float16; the DSP's last slope is 0.2507.
inline const std::array<std::array<float, 32>, 2> kArcsineTable = [] {
  std::array<std::array<float, 32>, 2> table{};
  for (int k = 0; k < 32; ++k) {
    table[0][k] = Float16(static_cast<float>(std::asin(k / 32.0)));
    table[1][k] = Float16(static_cast<float>(std::asin((k + 1) / 32.0) - std::asin(k / 32.0)));
  }
  table[1][31] = Float16::from_bits(0x3403);
  return table;
}();

inline constexpr uint16_t kHalfPi = 0x3E48;  // 1.5703125

}  // namespace float16_steps

// The phase of a float16 magnitude a: a / (2 pi) in turns, rounded to float16, its fraction times 2^16.
inline int32_t float16_phase(float a) {
  using namespace float16_steps;
  const float turns = widen(narrow(a * kTurnsPerRadian));
  return std::clamp(static_cast<int32_t>(std::nearbyint((turns - std::trunc(turns)) * 65536.0f)), 0, 65535);
}

// sin x or cos x (kCosine) from the phase: the half turn, the quarter folded onto [0, 1/4] turn, a cubic there and
// the sign of the quarter. Infinities and NaNs give a NaN.
template <bool kCosine>
float float16_sin_cos(float x) {
  using namespace float16_steps;
  if (!std::isfinite(x)) return NAN;
  const int32_t phase = float16_phase(std::abs(x));
  const bool second_half = phase >= 0x8000;
  const int32_t quarter = phase & 0x7FFF;
  const bool second_quarter = quarter > 0x3FFF;
  const auto g = static_cast<uint16_t>(4 * (second_quarter ? 0x7FFF - quarter : quarter));
  if constexpr (kCosine) {
    const float magnitude = widen(narrow(static_cast<float>(evaluate(kCosineCubic, g)) * kPhaseUnit));
    return second_half != second_quarter ? -magnitude : magnitude;
  } else {
    const int32_t y = saturating_add<int16_t>(evaluate(kSineCubic, g), 1);
    const float magnitude = widen(narrow(static_cast<float>(y * 2) * kPhaseUnit));
    return second_half != std::signbit(x) ? -magnitude : magnitude;
  }
}

// asin x between 33 points of the curve, extrapolating the last segment above 1 in magnitude. A NaN stays a NaN.
inline float float16_asin(float x) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  const float m = std::abs(x) * 32.0f;
  const int k = static_cast<int>(std::clamp(std::trunc(m), 0.0f, 31.0f));
  const float r = m - static_cast<float>(k);
  return std::copysign(widen(narrow(kArcsineTable[0][k] + kArcsineTable[1][k] * r)), x);
}

// 1 / a for a float16 magnitude a of 1 or more, as the arctangent forms it: zero below the normal range.
inline float float16_arctangent_reciprocal(float a) {
  const auto bits = std::bit_cast<uint32_t>(a);
  const int e = static_cast<int>(bits >> 23);
  const int16_t y = evaluate(float16_steps::kReciprocalCubic, static_cast<uint16_t>(bits >> 7 & 0xFFFF));
  const int k = std::countl_zero(static_cast<uint16_t>(y));
  const int exponent = 143 - e - k;
  if (exponent <= 0) return 0;
  return float16_steps::widen(static_cast<uint16_t>(exponent << 10 | ((y << k) >> 5 & 0x3FF)));
}

// atan x by a quadratic of t = |x| or, from 1 up, of t = 1 / |x| taken from pi / 2. 0 gives -0.0000976, the constant
// term. A NaN stays a NaN.
inline float float16_atan(float x) {
  using namespace float16_steps;
  if (std::isnan(x)) return x;
  const float a = std::abs(x);
  const bool large = a >= 1.0f;
  const float t = large ? float16_arctangent_reciprocal(a) : a;
  const bool small = t <= 0.25f;
  const float p = ((small ? widen(0xB005) : widen(0xB4E9)) * t + (small ? widen(0x3C0C) : widen(0x3C6A))) * t +
                  (small ? widen(0x8665) : widen(0xA204));
  const uint16_t v = narrow(large ? widen(kHalfPi) - p : p);
  return widen(std::signbit(x) ? static_cast<uint16_t>(v | kSign) : v);
}

namespace simd {

template <bool kCosine>
HWY_INLINE Vector<float> float16_sin_cos(Vector<float> x) {
  using namespace float16_steps;
  const auto word = splat<int32_t>;
  const auto a = Abs(x);
  const auto turns = round_to_float16(a * splat<float>(kTurnsPerRadian));
  const auto phase = clamp(round_to_int32((turns - Trunc(turns)) * splat<float>(65536.0f)), 0, 65535);
  const auto second_half = phase > word(0x7FFF);
  const auto quarter = phase & word(0x7FFF);
  const auto second_quarter = quarter > word(0x3FFF);
  const auto g = ShiftLeft<2>(IfThenElse(second_quarter, word(0x7FFF) - quarter, quarter));
  Vector<float> magnitude;
  Mask<Tag<int32_t>> negative;
  if constexpr (kCosine) {
    magnitude = round_to_float16(to_float(evaluate(kCosineCubic, g)) * splat<float>(kPhaseUnit));
    negative = Xor(second_half, second_quarter);
  } else {
    const auto y = Min(evaluate(kSineCubic, g) + word(1), word(32767));
    magnitude = round_to_float16(to_float(ShiftLeft<1>(y)) * splat<float>(kPhaseUnit));
    negative = Xor(second_half, RebindMask(Tag<int32_t>(), Lt(bit_cast<int32_t>(x), Zero(Tag<int32_t>()))));
  }
  const auto result = IfThenElse(RebindMask(Tag<float>(), negative), Neg(magnitude), magnitude);
  return IfThenElse(IsFinite(x), result, splat<float>(NAN));
}

HWY_INLINE Vector<float> float16_asin(Vector<float> x) {
  using namespace float16_steps;
  const auto m = Abs(x) * splat<float>(32.0f);
  const auto k = clamp(truncate_to_int32(Min(m, splat<float>(31.0f))), 0, 31);
  const auto r = m - to_float(k);
  const auto value =
      round_to_float16(lookup<32>(kArcsineTable[0].data(), k) + lookup<32>(kArcsineTable[1].data(), k) * r);
  return IfThenElse(IsNaN(x), x, CopySign(value, x));
}

HWY_INLINE Vector<float> float16_atan(Vector<float> x) {
  using namespace float16_steps;
  const auto word = splat<int32_t>;
  const auto number = [](uint16_t half) { return splat<float>(widen(half)); };
  const auto a = Abs(x);
  const auto large = a >= splat<float>(1.0f);
  // The reciprocal of the large ones.
  const auto bits = bit_cast<int32_t>(a);
  const auto e = ShiftRight<23>(bits);
  const auto y = evaluate(kReciprocalCubic, ShiftRight<7>(bits) & word(0xFFFF));
  const auto k = bit_cast<int32_t>(leading_zeros(bit_cast<uint32_t>(y))) - word(16);
  const auto exponent = word(143) - e - k;
  const auto fraction = ShiftRight<5>(bit_cast<int32_t>(bit_cast<uint32_t>(y) << bit_cast<uint32_t>(k))) & word(0x3FF);
  const auto reciprocal = bit_cast<float>(
      IfThenZeroElse(exponent < word(1), ShiftLeft<23>(exponent + word(112)) | ShiftLeft<13>(fraction)));
  const auto t = IfThenElse(large, reciprocal, a);
  const auto small = t <= splat<float>(0.25f);
  const auto pick = [&](uint16_t low, uint16_t high) { return IfThenElse(small, number(low), number(high)); };
  const auto p = (pick(0xB005, 0xB4E9) * t + pick(0x3C0C, 0x3C6A)) * t + pick(0x8665, 0xA204);
  const auto v = round_to_float16(IfThenElse(large, number(kHalfPi) - p, p));
  const auto negative = RebindMask(Tag<float>(), Lt(bit_cast<int32_t>(x), Zero(Tag<int32_t>())));
  const auto signed_value = IfThenElse(negative, Neg(Abs(v)), v);
  return IfThenElse(IsNaN(x), x, signed_value);
}

}  // namespace simd

// ---- Powers

namespace float16_steps {

inline constexpr float kPowerLn2 = std::bit_cast<float>(uint32_t{0x3F317215});
inline constexpr float kPowerC2 = std::bit_cast<float>(uint32_t{0xBEFF712D});
inline constexpr float kPowerC3 = std::bit_cast<float>(uint32_t{0x3EA9E519});
inline constexpr float kPowerC4 = std::bit_cast<float>(uint32_t{0xBE8EF46D});
inline constexpr float kPowerC5 = std::bit_cast<float>(uint32_t{0x3E6C6089});
inline constexpr int64_t kLog2eQ30 = 0x5C551D80;

// Beyond this |y ln x| the fixed-point exponent no longer fits the bits of a float; every float16 result is 0 or
// infinity long before.
inline constexpr float kLargestPowerExponent = 88.0f;

// ln x for a positive normal float: x = 2^k m with m in [2/3, 4/3), and a quintic in m - 1.
inline float power_log(float x) {
  const auto i = std::bit_cast<int32_t>(x);
  const int32_t kb = static_cast<int32_t>(static_cast<uint32_t>(i - 0x3F2AAAAB) & 0xFF800000u);
  const float f = std::bit_cast<float>(i - kb) - 1.0f;
  const auto k = static_cast<float>(kb >> 23);
  const float f2 = f * f;
  const float p = (kPowerC2 + kPowerC3 * f) + f2 * (kPowerC4 + kPowerC5 * f);
  return k * kPowerLn2 + (f + f2 * p);
}

// e^t on the bits of a float: |t| log2 e in fixed point added to the bits of 1, then a cubic correction of the
// mantissa in integers.
inline float power_exp(float t) {
  const auto bits = std::bit_cast<uint32_t>(t);
  const int64_t mantissa = (bits & 0x7FFFFF) | 0x800000;
  const int exponent = static_cast<int>(bits >> 23 & 0xFF);
  const int64_t q = (mantissa * kLog2eQ30 + (int64_t{1} << 30)) >> 31;
  const int shift = std::min(126 - exponent, 31);
  const int64_t p = shift >= 0 ? q >> shift : q << -shift;
  int64_t b = t >= 0 ? 0x3F800000 + p : 0x3F800000 - p;
  const int64_t u = b >> 7 & 0xFFFF;
  int64_t c = 1897600 + ((u * 1277) >> 7);
  c = ((c * u) >> 16) - 2551968;
  c = ((c * u) >> 16) - 626;
  b += c;
  return std::bit_cast<float>(static_cast<uint32_t>(b));
}

}  // namespace float16_steps

// x^y as the library's power rounds it: powf, then to float16.
inline Float16 float16_power_reference(Float16 x, Float16 y) { return Float16(std::pow(float{x}, float{y})); }

// x^y as e^(y ln x) by the fixed-point steps. +0 gives +0 whatever y; the steps have no case for the other zeros,
// negative bases, infinities and NaNs, nor for |y ln x| beyond their range, which take the reference's value.
inline Float16 float16_power(Float16 x, Float16 y) {
  using namespace float16_steps;
  if (x.bits() == 0) return x;
  const float base = x, exponent = y;
  if (!(base > 0) || !std::isfinite(base) || !std::isfinite(exponent)) return float16_power_reference(x, y);
  const float t = exponent * power_log(base);
  if (!(std::abs(t) <= kLargestPowerExponent)) return float16_power_reference(x, y);
  return Float16(power_exp(t));
}

}  // namespace kivra

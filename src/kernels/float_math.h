// Float steps that many op families share: the inverse square root by its seed and Newton steps, the exponential
// built on a float's bit pattern, a polynomial logarithm, 64-bit sums turned into floats, and means and variances
// that are exact or merged Welford states.
//
// Each step has a scalar form and a form for vectors of floats, and the two give the same bits lane by lane. The
// families state in which order their own steps round; these are the pieces they are written with:
//
//   const float r = guarded_inverse_sqrt<3>(variance + epsilon);
//   const auto factors = exp_from_bits(log_polynomial(sums + c) * minus_beta - w);
//
// Include this header from source files only: it includes simd.h.
#pragma once

#include <bit>
#include <cstdint>

#include "kernels/fixed_point.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {

namespace float_steps {

template <typename T>
HWY_INLINE T constant_like(float value) {
  if constexpr (std::is_same_v<T, float>) {
    return value;
  } else {
    return simd::Set(simd::DFromV<T>(), value);
  }
}

inline constexpr float kSmallestNormal = 0x1p-126f;

}  // namespace float_steps

// ---- Inverse square root

inline constexpr uint32_t kInverseSqrtSeed = 0x5F375A86;

// The estimate from the bits: the seed less half the word, as a signed halving.
constexpr float inverse_sqrt_estimate(float x) {
  return std::bit_cast<float>(kInverseSqrtSeed - static_cast<uint32_t>(std::bit_cast<int32_t>(x) >> 1));
}

// x * 2^24, built from the bits of an x below the smallest normal float: the word's leading significant bit becomes
// the implicit one, and its count of redundant sign bits sets the exponent. Zero gives 2^-126. A negative x gives a
// positive value of no meaning.
constexpr float scale_up_small(float x) {
  const auto word = std::bit_cast<uint32_t>(x);
  const int redundant_sign_bits = std::countl_zero(word >> 31 ? ~word : word) - 1;
  const int exponent = 32 - redundant_sign_bits;
  const int shift = 25 - exponent;
  const uint32_t fraction = (shift >= 0 ? word << shift : word >> -shift) & 0x7FFFFF;
  return std::bit_cast<float>(static_cast<uint32_t>(exponent) << 23 | fraction);
}

namespace simd {

HWY_INLINE Vector<float> inverse_sqrt_estimate(Vector<float> x) {
  return bit_cast<float>(splat<uint32_t>(kInverseSqrtSeed) - bit_cast<uint32_t>(ShiftRight<1>(bit_cast<int32_t>(x))));
}

HWY_INLINE Vector<float> scale_up_small(Vector<float> x) {
  const auto word = bit_cast<int32_t>(x);
  const auto redundant_sign_bits =
      bit_cast<int32_t>(leading_zeros(bit_cast<uint32_t>(word ^ ShiftRight<31>(word)))) - splat<int32_t>(1);
  const auto exponent = splat<int32_t>(32) - redundant_sign_bits;
  const auto shift = splat<int32_t>(25) - exponent;
  const auto zero = Zero(Tag<int32_t>());
  const auto bits = bit_cast<uint32_t>(word);
  const auto moved = (bits << bit_cast<uint32_t>(Max(shift, zero))) >> bit_cast<uint32_t>(Max(zero - shift, zero));
  return bit_cast<float>(ShiftLeft<23>(exponent) | bit_cast<int32_t>(moved & splat<uint32_t>(0x7FFFFF)));
}

}  // namespace simd

// One Newton step towards 1 / sqrt(x), given half of x: y * (1.5 - ((x / 2) * y) * y).
template <typename T>
HWY_INLINE T refine_inverse_sqrt(T y, T half_x) {
  return y * (float_steps::constant_like<T>(1.5f) - half_x * y * y);
}

// The same with the square of y formed first: y * (1.5 - (x / 2) * (y * y)).
template <typename T>
HWY_INLINE T refine_inverse_sqrt_by_square(T y, T half_x) {
  return y * (float_steps::constant_like<T>(1.5f) - half_x * (y * y));
}

// 1 / sqrt(x) over every float, where `newton` (an estimate and its Newton steps) is right for the positive normal
// ones. Elsewhere the steps go astray (+inf becomes -inf after one step and +inf after two, a subnormal starts far
// from its root, a negative x gives an infinity), so the edges are set here: a subnormal is scaled up by 2^24 first and
// its result by 2^12, +inf gives +0, a negative x or -inf a NaN, and a NaN itself, made quiet. -0 counts as +0, which
// takes the steps at 0 as it is (a large finite value, so that a row of zeros times it stays zeros), or is scaled up
// as a subnormal where kScaleZero asks for it.
template <bool kScaleZero, typename Newton>
float inverse_sqrt_over_floats(float x, Newton newton) {
  if (x >= float_steps::kSmallestNormal) return x == INFINITY ? 0.0f : newton(x);
  if (x > 0 || (kScaleZero && x == 0)) return newton(scale_up_small(x == 0 ? 0.0f : x)) * 4096.0f;
  if (x == 0) return newton(0.0f);
  return x != x ? x + x : std::bit_cast<float>(0x7FC00000u);
}

template <bool kScaleZero, typename Newton>
HWY_INLINE simd::Vector<float> inverse_sqrt_over_floats(simd::Vector<float> x, Newton newton) {
  using namespace simd;
  const auto zero = Zero(Tag<float>());
  const auto number = splat<float>;
  const auto positive = x > zero;
  const auto small = And(x < number(float_steps::kSmallestNormal), kScaleZero ? Or(positive, x == zero) : positive);
  const auto v = IfThenZeroElse(x == zero, x);
  auto y = newton(IfThenElse(small, scale_up_small(v), v));
  y = IfThenElse(small, y * number(4096.0f), y);
  y = IfThenZeroElse(x == number(INFINITY), y);
  y = IfThenElse(x < zero, bit_cast<float>(splat<uint32_t>(0x7FC00000)), y);
  return IfThenElse(IsNaN(x), x + x, y);
}

namespace float_steps {

template <int kSteps>
struct InverseSqrtSteps {
  template <typename T>
  HWY_INLINE T operator()(T x) const {
    using kivra::inverse_sqrt_estimate;
    using simd::inverse_sqrt_estimate;
    T y = inverse_sqrt_estimate(x);
    const T half_x = x * constant_like<T>(0.5f);
    for (int step = 0; step < kSteps; ++step) y = refine_inverse_sqrt(y, half_x);
    return y;
  }
};

}  // namespace float_steps

// The estimate and kSteps of refine_inverse_sqrt, over every float as inverse_sqrt_over_floats sets its edges.
template <int kSteps, typename T>
HWY_INLINE T inverse_sqrt(T x) {
  return inverse_sqrt_over_floats<false>(x, float_steps::InverseSqrtSteps<kSteps>{});
}

// The same, where zero is scaled up too: a zero variance so gives about 2^75, not the steps' value at 0.
template <int kSteps, typename T>
HWY_INLINE T guarded_inverse_sqrt(T x) {
  return inverse_sqrt_over_floats<true>(x, float_steps::InverseSqrtSteps<kSteps>{});
}

// ---- The exponential from the bit pattern of a float

namespace float_steps {

inline constexpr int32_t kOneBits = 0x3F800000;
inline constexpr int32_t kHalfLog2eQ31 = 0x5C551D80;   // log2(e) / 2 as a signed Q31 fraction
inline constexpr uint32_t kExponentBits = 0x7F800000;  // all ones in an infinity or a NaN
inline constexpr int32_t kBendSquare = 1277;
inline constexpr int32_t kBendLinear = 1897600;
inline constexpr int32_t kBendOffset = 2551968;
inline constexpr int32_t kBendLast = 626;

}  // namespace float_steps

// Read as a float, `linear` is a power of two with a fraction that rises in a straight line between powers; a cubic in
// the top 16 bits of that fraction bends it towards 2^x. Each product by the fraction keeps bits 16 to 47.
constexpr float bend_power_of_two(int32_t linear) {
  const int32_t fraction = linear >> 7 & 0xFFFF;
  const auto times_fraction = [fraction](int32_t value) {
    return static_cast<int32_t>(int64_t{value} * fraction >> 16);
  };
  const int32_t square = float_steps::kBendLinear + (fraction * float_steps::kBendSquare >> 7);
  return std::bit_cast<float>(linear + times_fraction(times_fraction(square) - float_steps::kBendOffset) -
                              float_steps::kBendLast);
}

// e^v. The significand times log2(e) is shifted into a fixed-point exponent with 23 fraction bits, by 126 less the
// biased exponent of v, limited to [kLowestShift, 31]; a negative count shifts left. The limit keeps the sums in 32
// bits; it takes effect for finite |v| of 2^-kLowestShift and more, where the result means nothing. At 0 this gives
// 0.99996269, and over [-16, 11] it stays within 1.4e-4 of e^v. A NaN, whose bits are no number, gives itself, and
// the infinities give +infinity and 0, as IEEE arithmetic does.
template <int kLowestShift = -5>
constexpr float exp_from_bits(float v) {
  static_assert(kLowestShift >= -6 && kLowestShift <= 0);
  const auto bits = std::bit_cast<uint32_t>(v);
  if ((bits & float_steps::kExponentBits) == float_steps::kExponentBits) {
    return (bits & 0x7FFFFF) != 0 || bits >> 31 == 0 ? v : 0.0f;
  }
  const auto significand = static_cast<int32_t>((bits & 0x7FFFFF) | 0x800000);
  const int32_t product = rounding_q31_multiply(significand, float_steps::kHalfLog2eQ31);
  const int32_t shift = clamp_to(126 - static_cast<int32_t>(bits >> 23 & 0xFF), kLowestShift, 31);
  const int32_t scaled = shift >= 0 ? product >> shift : product << -shift;
  return bend_power_of_two(bits >> 31 ? float_steps::kOneBits - scaled : float_steps::kOneBits + scaled);
}

namespace simd {

HWY_INLINE Vector<float> bend_power_of_two(Vector<int32_t> linear) {
  const auto word = splat<int32_t>;
  const auto fraction = ShiftRight<7>(linear) & word(0xFFFF);
  const auto fraction_high = ShiftLeft<15>(fraction);
  const auto times_fraction = [&](Vector<int32_t> value) { return multiply_high(value + value, fraction_high); };
  // The fraction times kBendSquare / 128, rounded down, is a whole multiple of the fraction and the high half of its
  // 16-bit product with the rest of the factor, which is quicker than a product of 32-bit lanes.
  constexpr int32_t kWhole = float_steps::kBendSquare >> 7;
  constexpr int32_t kRest = (float_steps::kBendSquare & 0x7F) << 9;
  static_assert(kWhole == 9 && kRest < 0x10000);
  const auto rest = bit_cast<int32_t>(MulHigh(bit_cast<uint16_t>(fraction), bit_cast<uint16_t>(word(kRest))));
  const auto square = word(float_steps::kBendLinear) + (fraction + ShiftLeft<3>(fraction)) + rest;
  return bit_cast<float>(linear + times_fraction(times_fraction(square) - word(float_steps::kBendOffset)) -
                         word(float_steps::kBendLast));
}

template <int kLowestShift = -5>
HWY_INLINE Vector<float> exp_from_bits(Vector<float> v) {
  static_assert(kLowestShift >= -6 && kLowestShift <= 0);
  const auto word = splat<int32_t>;
  const auto bits = bit_cast<int32_t>(v);
  const auto significand = (bits & word(0x7FFFFF)) | word(0x800000);
  const auto product = rounding_q31_multiply(significand, word(float_steps::kHalfLog2eQ31));
  const auto shift = clamp(word(126) - (ShiftRight<23>(bits) & word(0xFF)), kLowestShift, 31);
  const auto zero = Zero(Tag<int32_t>());
  const auto scaled = (product << Max(zero - shift, zero)) >> Max(shift, zero);
  const auto one = word(float_steps::kOneBits);
  const Vector<float> power = bend_power_of_two(IfNegativeThenElse(bits, one - scaled, one + scaled));
  const Vector<float> beyond = IfThenElse(IsNaN(v), v, IfNegativeThenElse(v, Zero(Tag<float>()), v));
  return IfThenElse(IsFinite(v), power, beyond);
}

}  // namespace simd

// ---- The natural logarithm as a polynomial, for a positive normal x

namespace float_steps {

inline constexpr float kLogTwoThirds = 0.666666687f;
inline constexpr float kLogLn2 = 0.693147004f;  // a little below the float nearest ln 2
inline constexpr float kLogC1 = 0.230837002f;
inline constexpr float kLogC2 = -0.279208571f;
inline constexpr float kLogC3 = 0.331826001f;
inline constexpr float kLogC4 = -0.498910338f;
inline constexpr uint32_t kSignAndExponent = 0xFF800000;

}  // namespace float_steps

// x = 2^k * m with m in [2/3, 4/3), and ln x = k ln 2 + a polynomial in f = m - 1. Within 1e-4 of ln x. A NaN, whose
// bits would be read as a number, gives itself.
constexpr float log_polynomial(float x) {
  using namespace float_steps;
  if (x != x) return x;
  const auto bits = std::bit_cast<uint32_t>(x);
  const uint32_t power = (bits - std::bit_cast<uint32_t>(kLogTwoThirds)) & kSignAndExponent;
  const float f = std::bit_cast<float>(bits - power) - 1.0f;
  const auto k = static_cast<float>(static_cast<int32_t>(power) >> 23);
  const float f2 = f * f;
  return k * kLogLn2 + (f + f2 * ((kLogC1 * f + kLogC2) * f2 + (kLogC3 * f + kLogC4)));
}

namespace simd {

HWY_INLINE Vector<float> log_polynomial(Vector<float> x) {
  using namespace float_steps;
  const auto number = splat<float>;
  const auto bits = bit_cast<uint32_t>(x);
  const auto power =
      (bits - splat<uint32_t>(std::bit_cast<uint32_t>(kLogTwoThirds))) & splat<uint32_t>(kSignAndExponent);
  const auto f = bit_cast<float>(bits - power) - number(1.0f);
  const auto k = to_float(ShiftRight<23>(bit_cast<int32_t>(power)));
  const auto f2 = f * f;
  const auto log = k * number(kLogLn2) +
                   (f + f2 * ((number(kLogC1) * f + number(kLogC2)) * f2 + (number(kLogC3) * f + number(kLogC4))));
  return IfThenElse(IsNaN(x), x, log);
}

}  // namespace simd

// ---- 64-bit sums as floats

// A float of the 32 leading significant bits of `value`, rounded half up on the 23 that it keeps; the lower bits are
// dropped without a say. Zero gives 0.
constexpr float u64_to_float(uint64_t value) {
  if (value == 0) return 0;
  const int zeros = std::countl_zero(value);
  const auto fraction = static_cast<uint32_t>(value << zeros >> 31);  // without the leading one
  const uint32_t exponent = 127 + 63 - zeros;
  return std::bit_cast<float>((exponent << 23) + (fraction >> 9) + (fraction >> 8 & 1));
}

// The weights of the four 16-bit pieces of a 64-bit value, from the lowest up: unit, unit * 2^16, unit * 2^32 and unit
// * 2^48, formed by repeated multiplication.
struct PieceWeights {
  float of[4];
};

constexpr PieceWeights piece_weights(float unit) {
  PieceWeights weights{unit};
  for (int piece = 1; piece < 4; ++piece) weights.of[piece] = weights.of[piece - 1] * 65536.0f;
  return weights;
}

// (p0 * w0 + p1 * w1) + (p2 * w2 + p3 * w3) for the pieces p of `value`: a 64-bit sum scaled without first becoming
// one float. With unit 1 / n^2, an exact n * Q - S^2 becomes a variance; a 32-bit sum S with unit 1 / n, a mean.
constexpr float from_pieces(uint64_t value, const PieceWeights& weights) {
  const auto piece = [&](int index) { return static_cast<float>(value >> 16 * index & 0xFFFF) * weights.of[index]; };
  return (piece(0) + piece(1)) + (piece(2) + piece(3));
}

// n * Q - S^2, exact for a count n, a sum S and a sum of squares Q of integers: n^2 times their variance. It wraps at
// 64 bits, which it never reaches while n is below 2^16 and S and Q are the 32-bit and 64-bit sums of 16-bit codes.
constexpr uint64_t exact_variance_numerator(uint32_t count, uint32_t sum, uint64_t sum_of_squares) {
  return count * sum_of_squares - uint64_t{sum} * sum;
}

namespace simd {

// The same for 64-bit values held as a lane of low and a lane of high words.
HWY_INLINE Vector<float> u64_to_float(Vector<uint32_t> low, Vector<uint32_t> high) {
  const auto word = splat<uint32_t>;
  const auto high_zeros = Min(leading_zeros(high), word(31));
  const auto low_zeros = Min(leading_zeros(low), word(31));
  const auto has_high = high != Zero(Tag<uint32_t>());
  const auto leading =
      IfThenElse(has_high, (high << high_zeros) | (ShiftRight<1>(low) >> (word(31) - high_zeros)), low << low_zeros);
  const auto zeros = IfThenElse(has_high, high_zeros, low_zeros + word(32));
  const auto fraction = ShiftLeft<1>(leading);
  const auto bits =
      ShiftLeft<23>(word(127 + 63) - zeros) + ShiftRight<9>(fraction) + (ShiftRight<8>(fraction) & word(1));
  return bit_cast<float>(IfThenZeroElse(And(Not(has_high), low == Zero(Tag<uint32_t>())), bits));
}

// 64-bit values as a lane of low and a lane of high words.
struct WideWords {
  Vector<uint32_t> low;
  Vector<uint32_t> high;
};

// The full products of the 32-bit lanes.
HWY_INLINE WideWords wide_product(Vector<uint32_t> a, Vector<uint32_t> b) {
  const auto odd_lanes = [](Vector<uint32_t> v) { return bit_cast<uint32_t>(ShiftRight<32>(bit_cast<uint64_t>(v))); };
  const auto even = MulEven(a, b);
  const auto odd = MulEven(odd_lanes(a), odd_lanes(b));
  return {OddEven(bit_cast<uint32_t>(ShiftLeft<32>(odd)), bit_cast<uint32_t>(even)),
          OddEven(bit_cast<uint32_t>(odd), bit_cast<uint32_t>(ShiftRight<32>(even)))};
}

HWY_INLINE WideWords exact_variance_numerator(uint32_t count, Vector<uint32_t> sum, WideWords sum_of_squares) {
  const auto counts = splat<uint32_t>(count);
  const WideWords scaled = wide_product(counts, sum_of_squares.low);
  const WideWords square = wide_product(sum, sum);
  const auto borrow = VecFromMask(Tag<uint32_t>(), scaled.low < square.low);  // all ones, that is -1, where it borrows
  return {scaled.low - square.low, scaled.high + counts * sum_of_squares.high - square.high + borrow};
}

HWY_INLINE Vector<float> from_pieces(Vector<uint32_t> low, Vector<uint32_t> high, const PieceWeights& weights) {
  const auto piece = [&](Vector<uint32_t> bits, int index) {
    return to_float(bit_cast<int32_t>(bits)) * splat<float>(weights.of[index]);
  };
  const auto low_half = splat<uint32_t>(0xFFFF);
  return (piece(low & low_half, 0) + piece(ShiftRight<16>(low), 1)) +
         (piece(high & low_half, 2) + piece(ShiftRight<16>(high), 3));
}

}  // namespace simd

// ---- Welford states: a mean and M2, the sum of squared deviations from it, of floats or of vectors of floats

template <typename T>
struct Moments {
  T mean;
  T m2;
};

// Adds x as the k-th value of `state`, given weight 1 / k: the mean moves by the weighted deviation, and M2 grows by
// the product of the deviations from the old and the new mean.
template <typename T>
HWY_INLINE void welford_add(Moments<T>& state, T x, T weight) {
  const T delta = x - state.mean;
  state.mean = state.mean + delta * weight;
  state.m2 = state.m2 + (x - state.mean) * delta;
}

// The same dividing by the count k.
template <typename T>
HWY_INLINE void welford_add_divided(Moments<T>& state, T x, T count) {
  const T delta = x - state.mean;
  state.mean = state.mean + delta / count;
  state.m2 = state.m2 + (x - state.mean) * delta;
}

// The weights that merge a state of n_a values with one of n_b: n_b / (n_a + n_b) for the mean and n_a * n_b / (n_a
// + n_b) for M2. Graphs usually bring these as constants; a merge applies whatever it is given.
struct MergeWeights {
  float mean;
  float m2;
};

constexpr MergeWeights merge_weights(float count_a, float count_b) {
  const float total = count_a + count_b;
  return {count_b / total, count_a * count_b / total};
}

// Chan's merge of two states: the mean moves by the weighted difference of the means, and M2 is the sum of both M2
// with the weighted square of that difference added last.
template <typename T>
HWY_INLINE Moments<T> welford_merge(const Moments<T>& a, const Moments<T>& b, T mean_weight, T m2_weight) {
  const T delta = b.mean - a.mean;
  return {a.mean + delta * mean_weight, (a.m2 + b.m2) + delta * delta * m2_weight};
}

}  // namespace kivra

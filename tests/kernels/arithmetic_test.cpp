/*
 * Checks the arithmetic beneath the kernels: float conversions, fixed-point shifts and products,
 * and vector operations. Constants and 128-bit formulas pin down many of the scalar functions, and
 * expect_forms_agree then holds vector functions to their scalar namesakes, lane by lane. Bulk
 * conversions to and from 16-bit floats are likewise compared with converting one element at a
 * time. The random inputs use fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernels/float_convert.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(Arithmetic, FloatsConvertWithSaturationAndNanIsMinusOne) {
  struct Case {
    float value;
    int32_t truncated, rounded;
  };
  // round_to takes ties to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. 0x1p31f is one
  // above INT32_MAX, the first positive float that must saturate.
  for (const Case& c : {Case{2.5f, 2, 2},
                        {3.5f, 3, 4},
                        {-2.7f, -2, -3},
                        {0x1p31f, INT32_MAX, INT32_MAX},
                        {-1e20f, INT32_MIN, INT32_MIN},
                        {INFINITY, INT32_MAX, INT32_MAX},
                        {kNan, -1, -1},
                        {-kNan, -1, -1}}) {
    EXPECT_EQ(truncate_to<int32_t>(c.value), c.truncated) << c.value;
    EXPECT_EQ(round_to<int32_t>(c.value), c.rounded) << c.value;
    EXPECT_EQ(simd::GetLane(simd::truncate_to_int32(simd::splat<float>(c.value))), c.truncated) << c.value;
    EXPECT_EQ(simd::GetLane(simd::round_to_int32(simd::splat<float>(c.value))), c.rounded) << c.value;
  }
  // Here a tie moves away from zero, where round_to would give -2.
  EXPECT_EQ(round_half_away_to<int16_t>(-2.5), -3);
  // An unsigned result has no -1, so a NaN ends at 0, as -1 clamped to the range would.
  EXPECT_EQ(round_to<uint8_t>(kNan), 0);
  EXPECT_EQ(round_to<uint8_t>(300.0f), 255);
  // 3e9 is above INT32_MAX, so a conversion by way of int32_t would saturate too early.
  EXPECT_EQ(truncate_to<uint32_t>(3e9), 3000000000u);
}

// Being constant expressions, none of these is undefined.
static_assert(shift_left(1, 32) == 0 && shift_left(-8, -2) == -2 && shift_left(3, 31) == INT32_MIN);
// A count past the width leaves only copies of the sign.
static_assert(shift_right(-5, 40) == -1 && shift_right(~0u, 32) == 0);
// 65535 * 65535 would overflow the int that uint16_t operands promote to; modulo 65536 it is -1 *
// -1 = 1.
static_assert(wrapping_add(INT32_MAX, 1) == INT32_MIN && wrapping_mul<uint16_t>(65535, 65535) == 1);
// The third argument answers for a zero divisor alone: INT32_MIN / -1 wraps instead, and ~0u is a
// large unsigned divisor, not -1.
static_assert(divide_or(7, 0, 9) == 9 && divide_or(INT32_MIN, -1, 0) == INT32_MIN && divide_or(7u, ~0u, 9) == 0);
// Both round towards minus infinity, where the C++ operators give -3 for -7 / 2 and for -7 % 4.
static_assert(floor_div(-7, 2) == -4 && floor_mod(-7, 4) == 1);

// Ties go upwards, not away from zero: -2.5 becomes -2 and 2.5 becomes 3.
static_assert(rounding_shift_right(-5, 1) == -2 && rounding_shift_right(5, 1) == 3);
// Adding the rounding half, 4, to INT32_MAX in 32 bits would overflow. Past the width -9 rounds to
// 0, whereas shift_right would leave -1.
static_assert(rounding_shift_right(INT32_MAX, 3) == 1 << 28 && rounding_shift_right(-9, 50) == 0);
static_assert(saturating_shift_left<int16_t>(-300, 7) == INT16_MIN && saturating_shift_left(1, 99) == INT32_MAX);
// 0x4000 is one half in Q15, so both start from -2.5; one rounds the tie up, the other rounds
// down.
static_assert(rounding_q15_multiply<int16_t>(-5, 0x4000) == -2 && q15_multiply<int16_t>(-5, 0x4000) == -3);
// INT32_MIN is -1 in Q31, and -1 * -1 = 1 lies just beyond the range, so it saturates.
static_assert(rounding_q31_multiply(-5, 1 << 30) == -2 && q31_multiply(INT32_MIN, INT32_MIN) == INT32_MAX);

// Compares the two forms on every pair of extreme values and on random ones. The count leaves a partial vector.
template <typename T>
void expect_forms_agree(const char* name, auto vector_form, auto scalar_form) {
  using Limits = std::numeric_limits<T>;
  // Eight values make 64 pairs, among them the overflowing ones such as the minimum with -1.
  const std::vector<T> extremes = {
      0, 1, 2, T(-1), Limits::min(), T(Limits::min() + 1), Limits::max(), Limits::max() / 2 + 1};
  std::vector<T> a, b;
  for (const T x : extremes) {
    a.insert(a.end(), extremes.size(), x);
    b.insert(b.end(), extremes.begin(), extremes.end());
  }
  for (std::mt19937 random(1); a.size() < 2003;) {
    // The extra shift, by 0 to width - 1 bits, spreads the magnitudes of a, so that small values
    // turn up often too.
    a.push_back(static_cast<T>(random()) >> random() % kBitsOf<T>);
    b.push_back(static_cast<T>(random()));
  }
  std::vector<T> results(a.size());
  simd::transform<T>(a.size(), vector_form, results.data(), a.data(), b.data());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(results[i], scalar_form(a[i], b[i])) << name << ' ' << a[i] << ' ' << b[i];
}

// Expands one expression twice, with the name looked up in simd for vectors and in the enclosing
// namespace for scalars. The arguments must therefore be written in terms of a and b; a shift uses
// only a, and [=] captures its count.
#define EXPECT_FORMS_AGREE(T, name, ...)                                               \
  expect_forms_agree<T>(                                                               \
      #name, [=](auto a, [[maybe_unused]] auto b) { return simd::name(__VA_ARGS__); }, \
      [=](T a, [[maybe_unused]] T b) { return name(__VA_ARGS__); })

template <typename T>
class FixedPointLanes : public testing::Test {};
using LaneTypes = testing::Types<int16_t, uint16_t, int32_t, uint32_t>;
TYPED_TEST_SUITE(FixedPointLanes, LaneTypes);

TYPED_TEST(FixedPointLanes, VectorsAgreeWithScalars) {
  EXPECT_FORMS_AGREE(TypeParam, saturating_add, a, b);
  EXPECT_FORMS_AGREE(TypeParam, saturating_sub, a, b);
  EXPECT_FORMS_AGREE(TypeParam, halving_add, a, b);
  EXPECT_FORMS_AGREE(TypeParam, rounding_halving_add, a, b);
  EXPECT_FORMS_AGREE(TypeParam, halving_sub, a, b);
  EXPECT_FORMS_AGREE(TypeParam, multiply_high, a, b);
  // The counts reach and pass both lane widths, 16 and 32.
  for (const int count : {0, 1, 7, 15, 16, 17, 31, 32, 33}) {
    SCOPED_TRACE(count);
    EXPECT_FORMS_AGREE(TypeParam, shift_left, a, count);
    EXPECT_FORMS_AGREE(TypeParam, shift_right, a, count);
    EXPECT_FORMS_AGREE(TypeParam, rounding_shift_right, a, count);
    EXPECT_FORMS_AGREE(TypeParam, saturating_shift_left, a, count);
  }
  // std::countl_zero accepts only unsigned types. For 0, one of the extremes, it returns the full
  // width.
  if constexpr (std::is_unsigned_v<TypeParam>) {
    expect_forms_agree<TypeParam>(
        "leading_zeros", [](auto a, auto) { return simd::leading_zeros(a); },
        [](TypeParam a, TypeParam) { return TypeParam(std::countl_zero(a)); });
  }
}

TEST(FixedPoint, FractionalProductsAgreeWithScalars) {
  EXPECT_FORMS_AGREE(int16_t, q15_multiply, a, b);
  EXPECT_FORMS_AGREE(int16_t, rounding_q15_multiply, a, b);
  EXPECT_FORMS_AGREE(int32_t, q15_multiply, a, b);
  EXPECT_FORMS_AGREE(int32_t, rounding_q15_multiply, a, b);
  EXPECT_FORMS_AGREE(int32_t, q15_multiply_by_word, a, b);
  EXPECT_FORMS_AGREE(int32_t, q31_multiply, a, b);
  EXPECT_FORMS_AGREE(int32_t, rounding_q31_multiply, a, b);
  // Each lane has its own count here, unlike the uniform counts above. Masking with 31 in both
  // forms keeps the counts below the width.
  expect_forms_agree<int32_t>(
      "shift for each lane", [](auto a, auto b) { return simd::rounding_shift_right(a, b & simd::splat_like(b, 31)); },
      [](int32_t a, int32_t b) { return rounding_shift_right(a, b & 31); });
}

// The scalar roundings and shifts against their formula in 128 bits, for every count from below 0 to beyond the width,
// at both ends of each type and at the values where each count's rounding or saturation begins.
template <typename T>
class FixedPointCounts : public testing::Test {};
using CountTypes = testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>;
TYPED_TEST_SUITE(FixedPointCounts, CountTypes);

template <typename T>
std::vector<T> values_at_each_count() {
  using Limits = std::numeric_limits<T>;
  std::vector<T> values = {0, 1, T(-1), Limits::min(), T(Limits::min() + 1), Limits::max(), T(Limits::max() - 1)};
  for (int bits = 0; bits < kBitsOf<T>; ++bits) {
    // For bits = 3 the powers yield 8, 7, 12, 11, -8, -12 and -4: shifted right by 3, 12 is the
    // tie 1.5 and 11 falls just short. The two shifted limits are the furthest values that a left
    // shift by `bits` keeps in range. The arithmetic wraps because a signed type's top power is
    // already its minimum.
    const T power = shift_left(T{1}, bits), half = shift_right(power, 1), negative = wrapping_sub(T{0}, power);
    for (const T value : {power, wrapping_sub(power, 1), wrapping_add(power, half),
                          wrapping_sub(wrapping_add(power, half), 1), negative, wrapping_sub(negative, half),
                          wrapping_add(negative, half), T(Limits::max() >> bits), T(Limits::min() >> bits)}) {
      values.push_back(value);
    }
  }
  return values;
}

TYPED_TEST(FixedPointCounts, RoundingsAndSaturatingShiftsFollowTheirFormula) {
  using T = TypeParam;
  constexpr __int128 kLow = std::numeric_limits<T>::min(), kHigh = std::numeric_limits<T>::max();
  for (const T value : values_at_each_count<T>()) {
    for (int count = -2; count <= kBitsOf<T> + 2; ++count) {
      // floor((value + 2^(count - 1)) / 2^count), in 128 bits, where the sum cannot overflow.
      const __int128 wide = value;
      // For value 12 and count 3 this is (12 + 4) >> 3 = 2. Counts of 0 and below must leave the
      // value alone.
      const __int128 rounded = count <= 0 ? wide : (wide + (__int128{1} << (count - 1))) >> count;
      // The unary plus prints 8-bit values as numbers, not characters.
      ASSERT_EQ(rounding_shift_right(value, count), static_cast<T>(rounded)) << +value << " >> " << count;
      // A 32-bit value shifted by up to 34 fits in 128 bits; a 64-bit one shifted by up to 66
      // would not.
      if constexpr (sizeof(T) <= sizeof(int32_t)) {
        const __int128 shifted = count <= 0 ? wide : wide << count;
        ASSERT_EQ(saturating_shift_left(value, count), static_cast<T>(std::clamp(shifted, kLow, kHigh)))
            << +value << " << " << count;
      }
    }
  }
}

// The Q15 and Q31 products against theirs, rounded down and a half upwards, at the ends of both operands.
TEST(FixedPoint, FractionalProductsFollowTheirFormula) {
  const auto values = values_at_each_count<int32_t>();
  // Callers that round add half of 2^bits to the product first; the shift itself rounds down.
  const auto saturated = [](__int128 product, int bits) {
    return static_cast<int32_t>(std::clamp<__int128>(product >> bits, INT32_MIN, INT32_MAX));
  };
  for (const int32_t value : values) {
    for (const int32_t multiplier : values) {
      const __int128 product = __int128{value} * multiplier;
      ASSERT_EQ(q31_multiply(value, multiplier), saturated(product, 31)) << value << " " << multiplier;
      ASSERT_EQ(rounding_q31_multiply(value, multiplier), saturated(product + (1 << 30), 31))
          << value << " " << multiplier;
      // The cast keeps the low 16 bits, so many multipliers repeat, but 32768 and 32767 become the
      // two ends of int16_t.
      const auto short_multiplier = static_cast<int16_t>(multiplier);
      const __int128 short_product = __int128{value} * short_multiplier;
      ASSERT_EQ(q15_multiply(value, short_multiplier), saturated(short_product, 15)) << value << " " << multiplier;
      ASSERT_EQ(rounding_q15_multiply(value, short_multiplier), saturated(short_product + (1 << 14), 15))
          << value << " " << multiplier;
      const auto short_value = static_cast<int16_t>(value);
      const __int128 shorts = __int128{short_value} * short_multiplier;
      // With both operands at INT16_MIN the product is 2^30, which scales to 32768 and must
      // saturate to 32767.
      ASSERT_EQ(rounding_q15_multiply(short_value, short_multiplier),
                std::clamp<__int128>((shorts + (1 << 14)) >> 15, INT16_MIN, INT16_MAX))
          << short_value << " " << short_multiplier;
    }
  }
}

template <typename Lane, typename Element>
void expect_saturating_store() {
  std::vector<Lane> values;
  for (const int64_t value : {-70000l, -32769l, -129l, -1l, 0l, 127l, 128l, 256l, 32768l, 65536l, 1l << 31, 1l << 32}) {
    // Saturating to Lane first makes each value one that a lane can hold; the store then narrows
    // it. From int32_t to uint8_t, 256 must give 255 and -1 give 0, where truncation would give 0
    // and 255.
    values.push_back(saturate_cast<Lane>(value));
  }
  std::vector<Element> stored(values.size());
  simd::transform<Lane>(values.size(), std::identity(), stored.data(), values.data());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(stored[i], saturate_cast<Element>(values[i])) << values[i];
}

TEST(Simd, StoresSaturate) {
  expect_saturating_store<int32_t, uint8_t>();
  expect_saturating_store<int32_t, int8_t>();
  expect_saturating_store<int32_t, uint16_t>();
  expect_saturating_store<int32_t, int16_t>();
  // Lanes above INT32_MAX must store 65535; taken as signed they would be negative and store 0.
  expect_saturating_store<uint32_t, uint16_t>();
  expect_saturating_store<int16_t, uint8_t>();
  expect_saturating_store<int16_t, int8_t>();
  expect_saturating_store<uint16_t, uint8_t>();
}

TEST(Simd, DotProductIsExactWherePairsWouldSaturate) {
  // Two products of 255 * -128 add up to -65280, too low for 16 bits, so adding pairs in
  // saturating 16-bit lanes would spoil the sum.
  std::vector<uint8_t> a(simd::kLanes<uint8_t>, 255);
  std::vector<int8_t> b(a.size(), -128);
  std::mt19937 random(2);
  // The first four pairs keep the extremes and together form the first 32-bit sum.
  for (size_t i = 4; i < a.size(); ++i) a[i] = random(), b[i] = random();

  std::vector<int32_t> sums(a.size() / 4);
  simd::store_as(simd::dot_u8_s8(simd::splat<int32_t>(7), simd::load(a.data()), simd::load(b.data())), sums.data());
  // Taking away the exact products must leave the starting 7 in each sum.
  for (size_t i = 0; i < a.size(); ++i) sums[i / 4] -= a[i] * b[i];
  EXPECT_EQ(sums, std::vector<int32_t>(sums.size(), 7));
}

TEST(Simd, FmaRoundsOnce) {
  // x * x is 1 + 2^-12 + 2^-26, more than a float's 24 bits can hold. Rounding the product before
  // the addition would lose the 2^-26 and give 0.
  const auto x = simd::splat<float>(1 + 0x1p-13f);
  EXPECT_EQ(simd::GetLane(simd::fma(x, x, simd::splat<float>(-1 - 0x1p-12f))), 0x1p-26f);
}

// Widens every word, and narrows the floats on and beside every value and every tie.
template <typename Half>
void expect_bulk_conversion_is_elementwise(uint32_t half_step) {
  std::vector<Half> halves;
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) halves.push_back(Half::from_bits(bits));
  std::vector<float> widened(halves.size());
  convert_floats(widened.data(), halves.data(), halves.size());

  // Float16's subnormals are multiples of 2^-24, so 0x1p-25f, 0x1.8p-24f and 0x1.4p-23f are ties
  // at 0.5, 1.5 and 2.5 of them. Steps between subnormals are wider in float bits, so adding
  // half_step below misses these ties. 1e30f is beyond Float16's range.
  std::vector<float> floats = {0x1p-25f, 0x1.8p-25f, 0x1.8p-24f, 0x1.4p-23f, 1e30f};
  for (size_t i = 0; i < halves.size(); ++i) {
    // Bits are compared because a NaN does not equal itself.
    const auto bits = std::bit_cast<uint32_t>(float{halves[i]});
    ASSERT_EQ(std::bit_cast<uint32_t>(widened[i]), bits) << i;
    for (const uint32_t above : {0u, 1u, half_step - 1, half_step, half_step + 1})
      floats.push_back(std::bit_cast<float>(bits + above));
  }
  std::vector<Half> narrowed(floats.size());
  convert_floats(narrowed.data(), floats.data(), floats.size());
  for (size_t i = 0; i < floats.size(); ++i) ASSERT_EQ(narrowed[i].bits(), Half(floats[i]).bits()) << floats[i];
}

// Float16 keeps 10 of a float's 23 fraction bits, so neighbours lie 2^13 apart in float bits and
// their tie halfway, at 2^12.
TEST(FloatConvert, Float16) { expect_bulk_conversion_is_elementwise<Float16>(1 << 12); }
// BFloat16 keeps 7 fraction bits and drops 16, which puts the tie at 2^15.
TEST(FloatConvert, BFloat16) { expect_bulk_conversion_is_elementwise<BFloat16>(1 << 15); }

}  // namespace
}  // namespace kivra

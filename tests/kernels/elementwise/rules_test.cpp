// The vector rules against their integer steps, written out in 64-bit scalars, for arbitrary codes and constants. This
// is what holds every instruction set to the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/elementwise/dequantize.h"
#include "kernels/elementwise/product.h"
#include "kernels/elementwise/quantize.h"
#include "kernels/elementwise/quotient.h"
#include "kernels/elementwise/rescale.h"
#include "kernels/elementwise/sum.h"

namespace kivra {
namespace {

constexpr int kTrials = 400;
constexpr size_t kCount = 201;

template <typename T>
int64_t saturate(int64_t value) {
  return std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

int64_t round_shift(int64_t value, int shift) { return (value + (int64_t{1} << shift >> 1)) >> shift; }

// Saturates to a lane, adds, saturates again and shifts.
template <typename Lane>
int64_t finish(int64_t value, int64_t offset, int shift) {
  return round_shift(saturate<Lane>(saturate<Lane>(value) + offset), shift);
}

class Rules : public ::testing::Test {
 protected:
  int between(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }

  // Extremes and small numbers are frequent.
  template <typename T>
  T any() {
    if constexpr (std::integral<T>) {
      const int kind = between(0, 9);
      if (kind < 2) return kind == 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      return static_cast<T>(static_cast<T>(random_()) >> (kind < 6 ? 0 : between(0, 8 * sizeof(T) - 1)));
    } else {
      return T(std::ldexp(static_cast<float>(any<int32_t>()), -between(10, 26)));
    }
  }

  // Calls steps(rule, inputs...) for what each element should be, before it is saturated to the output.
  template <typename Out, typename... In>
  void compare(auto make_rule, auto steps) {
    for (int trial = 0; trial < kTrials; ++trial) {
      const auto rule = make_rule();
      const auto check = [&](const auto&... in) {
        std::vector<Out> out(kCount);
        rule(kCount, out.data(), in.data()...);
        for (index_ = 0; index_ < kCount; ++index_) {
          auto expected = steps(rule, in[index_]...);
          if constexpr (std::integral<Out>) expected = saturate<Out>(expected);
          ASSERT_EQ(+out[index_], expected) << "trial " << trial << ", element " << index_;
        }
      };
      ASSERT_NO_FATAL_FAILURE(std::apply(check, std::tuple{many<In>()...}));
    }
  }

  // Half of them with the product of the zeros, as a host writes it.
  template <typename Code>
  ProductZeros any_zeros() {
    const int32_t a_zero = any<Code>(), b_zero = any<Code>();
    return {a_zero, b_zero, between(0, 1) ? wrapping_mul(a_zero, b_zero) : any<int32_t>()};
  }

  size_t index_ = 0;

 private:
  template <typename T>
  std::vector<T> many() {
    std::vector<T> values(kCount);
    std::ranges::generate(values, [&] { return any<T>(); });
    return values;
  }

  std::mt19937 random_;
};

TEST_F(Rules, Sums) {
  const auto multiplier = [&] { return SplitMultiplier::of(any<int16_t>() >> 1); };
  compare<uint8_t, uint8_t, uint8_t>(
      [&] {
        return Sum8{multiplier(), multiplier(), any<int16_t>(), between(0, 7)};
      },
      [](Sum8 rule, int64_t a, int64_t b) {
        const auto high = static_cast<int16_t>(a * rule.a_multiplier.high + b * rule.b_multiplier.high);
        const int64_t low = a * rule.a_multiplier.low + b * rule.b_multiplier.low;
        return finish<int16_t>((high + low / 128) >> 1, rule.offset, rule.shift);
      });

  const auto mask = [&] { return static_cast<uint16_t>(-between(0, 1)); };
  const auto positive = [&] { return static_cast<uint16_t>(any<uint16_t>() >> 1); };
  compare<uint16_t, uint16_t, uint16_t>(
      [&] { return Sum16{positive(), positive(), any<int32_t>(), between(0, 15), mask(), mask(), mask() != 0}; },
      [](Sum16 rule, int64_t a, int64_t b) {
        const int64_t second = (b ^ rule.b_mask) * rule.b_multiplier * (rule.subtracts ? -1 : 1);
        return finish<int32_t>(((a ^ rule.a_mask) * rule.a_multiplier + second) >> 1, rule.offset, rule.shift);
      });

  compare<int16_t, int16_t, int16_t>(
      [&] {
        return SignedSum16{any<int16_t>(), any<int16_t>(), between(0, 20)};
      },
      [](SignedSum16 rule, int64_t a, int64_t b) {
        return saturate<int32_t>(a * rule.a_multiplier + b * rule.b_multiplier) >> rule.shift;
      });
}

TEST(SumConstants, FollowFromTheRatios) {
  const Sum8 bytes = Sum8::of({1, 3}, {1, 4}, 10).value();
  EXPECT_EQ(std::tuple(bytes.a_multiplier.high, bytes.a_multiplier.low, bytes.shift, bytes.offset),
            std::tuple(32, 0, 4, 48));
  EXPECT_EQ(Sum8::of({40, 0}, {-40, 0}, 0)->shift, 0);
  EXPECT_EQ(Sum8::of({0.2f, 0}, {0.2f, 0}, 0)->shift, 7);
  EXPECT_FALSE(Sum8::of({32, 0}, {31.99f, 0}, 0));

  const Sum16 words = Sum16::of({1, 3}, {1, 4}, 10, 1.00004f, true).value();
  EXPECT_EQ(std::tuple(words.b_multiplier, words.shift, words.offset), std::tuple(16384, 13, 11 << 13));
  EXPECT_EQ(Sum16::of({10000, 0}, {1, 0}, 0, 10000)->shift, 0);
}

// The product of the distances from the zeros, whole, and what the zero product adds beyond the zeros' own, modulo
// the lane.
template <typename Lane>
int64_t product_of(ProductZeros zeros, int64_t a, int64_t b) {
  const auto rest = static_cast<Lane>(zeros.product - int64_t{zeros.a_zero} * zeros.b_zero);
  return (a - zeros.a_zero) * (b - zeros.b_zero) + rest;
}

TEST_F(Rules, Products) {
  compare<uint8_t, uint8_t, uint8_t>(
      [&] {
        return Product8{any_zeros<uint8_t>(), any<int16_t>(), any<int16_t>(), between(0, 7)};
      },
      [](Product8 rule, int64_t a, int64_t b) {
        const int64_t scaled = product_of<int16_t>(rule.zeros, a, b) * rule.multiplier;
        return finish<int16_t>(rule.shift > 0 ? scaled >> 15 : round_shift(scaled, 15), rule.offset, rule.shift);
      });
  compare<uint16_t, uint8_t, uint8_t>(
      [&] {
        return WideningProduct8{any_zeros<uint8_t>(), any<uint16_t>(), any<int32_t>(), between(0, 15)};
      },
      [](WideningProduct8 rule, int64_t a, int64_t b) {
        const int64_t scaled = product_of<int16_t>(rule.zeros, a, b) * rule.multiplier;
        return round_shift((scaled + rule.offset) >> 1, rule.shift);
      });
  compare<uint16_t, uint16_t, uint16_t>(
      [&] {
        return Product16{any_zeros<uint16_t>(), any<int32_t>() >> between(0, 15), any<int32_t>() >> 12};
      },
      [](Product16 rule, int64_t a, int64_t b) {
        __extension__ using Wide = __int128;
        const Wide scaled = Wide{product_of<int32_t>(rule.zeros, a, b)} * rule.multiplier >> 31;
        return finish<int32_t>(static_cast<int64_t>(std::clamp<Wide>(scaled, INT64_MIN, INT64_MAX)), rule.offset, 3);
      });
}

TEST_F(Rules, Rescaling) {
  const auto any_byte_map = [&] {
    return RescaleToBytes{any<int16_t>(), any<int16_t>(), any<int16_t>(), any<int16_t>(), between(0, 20), 3, 250};
  };
  const auto to_byte = [](RescaleToBytes rule, int64_t code) {
    const int64_t spread = static_cast<int16_t>(rule.start + rule.gain * code);
    return std::clamp<int64_t>(finish<int16_t>(round_shift(spread * rule.multiplier, 15), rule.offset, rule.shift), 3,
                               250);
  };
  compare<uint8_t, uint8_t>(any_byte_map, to_byte);
  compare<uint8_t, uint16_t>(any_byte_map, to_byte);

  compare<uint16_t, uint8_t>(
      [&] { return RescaleBytesToWords{any<int8_t>(), any<uint16_t>(), any<int32_t>(), between(0, 31), 0, 65535}; },
      [](RescaleBytesToWords rule, int64_t code) {
        return round_shift((code * rule.gain * rule.multiplier + rule.offset) >> 1, rule.shift);
      });
  compare<uint16_t, uint16_t>(
      [&] { return RescaleWords{any<int32_t>() >> 12 * between(0, 1), any<int32_t>() >> 12, 0, 65535, true, false}; },
      [&](RescaleWords rule, int64_t code) {
        const int64_t scaled = (2 * (code - 32768) * rule.multiplier + (index_ % 2 ? 0 : 1 << 15)) >> 16;
        return finish<int32_t>(scaled, static_cast<int32_t>(int64_t{rule.multiplier} + rule.offset), 3);
      });
  compare<uint16_t, uint16_t>(
      [&] {
        return RequantizeWords{{any<int16_t>(), uint8_t(between(0, 15)), uint8_t(between(0, 6))},
                               {any<uint16_t>(), any<uint16_t>()}};
      },
      [](RequantizeWords rule, int64_t code) {
        const auto [mantissa, right, left] = rule.scale;
        return finish<int32_t>(round_shift(((code - rule.zeros.in) << left) * mantissa, 15), rule.zeros.out << right,
                               right);
      });
}

TEST_F(Rules, MinMaxOfWords) {
  const auto side = [&] { return MinMax16::Side{any<int16_t>(), any<int32_t>() >> 12, between(0, 1 << 19)}; };
  compare<uint16_t, uint16_t, uint16_t>(
      [&] {
        return MinMax16{side(), side(), any<int32_t>()};
      },
      [](MinMax16 rule, int64_t a, int64_t b) {
        a -= 32768;
        b -= 32768;
        const bool a_wins = saturate<int32_t>(rule.a_lead + a * rule.a_side.weight) > b * rule.b_side.weight;
        const MinMax16::Side winner = a_wins ? rule.a_side : rule.b_side;
        return finish<int32_t>((a_wins ? a : b) * winner.multiplier >> 15, winner.offset, 3);
      });
}

TEST_F(Rules, Quantizing) {
  compare<uint8_t, float>(
      [&] {
        return Quantize8{any<float>() / 1024, any<uint8_t>()};
      },
      [](Quantize8 rule, float value) {
        const double steps = std::clamp<float>(Float16(value * rule.inverse_step), -32768, 32767);
        return static_cast<int64_t>(std::floor(std::nearbyint(steps * 64) / 64 + 0.5)) + rule.zero;
      });
  compare<uint16_t, float>(
      [&] {
        return Quantize16{any<float>() / 1024, any<uint16_t>()};
      },
      [](Quantize16 rule, float value) {
        const float steps = value * rule.inverse_step;
        return static_cast<int64_t>(steps + std::copysign(0.5f, steps)) + rule.zero;
      });
}

// With a step of 1, a value is aligned to 2^15 of its units, multiplied by 2^22 / 2^31 into 64ths with rounding, and
// rounded again to a code: 100 + 127/256 is 6431.75 64ths, which round to 6432 and so to 101.
TEST(FixedPointQuantize16, RoundsTo64thsAndThenToCodes) {
  const std::vector<float> values = {100.49609375f, 100.48828125f, 2.75f, -3, 70000};
  std::vector<uint16_t> codes(values.size());
  FixedPointQuantize16(1, 10, false)(values.size(), codes.data(), values.data());
  EXPECT_EQ(codes, std::vector<uint16_t>({111, 110, 13, 7, 65535}));
}

// The sum of the product and the output zero saturates, also where the product alone leaves 32 bits, and a zero of
// the other sign brings a product just beyond them back inside.
TEST(DequantizeToInt32, SaturatesOnlyWhereTheSumWithTheOutputZeroLeaves32Bits) {
  const std::vector<uint16_t> codes = {65535, 0, 40};
  std::vector<int32_t> out(codes.size());
  for (const int32_t zero : {5, -5}) {
    DequantizeToInt32{1e9f, 30000, zero}(codes.size(), out.data(), codes.data());
    EXPECT_EQ(out, std::vector<int32_t>({INT32_MAX, INT32_MIN, INT32_MIN}));
  }
  const std::vector<uint16_t> near = {32769, 32767, 32768, 0};
  std::vector<int32_t> back(near.size());
  DequantizeToInt32{65536.0f, 0, -70000}(near.size(), back.data(), near.data());
  EXPECT_EQ(back, std::vector<int32_t>({2147479184, 2147348112, 2147413648, -70000}));
  DequantizeToInt32{-65536.0f, 0, 70000}(near.size(), back.data(), near.data());
  EXPECT_EQ(back, std::vector<int32_t>({-2147479184, -2147348112, INT32_MIN + 70000, 70000}));
}

// Builds the float from the integer product of the significand and the distance.
float product_with_ties_away(DequantizeTiesAway rule, int code) {
  if (code == rule.zero) return 0;
  const uint64_t significand = (std::bit_cast<uint32_t>(rule.step) & 0x7FFFFF) | 0x800000;
  const uint64_t product = significand * std::abs(code - rule.zero);
  const int dropped = std::bit_width(product) - 24;
  const float magnitude = std::ldexp(round_shift(product, dropped), dropped + std::ilogb(rule.step) - 23);
  return code < rule.zero ? -magnitude : magnitude;
}

TEST_F(Rules, Dequantizing) {
  const auto step = [&] { return std::bit_cast<float>(between(1 << 23, 246 << 23)); };
  compare<float, uint8_t>([&] { return DequantizeTiesAway{step(), any<uint8_t>()}; }, product_with_ties_away);
  compare<float, uint16_t>([&] { return DequantizeTiesAway{step(), any<uint16_t>()}; }, product_with_ties_away);
}

// The code that a quotient of codes stands for, before its output's range, and the codes that the reciprocal's 2^-10
// lets it move: a zero divisor gives the highest code, or the lowest for a negative dividend.
struct QuotientCodes {
  double code, slack;
};

template <typename Code>
QuotientCodes quotient_codes(double scale, int a, int b, int zero, bool floored) {
  constexpr double kTop = std::numeric_limits<Code>::max();
  if (b == 0) return {a < 0 ? 0 : kTop, 0};
  const double quotient = scale * a / b, slack = 0x1p-10 * std::abs(quotient);
  if (!floored) return {zero + quotient, 1 + slack};
  const double low = std::floor(quotient - slack), high = std::floor(quotient + slack);
  return {zero + (low + high) / 2, 1 + (high - low) / 2};
}

// Every 8-bit dividend against every divisor, and a spread of 16-bit ones, at a scale of each exponent that its 15
// bits take from 2^-40 to 2^40, at the least factor of the exponent, where the rounding carries into it, and inside
// it: each a shift of a code that passes the lane's headroom at one end or the other. A dividend at its zero stays
// the output's zero at every scale, whatever shift its lane then takes.
template <typename Code>
void check_quotients_over_every_exponent(bool floored) {
  constexpr int kZero = std::numeric_limits<Code>::max() / 2;
  constexpr int kTop = std::numeric_limits<Code>::max();
  const int stride = sizeof(Code) == 1 ? 1 : 257;
  for (int exponent = -40; exponent <= 40; ++exponent) {
    for (const float scale : {Q15Factor::least_with_exponent(exponent), std::ldexp(0.7f, exponent)}) {
      const QuotientZeros zeros{kZero, kZero};
      const Q15Factor factor = Q15Factor::of(scale);
      for (int b = 0; b <= kTop; b += stride) {
        for (int a = 0; a <= kTop; a += stride) {
          const Code dividend = static_cast<Code>(a), divisor = static_cast<Code>(b);
          Code out;
          if (floored) {
            FlooredQuotient{zeros, kZero, factor, Q15Factor::of(1)}(1, &out, &dividend, &divisor);
          } else {
            Quotient{zeros, kZero, factor}(1, &out, &dividend, &divisor);
          }
          const QuotientCodes allowed = quotient_codes<Code>(scale, a - kZero, b - kZero, kZero, floored);
          const double low = std::clamp(allowed.code - allowed.slack, 0.0, double{kTop});
          const double high = std::clamp(allowed.code + allowed.slack, 0.0, double{kTop});
          ASSERT_TRUE(out >= low && out <= high) << (floored ? "floored " : "") << a << " / " << b << " at " << scale
                                                 << ": " << int{out} << " for " << allowed.code;
          if (a == kZero && b != kZero) {
            ASSERT_EQ(out, kZero) << b << " at " << scale;
          }
        }
      }
    }
  }
}

TEST(Quotient, EveryScaleOfItsFactorGivesTheQuotient) {
  for (const bool floored : {false, true}) {
    check_quotients_over_every_exponent<uint8_t>(floored);
    check_quotients_over_every_exponent<uint16_t>(floored);
  }
}

// A floor is only certain where the quotient is further from a whole number than the reciprocal's error.
template <typename Code>
void check_floors(float scale) {
  constexpr int kZero = std::numeric_limits<Code>::max() / 2;
  const FlooredQuotient rule{{kZero, kZero}, kZero, Q15Factor::of(scale), Q15Factor::of(2)};
  for (int a = -kZero; a <= kZero; a += 1 + kZero / 150) {
    for (int b = -kZero; b <= kZero; b += 1 + kZero / 200) {
      const double quotient = double{scale} * a / b;
      if (b == 0 || std::abs(quotient - std::round(quotient)) < std::abs(quotient) / 700) continue;
      const Code dividend = kZero + a, divisor = kZero + b;
      Code out;
      rule(1, &out, &dividend, &divisor);
      ASSERT_EQ(out, saturate<Code>(kZero + 2 * std::floor(quotient))) << a << " / " << b;
    }
  }
}

TEST(FlooredQuotient, IsTheFloorAwayFromWholeNumbers) {
  for (const float scale : {0.37f, 1.0f, 9.3f}) {
    check_floors<uint8_t>(scale);
    check_floors<uint16_t>(scale);
  }
}

}  // namespace
}  // namespace kivra

/*
 * Holds the vector forms of the float approximations to the bits of their scalar forms, and the
 * scalar forms to double-precision results or values worked by hand. Together the two kinds of
 * check bound the vector error as well, so a change to one form has to be made to the other. The
 * one-argument functions go through a shared helper that filters a common pool of inputs and
 * compares lane by lane, while the sums, variances and Welford states build their own inputs.
 * Seeds are fixed, so a failure repeats from run to run.
 */
#include "kernels/float_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace kivra {
namespace {

// Comparing bits tells 0.0f from -0.0f, which == would not. Two NaNs count as the same whatever
// their sign and payload, so the forms may differ there.
bool same_float(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Floats of every magnitude and class, the special ones included.
std::vector<float> all_kinds_of_floats(uint32_t seed) {
  // The hexadecimal values are the smallest subnormal, the smallest normal and the largest finite
  // float.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0x1p-149f, 0x1p-126f, 0x1.FFFFFEp127f, INFINITY, -INFINITY};
  std::mt19937 random(seed);
  // Random bit patterns spread evenly over the exponents, so about one in 256 is a NaN or an
  // infinity and half are negative.
  for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
  // Random patterns seldom fall in the range of everyday arguments, so these add multiples of
  // 1/4096 below 1, scaled by 2^-20 to 2^19, zero among them.
  for (int i = 0; i < 50000; ++i) values.push_back(std::ldexp(static_cast<float>(random() % 4096) / 4096, i % 40 - 20));
  return values;
}

// The vector form against the scalar form, lane by lane, for every input that `keep` admits.
template <typename Scalar, typename Vector>
void expect_same_as_scalar(const char* name, Scalar scalar, Vector vector, bool (*keep)(float) = nullptr) {
  std::vector<float> inputs;
  for (const float value : all_kinds_of_floats(7)) {
    if (!keep || keep(value)) inputs.push_back(value);
  }
  // LoadU reads kLanes floats at a time, so the list is filled up to a whole number of vectors;
  // otherwise the last load would run past its end.
  constexpr size_t kLanes = simd::kLanes<float>;
  while (inputs.size() % kLanes) inputs.push_back(1.0f);
  float results[kLanes];
  for (size_t start = 0; start < inputs.size(); start += kLanes) {
    simd::StoreU(vector(simd::LoadU(simd::Tag<float>(), &inputs[start])), simd::Tag<float>(), results);
    for (size_t i = 0; i < kLanes; ++i) {
      const float x = inputs[start + i];
      // A failed ASSERT returns from this helper only, so the test that called it still goes on to
      // the next function.
      ASSERT_TRUE(same_float(results[i], scalar(x)))
          << name << " of " << std::hexfloat << x << ": " << results[i] << " against " << scalar(x);
    }
  }
}

bool is_not_nan(float x) { return !std::isnan(x); }
// Comparisons with a NaN are false, so this rejects NaN as well as zero, subnormals, negatives and
// infinity.
bool is_positive_normal(float x) { return x >= 0x1p-126f && x <= 0x1.FFFFFEp127f; }
// Admits zero, the subnormals and also all negative values down to -infinity, but no NaN.
bool is_small(float x) { return x < 0x1p-126f; }
bool is_positive_normal_or_nan(float x) { return is_positive_normal(x) || std::isnan(x); }

TEST(FloatMath, VectorFormsGiveTheScalarBits) {
  expect_same_as_scalar(
      "inverse_sqrt<2>", [](float x) { return inverse_sqrt<2>(x); }, [](auto x) { return inverse_sqrt<2>(x); },
      is_not_nan);
  expect_same_as_scalar(
      "guarded_inverse_sqrt<3>", [](float x) { return guarded_inverse_sqrt<3>(x); },
      [](auto x) { return guarded_inverse_sqrt<3>(x); }, is_not_nan);
  expect_same_as_scalar(
      "scale_up_small", [](float x) { return scale_up_small(x); }, [](auto x) { return simd::scale_up_small(x); },
      is_small);
  // No filter is passed here or for the next instantiation, so NaNs and infinities have to agree
  // between the forms too.
  expect_same_as_scalar(
      "exp_from_bits", [](float x) { return exp_from_bits(x); }, [](auto x) { return simd::exp_from_bits(x); });
  expect_same_as_scalar(
      "exp_from_bits<-6>", [](float x) { return exp_from_bits<-6>(x); },
      [](auto x) { return simd::exp_from_bits<-6>(x); });
  expect_same_as_scalar(
      "log_polynomial", [](float x) { return log_polynomial(x); }, [](auto x) { return simd::log_polynomial(x); },
      is_positive_normal_or_nan);
}

TEST(FloatMath, TheVectorBendGivesTheScalarBitsForEveryFraction) {
  // The bend depends on the 16 bits of the fraction that follow its top 7, besides the word it adds to.
  constexpr size_t kLanes = simd::kLanes<int32_t>;
  int32_t lines[kLanes];
  float bent[kLanes];
  for (const int32_t exponent : {100, 127, 200}) {
    for (const int32_t low_bits : {0, 0x7F}) {
      for (int32_t fraction = 0; fraction < 0x10000; fraction += kLanes) {
        // The counter fills bits 7 to 22 of the word and low_bits the seven below, once all zeros
        // and once all ones. With exponent 127, fraction 0x8000 and low_bits 0 the word is
        // 0x3FC00000, the bits of 1.5f.
        for (size_t i = 0; i < kLanes; ++i)
          lines[i] = exponent << 23 | (fraction + static_cast<int32_t>(i)) << 7 | low_bits;
        simd::StoreU(simd::bend_power_of_two(simd::LoadU(simd::Tag<int32_t>(), lines)), simd::Tag<float>(), bent);
        for (size_t i = 0; i < kLanes; ++i) {
          ASSERT_TRUE(same_float(bent[i], bend_power_of_two(lines[i]))) << std::hex << lines[i];
        }
      }
    }
  }
}

TEST(FloatMath, InverseSquareRootsConvergeAndSmallValuesAreScaledUp) {
  for (const float x : {1.0f, 2.0f, 1e-30f, 3e30f, 0.37f, 123456.0f}) {
    // The bounds apply to the ratio to the exact root, so 1e-30 and 3e30 are held to the same
    // relative error.
    const double exact = 1 / std::sqrt(double{x});
    EXPECT_NEAR(inverse_sqrt<1>(x) / exact, 1, 2e-3) << x;
    EXPECT_NEAR(inverse_sqrt<2>(x) / exact, 1, 1e-5) << x;
    EXPECT_NEAR(inverse_sqrt<3>(x) / exact, 1, 5e-7) << x;
    // Refining the result of inverse_sqrt<2> once has to reach the bound set for inverse_sqrt<3>.
    // The second argument is half of x, not x.
    EXPECT_NEAR(refine_inverse_sqrt_by_square(inverse_sqrt<2>(x), x / 2) / exact, 1, 5e-7) << x;
    // For normal inputs the guard must change nothing, so the comparison is exact.
    EXPECT_EQ(guarded_inverse_sqrt<3>(x), inverse_sqrt<3>(x));
  }
  // Below the smallest normal float the bits are scaled by exactly 2^24, zero included.
  for (uint32_t bits = 0; bits < 0x800000; bits += 997) {
    const float x = std::bit_cast<float>(bits);
    // Zero is the exception to the pure scaling: it must come out as 2^-126, which leaves a finite
    // root to take. Both sides are exact in double, hence the equality.
    ASSERT_EQ(double{scale_up_small(x)}, bits == 0 ? 0x1p-126 : std::ldexp(double{x}, 24)) << bits;
  }
  // The root of the 2^-126 that stands in for zero is 2^63 inverted, and undoing the 2^24 scale
  // multiplies by its root, 2^12, which gives 2^75 instead of infinity.
  EXPECT_NEAR(guarded_inverse_sqrt<3>(0.0f) / 0x1p75, 1, 1e-6);
  for (const float tiny : {0x1p-149f, 0x1.8p-140f, 0x1.FFFFFCp-127f}) {
    EXPECT_NEAR(guarded_inverse_sqrt<3>(tiny) * std::sqrt(double{tiny}), 1, 5e-7) << tiny;
  }
}

TEST(FloatMath, ExponentialFromBitsMatchesItsWorkedValues) {
  // The approximation does not return 1 at zero: this pattern is 626 steps of 2^-24 below it,
  // about 0.99996.
  EXPECT_EQ(std::bit_cast<uint32_t>(exp_from_bits(0.0f)), 0x3F7FFD8Eu);
  // The float16 ops round these: to the float16 of the values that their steps are known to give.
  for (const auto& [v, expected] : {std::pair(1.0f, 2.7179713f), {-1.0f, 0.36784238f}, {10.0f, 22024.02f}}) {
    EXPECT_EQ(Float16(exp_from_bits(v)).bits(), Float16(expected).bits()) << v;
    EXPECT_NEAR(exp_from_bits(v) / expected, 1, 5e-5) << v;
  }
  // Adding 0.001f repeatedly drifts, but that does no harm because the same v goes to both sides.
  for (float v = -16; v <= 11; v += 0.001f) {
    ASSERT_NEAR(exp_from_bits(v) / std::exp(double{v}), 1, 1.4e-4) << v;
  }
  // The straight line between powers of two, bent, is 2^x at the powers themselves within the same error.
  for (int power = -20; power <= 20; ++power) {
    // 127 + power in the exponent field with an empty fraction is the bit pattern of 2^power.
    EXPECT_NEAR(bend_power_of_two((127 + power) << 23) / std::ldexp(1.0, power), 1, 1.4e-4) << power;
  }
}

// The bits of a NaN or an infinity are no number: the exponential gives NaN for a NaN of either sign and any payload,
// +infinity for +infinity and 0 for -infinity, and the logarithm NaN for a NaN, in both forms.
TEST(FloatMath, ExponentialAndLogarithmPassNaNAndTakeInfinitiesAsIeeeDoes) {
  // Two quiet NaNs, one of each sign, then two signaling ones with the smallest and the largest
  // payload.
  for (const uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu}) {
    const float x = std::bit_cast<float>(nan);
    EXPECT_TRUE(std::isnan(exp_from_bits(x))) << std::hex << nan;
    EXPECT_TRUE(std::isnan(exp_from_bits<-6>(x))) << std::hex << nan;
    EXPECT_TRUE(std::isnan(log_polynomial(x))) << std::hex << nan;
  }
  EXPECT_EQ(exp_from_bits(INFINITY), INFINITY);
  EXPECT_EQ(exp_from_bits<-6>(INFINITY), INFINITY);
  // Compared as bits because -0.0f would pass a float comparison with zero.
  EXPECT_EQ(std::bit_cast<uint32_t>(exp_from_bits(-INFINITY)), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(exp_from_bits<-6>(-INFINITY)), 0u);
}

TEST(FloatMath, LogarithmPolynomialStaysWithinItsError) {
  std::mt19937 random(11);
  // Drawing the exponent evenly covers all magnitudes alike, and these limits keep x a normal
  // float.
  std::uniform_real_distribution<double> exponent(-125, 127);
  for (int i = 0; i < 100000; ++i) {
    const auto x = static_cast<float>(std::exp2(exponent(random)));
    // The bound is absolute, since the logarithm passes through zero at 1, where a relative error
    // would mean little.
    ASSERT_NEAR(log_polynomial(x), std::log(double{x}), 1e-4) << x;
  }
  EXPECT_NEAR(log_polynomial(1.0f), 0, 1e-7);
}

TEST(FloatMath, SixtyFourBitSumsKeepTheirLeadingBitsRoundedHalfUp) {
  // Floats just above 2^24 are 2 apart, so 0x1000001 lies midway between 16777216 and 16777218. At
  // 2^63 they are 2^40 apart, which makes 2^39 the tie and one less round down. The largest input
  // carries into the next power of two.
  const std::pair<uint64_t, float> cases[] = {
      {0, 0.0f},
      {1, 1.0f},
      {0x1000001, 16777218.0f},  // a tie rounds up, where a conversion to nearest even would not
      {0x1000003, 16777220.0f},
      {0xFFFFFF, 16777215.0f},
      {uint64_t{1} << 63, 0x1p63f},
      {(uint64_t{1} << 63) + (uint64_t{1} << 39), 0x1.000002p63f},
      {(uint64_t{1} << 63) + (uint64_t{1} << 39) - 1, 0x1p63f},
      {~uint64_t{0}, 0x1p64f},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(u64_to_float(value), expected) << value;

  std::mt19937_64 random(5);
  constexpr size_t kLanes = simd::kLanes<uint32_t>;
  for (int round = 0; round < 20000; ++round) {
    uint32_t low[kLanes], high[kLanes];
    uint64_t values[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      // The random shift gives values of all bit lengths; without it nearly all would need the
      // high word.
      values[i] = random() >> (random() % 64);
      low[i] = static_cast<uint32_t>(values[i]);
      high[i] = static_cast<uint32_t>(values[i] >> 32);
    }
    const simd::Tag<uint32_t> words;
    float converted[kLanes], scaled[kLanes];
    const PieceWeights weights = piece_weights(1.0f / 9801);
    simd::StoreU(simd::u64_to_float(simd::LoadU(words, low), simd::LoadU(words, high)), simd::Tag<float>(), converted);
    simd::StoreU(simd::from_pieces(simd::LoadU(words, low), simd::LoadU(words, high), weights), simd::Tag<float>(),
                 scaled);
    for (size_t i = 0; i < kLanes; ++i) {
      ASSERT_EQ(converted[i], u64_to_float(values[i])) << values[i];
      ASSERT_EQ(scaled[i], from_pieces(values[i], weights)) << values[i];
      // Zero has been compared with the scalar form already, and the ratios below would be 0/0.
      if (values[i] == 0) continue;
      // Half a step is at most 2^-24 of the value, so this admits a single rounding; the scaled
      // result below gets more room.
      ASSERT_NEAR(converted[i] / static_cast<double>(values[i]), 1, 0x1p-24) << values[i];
      ASSERT_NEAR(scaled[i] / (static_cast<double>(values[i]) / 9801), 1, 1e-6) << values[i];
    }
  }
}

TEST(FloatMath, ExactVarianceOfCodesEqualsTheSumOfPairwiseSquares) {
  std::mt19937 random(3);
  for (const uint32_t count : {1u, 2u, 300u}) {
    for (const uint32_t largest : {255u, 65535u}) {
      std::vector<uint32_t> codes(count);
      uint32_t sum = 0;
      uint64_t sum_of_squares = 0;
      for (uint32_t& code : codes) {
        code = random() % (largest + 1);
        sum += code;
        sum_of_squares += uint64_t{code} * code;
      }
      // n^2 times the variance is the sum over pairs of their squared difference.
      uint64_t pairs = 0;
      for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
          // Widening first lets the difference go negative; in uint32_t, 1 - 4 would wrap to
          // 4294967293.
          const int64_t difference = int64_t{codes[i]} - codes[j];
          pairs += difference * difference;
        }
      }
      // The numerator is n times the sum of squares minus the square of the sum. For codes 1 and 4
      // that is 2 * 17 - 25 = 9, the square of their difference; a single code gives 0.
      EXPECT_EQ(exact_variance_numerator(count, sum, sum_of_squares), pairs) << count << ' ' << largest;
    }
  }
  // The vector form, for sums of up to 65535 codes of 16 bits, lane by lane.
  constexpr size_t kLanes = simd::kLanes<uint32_t>;
  std::mt19937_64 wide_random(4);
  for (int round = 0; round < 5000; ++round) {
    const auto count = static_cast<uint32_t>(wide_random() % 65536);
    uint32_t sums[kLanes], low[kLanes], high[kLanes];
    uint64_t squares[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      // The + 1 admits the largest sum and keeps the modulus above zero when count is 0. That
      // largest sum, 65535 * 65535, still fits 32 bits. Sums and squares are drawn independently,
      // so they need not belong to any real codes; only the agreement of the two forms is checked.
      sums[i] = static_cast<uint32_t>(wide_random() % (uint64_t{count} * 65535 + 1));
      squares[i] = wide_random() % (uint64_t{count} * 65535 * 65535 + 1);
      low[i] = static_cast<uint32_t>(squares[i]);
      high[i] = static_cast<uint32_t>(squares[i] >> 32);
    }
    const simd::Tag<uint32_t> words;
    const simd::WideWords numerator = simd::exact_variance_numerator(
        count, simd::LoadU(words, sums), {simd::LoadU(words, low), simd::LoadU(words, high)});
    // The results overwrite the input halves, so the check below takes its squares from the 64-bit
    // array.
    simd::StoreU(numerator.low, words, low);
    simd::StoreU(numerator.high, words, high);
    for (size_t i = 0; i < kLanes; ++i) {
      ASSERT_EQ(uint64_t{high[i]} << 32 | low[i], exact_variance_numerator(count, sums[i], squares[i])) << count;
    }
  }

  // At the largest count with every code at either end the numerator still fits.
  const uint32_t count = 65534;
  // Half the codes are 0 and half 65535, so the sum of squares is sum * 65535. Its product with
  // count is just under 2^63, and subtracting the squared sum leaves half of that.
  const uint64_t sum = uint64_t{count / 2} * 65535;
  EXPECT_EQ(exact_variance_numerator(count, static_cast<uint32_t>(sum), sum * 65535),
            uint64_t{count / 2} * (count / 2) * 65535 * 65535);
}

// Welford states of 32 lanes of 200 values each, built in pieces and merged, against a two-pass double formula.
TEST(FloatMath, WelfordStatesMergeToTheMeanAndVarianceOfAllValues) {
  constexpr size_t kLanes = simd::kLanes<float>;
  constexpr int kValues = 200;
  // The pieces must add up to kValues, and the first has a single value, so a state with no spread
  // gets merged too.
  constexpr int kPieces[] = {1, 37, 100, 62};
  std::mt19937 random(8);
  // A mean far above the spread is hard on floats: the plain squares would sum to about 2e8, where
  // floats are 16 apart, while the wanted sum of squared deviations is only about 1800.
  std::normal_distribution<float> normal(1000, 3);
  std::vector<float> values(kValues * kLanes);
  for (float& value : values) value = normal(random);

  const simd::Tag<float> floats;
  Moments<simd::Vector<float>> merged{};
  std::vector<Moments<float>> scalar_merged(kLanes);
  int done = 0;
  for (const int piece : kPieces) {
    Moments<simd::Vector<float>> state{simd::Zero(floats), simd::Zero(floats)};
    std::vector<Moments<float>> scalar_states(kLanes, {0, 0});
    for (int k = 1; k <= piece; ++k) {
      const float* row = &values[(done + k - 1) * kLanes];
      // k counts the value being added, so it starts at 1 and the weight is its reciprocal.
      welford_add(state, simd::LoadU(floats, row), simd::splat<float>(1.0f / k));
      for (size_t i = 0; i < kLanes; ++i) welford_add(scalar_states[i], row[i], 1.0f / k);
    }
    // The weights need the count merged before this piece, so done may grow only at the end of the
    // loop.
    const MergeWeights weights = merge_weights(done, piece);
    // The first piece is taken over as it is, because merged holds no state yet.
    merged = done == 0 ? state
                       : welford_merge(merged, state, simd::splat<float>(weights.mean), simd::splat<float>(weights.m2));
    for (size_t i = 0; i < kLanes; ++i) {
      scalar_merged[i] =
          done == 0 ? scalar_states[i] : welford_merge(scalar_merged[i], scalar_states[i], weights.mean, weights.m2);
    }
    done += piece;
  }

  float means[kLanes], m2s[kLanes];
  simd::StoreU(merged.mean, floats, means);
  simd::StoreU(merged.m2, floats, m2s);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    double mean = 0, squares = 0;
    for (int k = 0; k < kValues; ++k) mean += values[k * kLanes + lane];
    mean /= kValues;
    for (int k = 0; k < kValues; ++k) squares += std::pow(values[k * kLanes + lane] - mean, 2);
    EXPECT_NEAR(means[lane], mean, mean * 1e-6);
    EXPECT_NEAR(m2s[lane] / squares, 1, 1e-3);
    // Vector and scalar took the same steps in the same order, so they must agree exactly, not
    // just within the bounds above.
    EXPECT_EQ(means[lane], scalar_merged[lane].mean);
    EXPECT_EQ(m2s[lane], scalar_merged[lane].m2);
  }

  Moments<float> divided{0, 0};
  // This variant takes the count itself, not its reciprocal; the running mean goes 1, 2.5, 4.67,
  // 7.5.
  for (int k = 1; k <= 4; ++k) welford_add_divided(divided, static_cast<float>(k * k), static_cast<float>(k));
  EXPECT_FLOAT_EQ(divided.mean, 7.5f);  // (1 + 4 + 9 + 16) / 4
  EXPECT_FLOAT_EQ(divided.m2, 129.0f);  // 6.5^2 + 3.5^2 + 1.5^2 + 8.5^2
}

}  // namespace
}  // namespace kivra

// The float primitives that float16 ops are built of, each alone over its domain against IEEE arithmetic in double:
// every float16 input where a primitive takes one, every pair of float16 significands at the edges of the exponent
// range where it takes two, and every class of special value (zeros, subnormals, 65504, infinities, quiet and
// signalling NaNs). A primitive that is correctly rounded is held to the double result rounded as it states; one
// that states an error bound (the exponential, the logarithms, the power's steps, the softplus' pieces) to that bound
// over its whole domain. The vector forms give the scalar bits lane by lane. The float16 functions on bit patterns
// (rounding, the fixed-point tanh and sigmoids, the reciprocal, the roots, the trigonometric functions and the other
// activations) are held to their scalar steps on every word through their ops, in tests/ops/float16.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/float16.h"
#include "kernels/float16_math.h"
#include "kernels/float_math.h"
#include "kernels/moment_words.h"

namespace kivra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// One float's unit in the last place at the magnitude of x, a normal float.
double unit_of(double x) { return std::ldexp(1.0, std::ilogb(x) - 23); }

// The widening of every float16 word.
std::vector<float> every_float16() {
  std::vector<float> all;
  for (uint32_t word = 0; word < 0x10000; ++word) all.push_back(Float16::from_bits(static_cast<uint16_t>(word)));
  return all;
}

// f applied to each float of `inputs` by the vector form, lane by lane, with the rest of the last vector 1.
template <typename Function>
std::vector<float> by_vectors(std::vector<float> inputs, Function f) {
  const size_t count = inputs.size();
  constexpr size_t kLanes = simd::kLanes<float>;
  inputs.resize((count + kLanes - 1) / kLanes * kLanes, 1.0f);
  std::vector<float> out(inputs.size());
  for (size_t i = 0; i < inputs.size(); i += kLanes) {
    simd::StoreU(f(simd::LoadU(simd::Tag<float>(), &inputs[i])), simd::Tag<float>(), &out[i]);
  }
  out.resize(count);
  return out;
}

template <typename Function>
std::vector<float> by_vectors(std::vector<float> a, std::vector<float> b, Function f) {
  const size_t count = a.size();
  constexpr size_t kLanes = simd::kLanes<float>;
  a.resize((count + kLanes - 1) / kLanes * kLanes, 1.0f);
  b.resize(a.size(), 1.0f);
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); i += kLanes) {
    const simd::Tag<float> d;
    simd::StoreU(f(simd::LoadU(d, &a[i]), simd::LoadU(d, &b[i])), d, &out[i]);
  }
  out.resize(count);
  return out;
}

// ---- The float32 quotient

// The float16 values 2^e (1 + s / 1024) for every significand s, or s 2^-24 for e = -15, the subnormals (and zero).
std::vector<float> binade(int e) {
  std::vector<float> values;
  for (int s = 0; s < 1024; ++s) values.push_back(e == -15 ? std::ldexp(s, -24) : std::ldexp(1024 + s, e - 10));
  return values;
}

// A value of every class of float16 beside ordinary ones, as floats: both zeros, the least and the largest
// subnormals, the least normal, 65504, the infinities, quiet NaNs of either sign, signalling ones (one of them the
// widening of a float16 one), and a few ordinary values.
constexpr float kSpecials[] = {0.0f,
                               -0.0f,
                               0x1p-24f,
                               -0x1p-24f,
                               0x1.FF8p-15f,
                               0x1p-14f,
                               65504.0f,
                               -65504.0f,
                               kInf,
                               -kInf,
                               std::bit_cast<float>(0x7FC00000u),
                               std::bit_cast<float>(0xFFD00000u),
                               std::bit_cast<float>(0x7F800001u),
                               std::bit_cast<float>(0x7F802000u),
                               1.0f,
                               -1.0f,
                               -2.0f,
                               0.5f};

// Each special value against every float16 word, on either side.
void add_special_pairs(std::vector<float>& a, std::vector<float>& b) {
  for (const float x : kSpecials) {
    for (const float y : every_float16()) {
      a.insert(a.end(), {x, y});
      b.insert(b.end(), {y, x});
    }
  }
}

// Where the quotient of a by b is a float it is that float; elsewhere it lies within the three units that the
// rounding of the Newton steps leaves. Quotients of float16 values are normal floats.
void expect_quotient(float a, float b, float q) {
  const double exact = double{a} / double{b};
  const auto nearest = static_cast<float>(exact);
  if (double{nearest} * double{b} == double{a}) {
    ASSERT_TRUE(same_bits(q, nearest)) << std::hexfloat << a << " / " << b << " gives " << q << ", not " << nearest;
  } else {
    ASSERT_LE(std::abs(double{q} - exact), 3 * unit_of(exact)) << std::hexfloat << a << " / " << b << " gives " << q;
  }
}

TEST(FloatEdges, QuotientsOfEveryPairOfSignificandsAtTheEdgesOfTheRangeAreExactWhereAFloatHoldsThem) {
  // Subnormals, the least and the greatest normal binades, and [1, 2).
  // A quotient's significand depends on those of its operands alone, so one pair of normal binades stands for all
  // the pairs whose exponents differ as theirs do.
  const std::pair<int, int> kExponents[] = {{0, 0}, {-14, 15}, {15, -14}, {-15, 15}, {15, -15}, {-15, -15}};
  for (const auto& [ea, eb] : kExponents) {
    std::vector<float> a, b;
    for (const float x : binade(ea)) {
      for (const float y : binade(eb)) {
        if (y == 0) continue;
        a.push_back(x);
        b.push_back(y);
      }
    }
    const std::vector<float> vector = by_vectors(a, b, [](auto x, auto y) { return simd::float32_quotient(x, y); });
    for (size_t i = 0; i < a.size(); ++i) {
      const float q = float32_quotient(a[i], b[i]);
      expect_quotient(a[i], b[i], q);
      ASSERT_TRUE(same_bits(vector[i], q)) << std::hexfloat << a[i] << " / " << b[i];
    }
  }
}

// 10000 / 10000 came to 0.99999988 and 2x / x to a unit below 2, which a floor turns into the integer below.
TEST(FloatEdges, WholeMultiplesOfEveryNormalFloat16GiveTheirMultiple) {
  std::vector<float> a, b, k;
  for (uint32_t word = 0x0400; word < 0x7C00; ++word) {
    const float y = Float16::from_bits(static_cast<uint16_t>(word));
    for (const float multiple : {1.0f, 2.0f, -3.0f, 7.0f, 0.5f}) {
      a.push_back(multiple * y);
      b.push_back(y);
      k.push_back(multiple);
    }
  }
  const std::vector<float> vector = by_vectors(a, b, [](auto x, auto y) { return simd::float32_quotient(x, y); });
  size_t wrong = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float q = float32_quotient(a[i], b[i]);
    if ((q != k[i] || vector[i] != k[i]) && wrong++ < 5) {
      ADD_FAILURE() << std::hexfloat << a[i] << " / " << b[i] << " gives " << q << " and " << vector[i];
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(float32_quotient(10000.0f, 10000.0f), 1.0f);
}

// Exact quotients of floats of every width of significand and all over the exponent range, subnormal results cut
// from exact ones included.
TEST(FloatEdges, ExactQuotientsOfWholeFloatsAreExact) {
  std::mt19937 random(11);
  std::vector<float> a, b, expected;
  for (int i = 0; i < 200000; ++i) {
    const int quotient_bits = 1 + static_cast<int>(random() % 23);
    const auto significand = [&](int bits) { return static_cast<double>(random() >> (32 - bits) | 1u << (bits - 1)); };
    const double q = std::ldexp(significand(quotient_bits), static_cast<int>(random() % 200) - 120);
    const double y = std::ldexp(significand(24 - quotient_bits), static_cast<int>(random() % 200) - 100);
    const double x = q * y;
    if (!(std::abs(x) <= 0x1.FFFFFEp127 && std::abs(x) >= 0x1p-126 && std::abs(q) <= 0x1.FFFFFEp127)) continue;
    const auto nearest = static_cast<float>(q);
    if (double{nearest} != q) continue;  // a subnormal quotient that a float does not hold
    const bool negative = random() % 2;
    a.push_back(static_cast<float>(negative ? -x : x));
    b.push_back(static_cast<float>(y));
    expected.push_back(negative ? -nearest : nearest);
  }
  ASSERT_GT(a.size(), 100000u);
  const std::vector<float> vector = by_vectors(a, b, [](auto x, auto y) { return simd::float32_quotient(x, y); });
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(same_bits(float32_quotient(a[i], b[i]), expected[i])) << std::hexfloat << a[i] << " / " << b[i];
    ASSERT_TRUE(same_bits(vector[i], expected[i])) << std::hexfloat << a[i] << " / " << b[i];
  }
}

// The special values of float16 against each other, and against every ordinary float16: what IEEE division gives.
TEST(FloatEdges, QuotientsOfSpecialValuesAreIeeeQuotients) {
  std::vector<float> a, b;
  add_special_pairs(a, b);
  const std::vector<float> vector = by_vectors(a, b, [](auto x, auto y) { return simd::float32_quotient(x, y); });
  for (size_t i = 0; i < a.size(); ++i) {
    const float q = float32_quotient(a[i], b[i]), ieee = a[i] / b[i];
    if (std::isnan(ieee)) {
      ASSERT_TRUE(std::isnan(q) && std::isnan(vector[i])) << std::hexfloat << a[i] << " / " << b[i];
      continue;
    }
    if (!std::isfinite(ieee) || ieee == 0) {
      ASSERT_TRUE(same_bits(q, ieee)) << std::hexfloat << a[i] << " / " << b[i] << " gives " << q;
    } else {
      expect_quotient(a[i], b[i], q);
    }
    ASSERT_TRUE(same_bits(vector[i], q)) << std::hexfloat << a[i] << " / " << b[i];
  }
}

// ---- Inverse square roots

// Every float16 value and the float classes around them: subnormal floats, the largest float, NaNs.
std::vector<float> root_inputs() {
  std::vector<float> all = every_float16();
  for (const uint32_t bits : {0x00000001u, 0x00000002u, 0x00012345u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x7F800001u,
                              0x7FC00000u, 0xFFC00001u, 0x80000001u, 0xFF7FFFFFu}) {
    all.push_back(std::bit_cast<float>(bits));
  }
  return all;
}

// 1 / sqrt(x) over every float: within `relative` of the double root where that is finite and not 0, +0 at +inf, a
// NaN for a NaN and for every negative x, and at zero the value that `at_zero` names.
template <typename Scalar>
void expect_inverse_root(const char* name, Scalar root, double relative, float at_zero) {
  for (const float x : root_inputs()) {
    const float y = root(x);
    if (std::isnan(x) || x < 0) {
      ASSERT_TRUE(std::isnan(y)) << name << " of " << std::hexfloat << x << " gives " << y;
    } else if (x == kInf) {
      ASSERT_TRUE(same_bits(y, 0.0f)) << name << " of +inf gives " << y;
    } else if (x == 0) {
      ASSERT_TRUE(same_bits(y, at_zero)) << name << " of " << x << " gives " << std::hexfloat << y;
    } else {
      ASSERT_NEAR(y * std::sqrt(double{x}), 1, relative) << name << " of " << std::hexfloat << x;
    }
  }
}

TEST(FloatEdges, InverseSquareRootsAreRightOverEveryFloatClass) {
  using float_steps::InverseSqrtSteps;
  expect_inverse_root(
      "inverse_sqrt<2>", [](float x) { return inverse_sqrt<2>(x); }, 1e-5, InverseSqrtSteps<2>{}(0.0f));
  expect_inverse_root(
      "inverse_sqrt<3>", [](float x) { return inverse_sqrt<3>(x); }, 5e-7, InverseSqrtSteps<3>{}(0.0f));
  // A zero scaled up as the subnormals are: about 2^75.
  expect_inverse_root(
      "guarded_inverse_sqrt<3>", [](float x) { return guarded_inverse_sqrt<3>(x); }, 5e-7,
      InverseSqrtSteps<3>{}(0x1p-126f) * 4096.0f);
  for (const auto& [name, policy] : {std::pair{"WelfordFinish", kWelfordFinish},
                                     {"LayerNormReduce", kLayerNormReduce},
                                     {"OneShotMoments", kOneShotMoments},
                                     {"GroupCollectCompat", kGroupCollectCompat}}) {
    const float at_zero = policy.guard == RsqrtPolicy::Guard::kScaleSmall
                              ? moment_steps::estimate_and_refine(0x1p-126f, policy) * 4096.0f
                              : moment_steps::estimate_and_refine(0.0f, policy);
    expect_inverse_root(
        name, [&](float x) { return reciprocal_std(x, policy); }, policy.steps == 2 ? 1e-5 : 5e-7, at_zero);
  }
  // The vector forms, NaNs and infinities included.
  const std::vector<float> inputs = root_inputs();
  const std::vector<float> plain = by_vectors(inputs, [](auto x) { return inverse_sqrt<2>(x); });
  const std::vector<float> guarded = by_vectors(inputs, [](auto x) { return guarded_inverse_sqrt<3>(x); });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const float x = inputs[i];
    ASSERT_TRUE(same_bits(plain[i], inverse_sqrt<2>(x))) << std::hexfloat << x << " gives " << plain[i];
    ASSERT_TRUE(same_bits(guarded[i], guarded_inverse_sqrt<3>(x))) << std::hexfloat << x << " gives " << guarded[i];
  }
}

// ---- The exponential and the logarithms

// e^x by the bit pattern over every float16 x, against exp in double: within its stated error over [-16, 11], and
// the classes of its edges everywhere.
TEST(FloatEdges, TheExponentialFollowsEveryFloat16) {
  const std::vector<float> inputs = every_float16();
  const std::vector<float> vector = by_vectors(inputs, [](auto x) { return simd::exp_from_bits(x); });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const float x = inputs[i], y = exp_from_bits(x);
    ASSERT_TRUE(same_bits(vector[i], y) || (std::isnan(y) && std::isnan(vector[i]))) << std::hexfloat << x;
    if (std::isnan(x)) {
      ASSERT_TRUE(std::isnan(y)) << x;
    } else if (x == kInf || x == -kInf) {
      ASSERT_EQ(y, x > 0 ? kInf : 0.0f);
    } else if (x >= -16 && x <= 11) {
      ASSERT_NEAR(y / std::exp(double{x}), 1, 1.4e-4) << std::hexfloat << x;
    } else {
      ASSERT_TRUE(y >= 0 && std::isfinite(y)) << std::hexfloat << x << " gives " << y;
    }
  }
}

// ln x of every float16 word against log in double: within 1e-3 of it (absolutely below 1, relatively above), -inf at
// the zeros, a NaN below them and for a NaN, +inf at +inf, and 1 to +0.
TEST(FloatEdges, TheLogarithmFollowsEveryFloat16) {
  const std::vector<float> inputs = every_float16();
  const std::vector<float> vector = by_vectors(inputs, [](auto x) { return simd::float16_log(x); });
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const float x = inputs[word], y = float16_log(static_cast<uint16_t>(word));
    ASSERT_TRUE(same_bits(vector[word], y) || (std::isnan(y) && std::isnan(vector[word]))) << std::hexfloat << x;
    if (std::isnan(x) || x < 0) {
      ASSERT_TRUE(std::isnan(y)) << std::hexfloat << x;
    } else if (x == 0 || x == kInf) {
      ASSERT_EQ(y, x == 0 ? -kInf : kInf);
    } else {
      const double exact = std::log(double{x});
      ASSERT_NEAR(y, exact, 1e-3 * std::max(1.0, std::abs(exact))) << std::hexfloat << x;
    }
  }
  EXPECT_TRUE(same_bits(float16_log(0x3C00), 0.0f));
}

// The polynomial logarithm, which the normalizations' powers take of sums of float16 values, over every positive
// finite float16 and the float classes around them: within its stated 1e-4 of ln x in double, a NaN for a NaN, the
// vector form the scalar bits.
TEST(FloatEdges, ThePolynomialLogarithmFollowsEveryPositiveFloat16) {
  std::vector<float> inputs;
  for (uint32_t word = 1; word < 0x10000; ++word) {
    const float x = Float16::from_bits(static_cast<uint16_t>(word));
    if (std::isnan(x) || (x > 0 && x < kInf)) inputs.push_back(x);
  }
  for (const uint32_t bits : {0x00800000u, 0x7F7FFFFFu, 0x3F7FFFFFu, 0x3F800001u})
    inputs.push_back(std::bit_cast<float>(bits));
  const std::vector<float> vector = by_vectors(inputs, [](auto x) { return simd::log_polynomial(x); });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const float x = inputs[i], y = log_polynomial(x);
    if (std::isnan(x)) {
      ASSERT_TRUE(std::isnan(y) && std::isnan(vector[i])) << std::hexfloat << x;
      continue;
    }
    ASSERT_TRUE(same_bits(vector[i], y)) << std::hexfloat << x;
    ASSERT_NEAR(y, std::log(double{x}), 1e-4) << std::hexfloat << x;
  }
}

// The softplus of every float16 by its three pieces, against ln(1 + e^(beta x)) / beta in double: above the
// threshold x itself; below beta x = -2 the exponential, within its stated 1.4e-4 of e^(beta x) / beta over its range
// and a small non-negative value beyond; and the quartic between, within 0.015 of the function (about 0.3 % at the top
// of its range, where the threshold of 5 takes over). NaN gives NaN, +inf +inf and -inf 0; the vector form gives the
// scalar bits.
TEST(FloatEdges, TheSoftplusFollowsItsPiecesOverEveryFloat16) {
  const std::vector<float> inputs = every_float16();
  for (const float beta : {1.0f, 2.0f}) {
    const SoftplusTerms terms = SoftplusTerms::of(beta, 20);
    const std::vector<float> vector = by_vectors(inputs, [&](auto x) { return simd::float16_softplus(x, terms); });
    for (size_t i = 0; i < inputs.size(); ++i) {
      const float x = inputs[i], y = float16_softplus(x, terms);
      ASSERT_TRUE(same_bits(vector[i], y) || (std::isnan(y) && std::isnan(vector[i]))) << std::hexfloat << x;
      const double z = double{x} * beta;
      if (std::isnan(x)) {
        ASSERT_TRUE(std::isnan(y));
      } else if (std::isinf(x)) {
        ASSERT_TRUE(same_bits(y, x > 0 ? kInf : 0.0f)) << x;
      } else if (z > terms.threshold) {
        ASSERT_EQ(y, x);
      } else if (z < -2) {
        const double exponential = std::exp(z) / beta;
        if (z >= -16) {
          ASSERT_NEAR(y, exponential, 1.4e-4 * exponential) << x;
        } else {
          ASSERT_TRUE(y >= 0 && y < 1e-6) << x << " gives " << y;
        }
      } else {
        ASSERT_NEAR(y, std::log1p(std::exp(z)) / beta, 0.015) << x;
      }
    }
  }
}

// ---- The narrowing to float16

// Every float16 value narrows back to its own word from the widening, scalar and vector alike, and every NaN, of
// either sign and any payload, quiet or signalling, to the one quiet NaN.
TEST(FloatEdges, EveryFloat16RoundTripsAndEveryNaNNarrowsToOneWord) {
  std::vector<float> inputs = every_float16();
  for (const uint32_t nan : {0x7F800001u, 0x7FBFFFFFu, 0x7FC00000u, 0xFFC00000u, 0xFFFFFFFFu, 0x7FC01234u}) {
    inputs.push_back(std::bit_cast<float>(nan));
  }
  std::vector<float> words = by_vectors(inputs, [](auto x) {
    const auto narrowed = simd::PromoteTo(simd::Tag<int32_t>(), simd::narrow_to_float16(x));
    return simd::bit_cast<float>(narrowed);
  });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint16_t scalar = Float16(inputs[i]).bits();
    const auto vector = static_cast<uint16_t>(std::bit_cast<uint32_t>(words[i]));
    const uint16_t expected = std::isnan(inputs[i]) ? Float16::kCanonicalNanBits : static_cast<uint16_t>(i);
    ASSERT_EQ(scalar, expected) << std::hexfloat << inputs[i];
    ASSERT_EQ(vector, expected) << std::hexfloat << inputs[i];
  }
}

// ---- Widening and narrowing to float16, on any float

// The word that a float narrows to, in a float lane: for comparing vector results with scalar ones.
HWY_INLINE simd::Vector<float> narrowed_word(simd::Vector<float> x) {
  return simd::bit_cast<float>(simd::PromoteTo(simd::Tag<int32_t>(), simd::narrow_to_float16(x)));
}

uint16_t word_in(float lane) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(lane)); }

// The float16 word nearest x, ties to the even word, computed in double apart from the steps of the library: a
// magnitude of 65520 or more is an infinity, and every NaN the one quiet NaN.
uint16_t nearest_float16(double x) {
  if (std::isnan(x)) return Float16::kCanonicalNanBits;
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(x);
  if (a >= 65520) return sign | 0x7C00;
  const int exponent = a < 0x1p-14 ? -14 : std::ilogb(a);
  const double units = std::nearbyint(std::ldexp(a, 10 - exponent));  // ties to even in the default mode
  // A carry out of the significand lands in the exponent, as the words are ordered.
  const auto word = static_cast<uint32_t>(a < 0x1p-14 ? units : (exponent + 14) * 1024 + units);
  return static_cast<uint16_t>(sign | word);
}

// Narrowing rounds to nearest, ties to even, in the scalar and the vector form alike: at every float16 value, at the
// midpoint to the next one and the floats on either side of it, at the edges of the subnormals and past 65504, and at
// floats of every magnitude.
TEST(FloatEdges, NarrowingRoundsEveryFloatToTheNearestFloat16) {
  std::vector<float> inputs;
  for (uint32_t word = 0; word < 0x7C00; ++word) {
    const double value = Float16::from_bits(static_cast<uint16_t>(word));
    const double next = word == 0x7BFF ? 65536.0 : double{Float16::from_bits(static_cast<uint16_t>(word + 1))};
    const auto midpoint = static_cast<float>((value + next) / 2);
    for (const float x :
         {static_cast<float>(value), midpoint, std::nextafter(midpoint, 0.0f), std::nextafter(midpoint, kInf)}) {
      inputs.insert(inputs.end(), {x, -x});
    }
  }
  std::mt19937 random(126);
  for (int i = 0; i < 1 << 20; ++i) inputs.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
  for (const uint32_t bits : {0x00000001u, 0x007FFFFFu, 0x33000000u, 0x33000001u, 0x387FFFFFu, 0x477FEFFFu, 0x477FF000u,
                              0x7F7FFFFFu, 0x7F800000u, 0xFF800000u}) {
    inputs.push_back(std::bit_cast<float>(bits));
  }
  const std::vector<float> words = by_vectors(inputs, [](auto x) { return narrowed_word(x); });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint16_t expected = nearest_float16(inputs[i]);
    ASSERT_EQ(Float16(inputs[i]).bits(), expected) << std::hexfloat << inputs[i];
    ASSERT_EQ(word_in(words[i]), expected) << std::hexfloat << inputs[i];
  }
}

// Widening is exact: every word's float, NaNs with their sign and payload, in both forms.
TEST(FloatEdges, WideningGivesEveryWordsValueInBothForms) {
  std::vector<float> words;
  for (uint32_t word = 0; word < 0x10000; ++word) words.push_back(std::bit_cast<float>(word));
  const std::vector<float> widened = by_vectors(words, [](auto x) {
    return simd::widen_float16(simd::DemoteTo(simd::HalfWordTag(), simd::bit_cast<int32_t>(x)));
  });
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const auto half = Float16::from_bits(static_cast<uint16_t>(word));
    ASSERT_TRUE(same_bits(widened[word], float{half})) << std::hex << word;
    const uint32_t exponent = word >> 10 & 0x1F, fraction = word & 0x3FF;
    const double value = exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
    if (exponent != 0x1F) {
      ASSERT_EQ(double{float{half}}, word & 0x8000 ? -value : value) << std::hex << word;
    }
  }
}

// ---- Sums, differences and products of float16 values in float, narrowed once

// A float holds the exact sum, difference or product of two float16 values, or one close enough that its narrowing
// is the IEEE float16 result: so every float16 op that adds, subtracts or multiplies in float and narrows the result
// gives what IEEE arithmetic in float16 gives. Held over every pair of significands at the edges of the exponent
// range (the subnormals, the least and the greatest binade, and [1, 2)), against the exact result in double rounded
// to float16, for the scalar and the vector form, and over every special value against every float16.
TEST(FloatEdges, SumsDifferencesAndProductsNarrowToTheIeeeFloat16Result) {
  struct Operation {
    const char* name;
    float (*scalar)(float, float);
    simd::Vector<float> (*vector)(simd::Vector<float>, simd::Vector<float>);
    double (*exact)(double, double);
  };
  const Operation kOperations[] = {
      {"+", [](float x, float y) { return x + y; }, [](simd::Vector<float> x, simd::Vector<float> y) { return x + y; },
       [](double x, double y) { return x + y; }},
      {"-", [](float x, float y) { return x - y; }, [](simd::Vector<float> x, simd::Vector<float> y) { return x - y; },
       [](double x, double y) { return x - y; }},
      {"*", [](float x, float y) { return x * y; }, [](simd::Vector<float> x, simd::Vector<float> y) { return x * y; },
       [](double x, double y) { return x * y; }},
  };
  std::vector<float> a, b;
  const std::pair<int, int> kExponents[] = {{-15, -15}, {-15, -14}, {0, 0}, {15, 15}, {15, -15}, {-14, 15}, {0, -10}};
  for (const auto& [ea, eb] : kExponents) {
    for (const float x : binade(ea)) {
      for (const float y : binade(eb)) a.push_back(x), b.push_back(y), a.push_back(-x), b.push_back(y);
    }
  }
  add_special_pairs(a, b);
  for (const Operation& operation : kOperations) {
    const std::vector<float> vector =
        by_vectors(a, b, [&](auto x, auto y) { return narrowed_word(operation.vector(x, y)); });
    for (size_t i = 0; i < a.size(); ++i) {
      const uint16_t expected = nearest_float16(operation.exact(a[i], b[i]));
      const uint16_t scalar = Float16(operation.scalar(a[i], b[i])).bits();
      ASSERT_EQ(scalar, expected) << std::hexfloat << a[i] << " " << operation.name << " " << b[i];
      ASSERT_EQ(word_in(vector[i]), expected) << std::hexfloat << a[i] << " " << operation.name << " " << b[i];
    }
  }
}

// ---- Powers

// x^y by the fixed-point steps over every pair of significands of bases and exponents at the edges of the range
// (subnormal bases, [0.5, 2) and the greatest binade; exponents of either sign near 2^-14, in [1, 2) and in the
// greatest binade), against x^y in double rounded to float16: within the two units that the steps' roundings leave,
// counting the infinity as the word past 65504, so that a power far beyond the range is an infinity and one far below
// it +0; and the special values against every float16 as IEEE pow gives them, but that +0 to any power is +0.
TEST(FloatEdges, PowersOfEveryPairOfSignificandsAtTheEdgesOfTheRangeFollowTheExactPower) {
  // Words of one sign are ordered as their values, the infinity one past 65504.
  const auto expect_power = [](Float16 x, Float16 y) {
    const uint16_t got = float16_power(x, y).bits();
    if (x.bits() == 0) return got == 0;
    const uint16_t nearest = nearest_float16(std::pow(double{float{x}}, double{float{y}}));
    return (got & 0x7FFF) <= 0x7C00 && (got & 0x8000) == (nearest & 0x8000) && std::abs(int{got} - int{nearest}) <= 2;
  };

  size_t wrong = 0;
  for (const int eb : {-15, -1, 0, 15}) {
    for (const int ey : {-14, 0, 15}) {
      for (const float b : binade(eb)) {
        for (const float e : binade(ey)) {
          for (const float y : {e, -e}) {
            const Float16 x(b), power(y);
            if (!expect_power(x, power) && wrong++ < 5) {
              ADD_FAILURE() << std::hexfloat << b << " ^ " << y << " gives " << float{float16_power(x, power)};
            }
          }
        }
      }
    }
  }
  for (const float special : kSpecials) {
    for (uint32_t word = 0; word < 0x10000; ++word) {
      const Float16 other = Float16::from_bits(static_cast<uint16_t>(word)), s(special);
      for (const auto& [x, y] : {std::pair{s, other}, std::pair{other, s}}) {
        const bool finite_pair = std::isfinite(float{x}) && std::isfinite(float{y}) && float{x} > 0;
        if (finite_pair) {
          if (!expect_power(x, y) && wrong++ < 5) ADD_FAILURE() << float{x} << " ^ " << float{y};
          continue;
        }
        const double exact = std::pow(double{float{x}}, double{float{y}});
        const uint16_t got = float16_power(x, y).bits();
        const bool right = x.bits() == 0       ? got == 0
                           : std::isnan(exact) ? (got & 0x7FFF) > 0x7C00
                                               : got == nearest_float16(exact);
        if (!right && wrong++ < 5) {
          ADD_FAILURE() << std::hexfloat << float{x} << " ^ " << float{y} << " gives " << float{float16_power(x, y)};
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kivra

// The norm values of layer and RMS normalization from moments written by hand: the edges of their shifts and
// multipliers, and moments spread over several tensors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/extended_float.h"
#include "kernels/float_math.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

const OpOptions kListed{.variadic = true};

// Rows of 32 tokens, each row's words given for token 0 and repeated.
HostTensor moments_rows(const std::vector<uint32_t>& rows) {
  HostTensor t(TensorSpec{"fi", {1, 1, uint32_t(rows.size()), 32}});
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int w = 0; w < 32; ++w) t.set_code({0, 0, int(r), w}, static_cast<int32_t>(rows[r]));
  }
  return t;
}

uint32_t word(const HostTensor& t, int row, int w) {
  return static_cast<uint32_t>(static_cast<int64_t>(t.code({0, 0, row, w})));
}

HostTensor one(double v) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {v}); }

TEST(NormValues, EightBitShiftsAndMultipliers) {
  // A token without variance, with eps' = 1 and the gain that makes r exactly 1.0: e = 0 and m = 65535.
  const float y = kivra::inverse_sqrt<2>(1.0f);
  float gain = 1.0f / y;
  while (y * gain < 1.0f) gain = std::nextafter(gain, 2.0f);
  while (y * gain > 1.0f) gain = std::nextafter(gain, 0.0f);
  ASSERT_EQ(y * gain, 1.0f);
  const HostTensor constant = moments_rows({10 * 7, 10 * 49});
  const OpRun exact = run_op("layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                             {one(1.0), HostTensor::scalar(int32_t(10)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(gain), constant},
                             kListed);
  ASSERT_EQ(exact.status, 0);
  EXPECT_EQ(word(exact.output(), 2, 5), 0u);
  EXPECT_EQ(word(exact.output(), 1, 5), 65535u);
  EXPECT_EQ(word(exact.output(), 0, 5), (uint32_t{65536 - 448} << 16) | (65536 - 448));  // -64 * 7 in both halves
  // The mean goes in whole sixty-fourths, truncated: 2 over 3 channels is 42.67 of them.
  const OpRun third = run_op("layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                             {one(1.0), HostTensor::scalar(int32_t(3)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), moments_rows({2, 2})},
                             kListed);
  ASSERT_EQ(third.status, 0);
  EXPECT_EQ(word(third.output(), 0, 5), (uint32_t{65536 - 42} << 16) | (65536 - 42));
  // Splatted in the plain form: each token fills a vector of 32 words.
  const OpRun splat = run_op("layernorm_2d_quant_va_normvals.fixed@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 1024}}},
                             {one(1.0), HostTensor::scalar(int32_t(10)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(4.0f), constant},
                             kListed);
  ASSERT_EQ(splat.status, 0);
  for (int w = 0; w < 1024; ++w) ASSERT_EQ(word(splat.output(), 2, w), 2u);  // r near 4: 2^2 * m / 2^16
}

// The 8-bit form's multiplier and shift at every exponent of r: tokens without variance and eps' = 1, so that r is the
// gain within the 1e-5 of the two Newton steps, at gains that take r to both sides of every power of two from 2^-20 to
// the largest float, and to an infinity. m 2^(e - 16) stands for r truncated to 16 bits, its leading one kept, from
// r > 1 on, and to 2^-16 below; an infinite r keeps the largest multiplier.
TEST(NormValues, EightBitMultiplierAndShiftAtEveryExponent) {
  const float y = kivra::inverse_sqrt<2>(1.0f);
  std::vector<float> gains = {std::numeric_limits<float>::infinity()};
  for (int exponent = -20; exponent <= 127; ++exponent) {
    // The least gain that takes r to 2^exponent, and the float below it.
    float gain = std::ldexp(1.0f, exponent) / y;
    while (y * gain < std::ldexp(1.0f, exponent)) gain = std::nextafter(gain, INFINITY);
    while (y * std::nextafter(gain, 0.0f) >= std::ldexp(1.0f, exponent)) gain = std::nextafter(gain, 0.0f);
    gains.insert(gains.end(), {gain, std::nextafter(gain, 0.0f)});
  }
  for (const float gain : gains) {
    const OpRun run = run_op("layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                             {one(1.0), HostTensor::scalar(int32_t(10)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(gain), moments_rows({10 * 7, 10 * 49})},
                             kListed);
    ASSERT_EQ(run.status, 0);
    const uint32_t m = word(run.output(), 1, 0);
    const auto e = static_cast<int32_t>(word(run.output(), 2, 0));
    if (std::isinf(gain)) {
      EXPECT_EQ(m, 65535u);
      continue;
    }
    const double r = double{gain}, unit = std::ldexp(1.0, e - 16), taken = m * unit;
    EXPECT_LE(taken, r * (1 + 1e-5)) << gain;
    EXPECT_GT(taken, r * (1 - 1e-5) - unit) << gain;
    // A shift of 0 holds r up to 1 alone, and any other the multiplier's leading one.
    EXPECT_TRUE(e == 0 ? r * (1 - 1e-5) <= 1 : e > 0 && m >= 32768) << e << ", " << m << " for " << gain;
  }
}

TEST(NormValues, SixteenBitLimitsAndSeveralTensors) {
  // Two tensors whose sums saturate in 32 bits and whose squares carry; a gain that needs a shift above 15.
  const HostTensor part = moments_rows({3000000000u, 0xFFFFFFF0u, 1});
  const OpRun run =
      run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.ff*3.fi*2", {{"fi", {1, 1, 3, 32}}},
             {one(1e-3), HostTensor::scalar(int32_t(1)), one(1.0), one(1e-6), one(1.0), part, part}, kListed);
  ASSERT_EQ(run.status, 0);
  // The mean of 4294967295 codes over one channel is far past what row 0 holds.
  EXPECT_EQ(static_cast<int32_t>(word(run.output(), 0, 0)), -2147450880);
  // A token without variance gets no multiplier.
  const OpRun flat = run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                            {one(1e-3), HostTensor::scalar(int32_t(10)), HostTensor::scalar(1.0f),
                             HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), moments_rows({70, 490, 0})},
                            kListed);
  ASSERT_EQ(flat.status, 0);
  EXPECT_EQ(word(flat.output(), 1, 0), 0u);
  const HostTensor spread = moments_rows({1000, 600000, 0});
  const OpRun wide = run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                            {one(0), HostTensor::scalar(int32_t(2)), HostTensor::scalar(1.0f),
                             HostTensor::scalar(1e-8f), HostTensor::scalar(1.0f), spread},
                            kListed);
  ASSERT_EQ(wide.status, 0);
  // r = 1e8 / sqrt(50000) = 447213.6 needs 19 places: 55902 2^3 is r to the nearest unit of m.
  EXPECT_EQ(word(wide.output(), 2, 0), 19u);
  EXPECT_EQ(word(wide.output(), 1, 0), 55902u);
  EXPECT_EQ(static_cast<int32_t>(word(wide.output(), 0, 0)), -500 * 32768);
  // A variance of 1 and a gain of 1.5 + 3 / 2^17: r 2^15 is 49152.75, rounded to the nearest.
  const OpRun rounded =
      run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
             {one(0), HostTensor::scalar(int32_t(2)), HostTensor::scalar(1.0f), HostTensor::scalar(1.0f),
              HostTensor::scalar(1.5f + 3.0f / 131072), moments_rows({0, 2, 0})},
             kListed);
  ASSERT_EQ(rounded.status, 0);
  EXPECT_EQ(word(rounded.output(), 2, 0), 1u);
  EXPECT_EQ(word(rounded.output(), 1, 0), 49153u);
}

// The 16-bit form's multiplier and shift at every exponent of r, against r in double precision. One channel of no sum
// and squares 4^j gives a variance of exactly 4^j, and with eps' = 0 token j has r = y_j g, y_j the seed's three
// Newton steps, which halve with j as the variance quarters. Gains that take r_0 to both sides of 2^k, of the least r
// below 2^k whose rounding carries into it, and of a tie, for every 32nd k, then take the 32 tokens to both sides
// of those points at every exponent from the largest float to the least subnormal; the largest float and an infinity
// too. e is the shift that gives m its leading one, and -15 below 2^-16; m is r 2^(16 - e) to the nearest, halves up
// (within the float sum's own rounding), and 65535 where the rounding carries; an infinite r saturates every product
// but 0. The tokens past 32 have no variance: r = 0, the least shift and no multiplier.
TEST(NormValues, SixteenBitMultiplierAndShiftAtEveryExponent) {
  HostTensor moments({"fi", {1, 1, 3, 64}});
  for (int j = 0; j < 64; ++j) {
    const uint64_t squares = j < 32 ? uint64_t{1} << 2 * j : 0;
    moments.set_code({0, 0, 0, j}, 0);
    moments.set_code({0, 0, 1, j}, static_cast<int32_t>(static_cast<uint32_t>(squares)));
    moments.set_code({0, 0, 2, j}, static_cast<int32_t>(squares >> 32));
  }
  const auto y = [](int j) { return kivra::guarded_inverse_sqrt<3>(std::ldexp(1.0f, 2 * j)); };
  std::vector<float> gains = {std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()};
  for (int k = 127; k > -149; k -= 32) {
    for (const float target : {std::ldexp(1.0f, k), std::ldexp(1.0f + 0x1p-16f, k), std::ldexp(1.0f - 0x1p-17f, k)}) {
      // The least gain that takes r_0 to the target, and the gain below it.
      float gain = target / y(0);
      while (y(0) * gain < target) gain = std::nextafter(gain, INFINITY);
      while (y(0) * std::nextafter(gain, 0.0f) >= target) gain = std::nextafter(gain, 0.0f);
      gains.insert(gains.end(), {gain, std::nextafter(gain, 0.0f)});
    }
  }
  for (const float gain : gains) {
    const OpRun run = run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 64}}},
                             {one(0), HostTensor::scalar(int32_t(1)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(gain), moments},
                             kListed);
    ASSERT_EQ(run.status, 0);
    for (int t = 0; t < 64; ++t) {
      const uint32_t m = word(run.output(), 1, t);
      const auto e = static_cast<int32_t>(word(run.output(), 2, t));
      const float r = (t < 32 ? y(t) : 0.0f) * gain;
      SCOPED_TRACE(::testing::Message() << "r " << r << " (gain " << gain << ", token " << t << "): m " << m << ", e "
                                        << e);
      if (std::isnan(r)) {  // no variance and an infinite gain
        EXPECT_EQ(m, 0u);
        continue;
      }
      if (std::isinf(r)) {
        EXPECT_EQ(m, 65535u);
        EXPECT_GE(e, 46);  // 2^16 2^(e - 31) passes 2^31
        continue;
      }
      int exponent = 0;
      std::frexp(r, &exponent);  // r in [2^(exponent - 1), 2^exponent)
      ASSERT_EQ(e, r == 0 ? -15 : std::max(exponent, -15));
      const double scaled = std::ldexp(double{r}, 16 - e);
      if (scaled >= 65535.5) {
        EXPECT_EQ(m, 65535u);
      } else if (scaled - std::floor(scaled) == 0.5) {
        EXPECT_EQ(m, scaled + 0.5);
      } else {
        EXPECT_LE(std::abs(m - scaled), 0.5 + 0x1p-24);
      }
    }
  }
}

// The 16-bit form's negated mean in 15 fractional bits, formed in single precision: within two units of the float's
// last place of S / N, exact where that quotient is exact, and from double precision past 65535 channels.
TEST(NormValues, SixteenBitMeanWithinSinglePrecision) {
  const struct {
    uint32_t count, sum;
  } cases[] = {{3, 5},
               {40, 40 * 21845 + 17},
               {40, 589825},
               {100, 378939},
               {64, 64 * 21845 + 1},
               {65535, 29491192},
               {70000, 70000u * 30000 + 7},
               {65536, 65536u * 65535}};
  for (const auto& c : cases) {
    const OpRun run = run_op("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", {{"fi", {1, 1, 3, 32}}},
                             {one(0), HostTensor::scalar(int32_t(c.count)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), moments_rows({c.sum, 0, 0})},
                             kListed);
    ASSERT_EQ(run.status, 0);
    const double mean = static_cast<double>(c.sum) / c.count;
    int exponent = 0;
    std::frexp(mean, &exponent);
    const double places = c.count > 65535 ? 0.5 : 2;  // of the float's last place
    const auto word0 = static_cast<int32_t>(word(run.output(), 0, 0));
    EXPECT_NEAR(word0, -32768 * mean, 32768 * std::ldexp(places, exponent - 24) + 1)
        << c.count << " channels, sum " << c.sum;
    if ((c.count & (c.count - 1)) == 0) {
      EXPECT_EQ(word0, -32768 * mean) << c.count << " channels, sum " << c.sum;
    }
  }
}

// The older forms. 8 bits: moments whose squares fall short of mean x sum get the variance 0, so with eps' = 1 the
// reciprocal deviation is 1, which two Newton steps from the seed reach within 1e-5 (one leaves 2e-3). 16 bits: a
// token without variance gets 0 however large epsilon is.
TEST(NormValues, OlderFormsFloorTheVarianceAndZeroTheFlatTokens) {
  const OpRun bytes = run_op("layernorm_2d_quant_va_normvals_reshaped@fi.t.ni.nf*2.fi*2", {{"fi", {1, 1, 2, 32}}},
                             {one(1.0), HostTensor::scalar(int32_t(2)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), moments_rows({10, 0})},
                             kListed);
  ASSERT_EQ(bytes.status, 0);
  EXPECT_FLOAT_EQ(kivra::from_extended_float(word(bytes.output(), 0, 4)), 5.0f);
  EXPECT_NEAR(kivra::from_extended_float(word(bytes.output(), 1, 4)), 1.0, 1e-5);
  const OpRun words = run_op("layernorm_q16_2d_va_normvals_reshaped@fi.t.ni.nf*2.fi*2", {{"fi", {1, 1, 2, 32}}},
                             {one(1.0), HostTensor::scalar(int32_t(10)), HostTensor::scalar(1.0f),
                              HostTensor::scalar(1.0f), moments_rows({70, 490, 0})},
                             kListed);
  ASSERT_EQ(words.status, 0);
  EXPECT_EQ(std::bit_cast<float>(word(words.output(), 0, 4)), 7.0f);
  EXPECT_EQ(word(words.output(), 1, 4), 0u);
}

TEST(NormValues, RmsFactorsFromSquares) {
  // 16 bits: 64 deviations of 65535 carry into the high word.
  const uint64_t squares = 64ull * 65535 * 65535;
  const HostTensor wide = moments_rows({static_cast<uint32_t>(squares), static_cast<uint32_t>(squares >> 32)});
  const OpRun run = run_op("rmsnorm_q16_normvals@fi.t.ni.nf.fi*2", {{"fi", {1, 1, 1, 32}}},
                           {one(0), HostTensor::scalar(int32_t(64)), HostTensor::scalar(1.0f), wide}, kListed);
  ASSERT_EQ(run.status, 0);
  EXPECT_NEAR(std::bit_cast<float>(word(run.output(), 0, 3)), 1.0 / 65535, 1e-10);
  // 8 bits, with the scale as a tensor, and no square at all: the epsilon alone.
  const OpRun bytes = run_op("rmsnorm_quant_8_normvals@ff.t.ni.ff.fi*2", {{"ff", {1, 1, 1, 32}}},
                             {one(0.25), HostTensor::scalar(int32_t(8)), one(0.5), moments_rows({0})}, kListed);
  ASSERT_EQ(bytes.status, 0);
  EXPECT_NEAR(bytes.output().value({0, 0, 0, 0}), 1.0, 1e-5);
}

// An epsilon tensor without an element fails the run instead of being read.
TEST(NormValues, AnEmptyEpsilonIsRefused) {
  const HostTensor none({"ff", {1, 1, 1, 0}});
  const HostTensor count = HostTensor::scalar(int32_t(8)), scale = HostTensor::scalar(1.0f);
  const struct {
    const char* op;
    Dims out;
    std::vector<HostTensor> inputs;
  } cases[] = {
      {"layernorm_2d_quant_va_normvals@fi.t.ni.nf*2.fi*2",
       {1, 1, 2, 1024},
       {none, count, scale, scale, moments_rows({8, 8})}},
      {"layernorm_2d_quant_va_normvals.fixed@fi.t.ni.nf*3.fi*2",
       {1, 1, 3, 1024},
       {none, count, scale, scale, scale, moments_rows({8, 8})}},
      {"layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2",
       {1, 1, 3, 32},
       {none, count, scale, scale, scale, moments_rows({8, 8, 0})}},
      {"rmsnorm_quant_8_normvals@ff.t.ni.nf.fi*2", {1, 1, 1, 32}, {none, count, scale, moments_rows({8})}},
  };
  for (const auto& c : cases) {
    const OpRun run = run_op(c.op, {{c.op[0] == 'r' ? "ff" : "fi", c.out}}, c.inputs, kListed);
    EXPECT_NE(run.status, 0) << c.op;
  }
}

}  // namespace
}  // namespace vrek::testing

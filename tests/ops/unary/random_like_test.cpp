// RandomUniformLike, its interval form and RandomNormalLike: repeatability, seeding, the codes written, and the
// distributions over 10^5 codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <numeric>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace random_like {

HostTensor number(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }
HostTensor seeds(uint32_t seed, uint32_t mix, uint32_t offset) {
  return RecordWords().word(seed).word(mix).word(offset);
}
const HostTensor kShape = HostTensor::from_values({"fi", {1, 1, 1, 4}}, {1, 1, 1, 200});

std::vector<double> uniform(const Dims& dims, const HostTensor& seed_words, double seed_value = 0) {
  const OpRun run = run_op("RandomUniformLike@fB.fi.t.fi", {{"fB", dims}}, {kShape, number(seed_value), seed_words});
  EXPECT_EQ(run.status, 0);
  return run.output().codes();
}

// The first value of lane 0 from the seed word, by the generator's steps written out: four xorshifts, then the
// scrambled third word.
uint32_t first_value(uint32_t seed) {
  const auto xorshift = [](uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    return x ^ (x << 5);
  };
  const uint32_t s0 = xorshift(seed), s1 = xorshift(s0), s2 = xorshift(s1);
  return std::rotl(s2 * 5u, 7) * 9u;
}

TEST(RandomUniform, SeedsRepeatAndTheCodesAreTheGenerators) {
  const Dims dims = {1, 1, 1, 200};  // one piece of 128 and one of 72, and nothing after them
  const std::vector<double> first = uniform(dims, seeds(5, 0, 7));
  EXPECT_EQ(uniform(dims, seeds(5, 0, 7)), first);
  EXPECT_EQ(uniform(dims, seeds(5, 0, 7), 99), first);  // unmixed, the value read at run time is ignored
  EXPECT_EQ(uniform(dims, seeds(4, 0, 8)), first);      // only the sum of seed and offset counts
  EXPECT_NE(uniform(dims, seeds(5, 1, 7), 1), uniform(dims, seeds(5, 1, 7), 2));
  const uint32_t value = first_value(12);
  EXPECT_THAT(std::vector<double>(first.begin(), first.begin() + 4),
              ::testing::ElementsAre(value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24));
  // Mixed in, the seed is the bits of the float sum.
  const std::vector<double> mixed = uniform(dims, seeds(3, 1, 0), 0.5);
  EXPECT_EQ(mixed[0], first_value(std::bit_cast<uint32_t>(3.5f)) & 0xFF);
  for (const HostTensor& short_words : {HostTensor(RecordWords().word(1)), HostTensor(RecordWords().word(1).word(0))}) {
    EXPECT_EQ(run_op("RandomUniformLike@fB.fi.t.fi", {{"fB", dims}}, {kShape, number(0), short_words}).status,
              kivra::to_result(kivra::GraphStatus::BadParameter));
  }
}

TEST(RandomUniform, EveryCodeEquallyLikely) {
  const std::vector<double> codes = uniform({1, 1, 400, 256}, seeds(77, 0, 0));
  std::vector<double> counts(256);
  for (const double code : codes) ++counts[static_cast<size_t>(code)];
  const double expected = codes.size() / 256.0;
  double chi_square = 0;
  for (const double count : counts) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi_square, 330);  // 255 degrees of freedom: beyond the 0.1 % tail
}

TEST(RandomUniform, IntervalsWithinOneSignOfZero) {
  const TensorSpec out{"fB", {1, 1, 1, 3000}, {100, 0.1f}};
  const auto within = [&](double low, double high) {
    return run_op("RandomUniformLike^010@fB*2.t*3.fi", {out},
                  {HostTensor::from_codes(out, std::vector<double>(3000, 0)), number(0), number(low), number(high),
                   seeds(9, 0, 1)})
        .output()
        .codes();
  };
  {
    const LogCapture log;
    const std::vector<double> codes = within(2.05, 5);  // from ceil(20.5 + 100) = 121
    EXPECT_GE(*std::ranges::min_element(codes), 121);
    EXPECT_EQ(*std::ranges::max_element(codes), 255);  // both limits are reached
    EXPECT_TRUE(
        log.contains("random_uniform_like:147:WARNING:RandomUniformLike: sampling restricted to quantized "
                     "byte range [121, 255] for [2.050000, 5.000000] (scale=0.100000)"))
        << log.text();
  }
  const std::vector<double> negative = within(-5, -2.05);  // up to trunc(-20.5 + 100) = 79
  EXPECT_EQ(*std::ranges::max_element(negative), 79);
  EXPECT_EQ(*std::ranges::min_element(negative), 0);
  const LogCapture quiet;
  const std::vector<double> full = within(0, 5), across = within(-1, 5);
  EXPECT_EQ(*std::ranges::max_element(full), 255);
  EXPECT_EQ(*std::ranges::min_element(across), 0);
  EXPECT_FALSE(quiet.contains("restricted")) << quiet.text();
  // Over the whole range, the same seed words give the plain uniform op's stream.
  EXPECT_EQ(across, uniform(out.dims, seeds(9, 0, 1)));
}

struct Moments {
  double mean, deviation;
};

Moments moments_of(const std::vector<double>& codes) {
  const double mean = std::accumulate(codes.begin(), codes.end(), 0.0) / codes.size();
  double squares = 0;
  for (const double code : codes) squares += (code - mean) * (code - mean);
  return {mean, std::sqrt(squares / codes.size())};
}

TEST(RandomNormal, MeansAndDeviationsOfBothWidths) {
  struct Case {
    const char* signature;
    const char* type;
    Quantization quant;
    double mean, deviation;  // real values
  };
  const Case kCases[] = {
      {"RandomNormalLike@fB.fi.t*3.fi", "fB", {128, 0.05f}, 0.4, 1.0},
      {"RandomNormalLike@FH.Fi.t*3.fi", "FH", {32768, 1.0f / 1024}, -2, 3},
  };
  for (const Case& example : kCases) {
    SCOPED_TRACE(example.signature);
    const TensorSpec out{example.type, {1, 1, 400, 250}, example.quant};
    const HostTensor shape = HostTensor::from_values({example.type[0] == 'F' ? "Fi" : "fi", {1, 1, 1, 1}}, {0});
    const OpRun run = run_op(example.signature, {out},
                             {shape, number(0), number(example.mean), number(example.deviation), seeds(21, 0, 3)});
    ASSERT_EQ(run.status, 0);
    const Moments moments = moments_of(run.output().codes());
    // Codes are truncated after adding one half, so their mean is the requested one within half a code, or within
    // four standard errors where the deviation is thousands of codes.
    const double deviation_codes = example.deviation / example.quant.step;
    EXPECT_NEAR(moments.mean, example.mean / example.quant.step + example.quant.offset,
                std::max(0.5, 4 * deviation_codes / std::sqrt(1e5)));
    EXPECT_NEAR(moments.deviation, example.deviation / example.quant.step,
                0.03 * example.deviation / example.quant.step);
    if (example.type[1] == 'H') {
      // Code k of each piece of 64 and code k of the next are R cos and R sin of one angle: the pairs fall into the
      // four quadrants about the mean equally often.
      const std::vector<double> codes = run.output().codes();
      const double centre = example.mean / example.quant.step + example.quant.offset;
      std::array<double, 4> quadrants{};
      double pairs = 0;
      for (size_t start = 0; start + 128 <= codes.size(); start += 128) {
        for (size_t k = 0; k < 64; ++k) {
          const double c = codes[start + k] - centre, s = codes[start + 64 + k] - centre;
          if (c == 0 || s == 0) continue;
          ++quadrants[(c < 0 ? 1 : 0) + (s < 0 ? 2 : 0)];
          ++pairs;
        }
      }
      for (const double count : quadrants) EXPECT_NEAR(count / pairs, 0.25, 0.01);
      // And their squares add up to -2 ln u1, with u1 the top ten bits of the same halfword of the uniform stream
      // that 131 more in the seed gives, and at least 2^-14.
      const OpRun stream = run_op("RandomUniformLike@fB.fi.t.fi", {{"fB", {1, 1, 1, 256 * 100}}},
                                  {kShape, number(0), seeds(21, 0, 3 + 131)});
      const std::vector<double> bytes = stream.output().codes();
      const double spread = example.deviation / example.quant.step;
      for (size_t pair = 0; pair < 100; ++pair) {
        for (size_t k = 0; k < 64; ++k) {
          const auto halfword = static_cast<uint32_t>(bytes[256 * pair + 2 * k] + 256 * bytes[256 * pair + 2 * k + 1]);
          const double u1 = std::max((halfword >> 6) / 1024.0, 0x1p-14);
          const double c = (codes[128 * pair + k] - centre) / spread,
                       s = (codes[128 * pair + 64 + k] - centre) / spread;
          const double squares = -2 * std::log(u1);
          ASSERT_NEAR(c * c + s * s, squares, 0.01 + 3e-3 * squares) << pair << " " << k;
        }
      }
    }
    // No deviation: a constant, the mean's code rounded half up (0.6 of a step above a code here).
    const double mean = example.mean + 0.6 * example.quant.step;
    const OpRun flat = run_op(example.signature, {out}, {shape, number(0), number(mean), number(0), seeds(21, 0, 3)});
    EXPECT_THAT(flat.output().codes(),
                ::testing::Each(std::floor(mean / example.quant.step + example.quant.offset + 0.5)));
  }
  // A mean near the top code: the codes beyond it are held at 255, not wrapped round to small ones.
  const TensorSpec out{"fB", {1, 1, 100, 100}, {128, 0.05f}};
  const std::vector<double> codes =
      run_op("RandomNormalLike@fB.fi.t*3.fi", {out},
             {HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}), number(0), number(6.1), number(1.0), seeds(21, 0, 3)})
          .output()
          .codes();
  EXPECT_GE(*std::ranges::min_element(codes), 150);
  EXPECT_GT(std::ranges::count(codes, 255.0), 3000);  // about 40 % lie above the top code
}

}  // namespace random_like
}  // namespace vrek::testing

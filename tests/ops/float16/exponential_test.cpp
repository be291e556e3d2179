/*
 * Checks the float16 exponential, logarithm and logit ops in two steps. Tensors of consecutive bit
 * patterns must come out, word for word, as the scalar routines of the kernels give them, in
 * several layouts and paddings. Those routines are then held against std::exp and std::log within
 * a tolerance, so an error that op and routine share still shows. Worked values cover zeros,
 * infinities, NaN and overflow, and the last test has outputs of wrong sizes refused.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float value_of(uint16_t word) { return kivra::Float16::from_bits(word); }
// Rounds to float16, so a value beyond its range becomes an infinity: 90000 gives 0x7C00.
uint16_t word_of(float value) { return kivra::Float16(value).bits(); }

uint16_t exp_model(uint16_t x) { return word_of(kivra::float16_exp(value_of(x))); }
// float16_log takes the bit pattern where float16_exp takes the value, so x goes in unconverted.
uint16_t log_model(uint16_t x) { return word_of(kivra::float16_log(x)); }

struct WordRun {
  std::string signature;
  TensorSpec out, in;
};

// Every float16 word, with heights 1, 3, 8 and 13 and blocks whose padding differs between input and output.
void expect_every_word(const WordRun& run, uint16_t (*model)(uint16_t)) {
  const OpRun result = run_op(run.signature, {run.out}, {every_float16(run.in)});
  // A failed ASSERT returns from this helper only, so the caller's loop still goes on to its next
  // run.
  ASSERT_EQ(result.status, 0) << run.signature;
  const std::vector<uint16_t> words = words_of(result.output());
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    // The cast wraps as every_float16 does: in a 1 x 3 x 88 x 256 tensor of 67584 elements,
    // element 65536 holds word 0 again.
    const auto x = static_cast<uint16_t>(i);
    // The count advances on mismatches only, since && stops early, so a broken op reports three
    // words rather than thousands.
    if (words[i] != model(x) && wrong++ < 3) {
      ADD_FAILURE() << run.signature << " of 0x" << std::hex << x << " gives 0x" << words[i] << ", not 0x" << model(x);
    }
  }
}

TEST(Float16Exponential, EveryWordFollowsTheBitPatternExponential) {
  const WordRun kRuns[] = {
      {"ElementWiseExp.fp16@ce*2", {"ce", {1, 3, 88, 256}}, {"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}}},
      {"ElementWiseExp.fp16.tcm@Ce*2", {"Ce", {2, 13, 20, 130}, {}, {0, 3, 1, 5}}, {"Ce", {2, 13, 20, 130}}},
      {"ElementWiseExp.fp16@ce*2", {"ce", {1, 1, 255, 257}}, {"ce", {1, 1, 255, 257}}},
      {"ElementWiseExp.fp16@ce*2", {"ce", {1, 8, 33, 250}}, {"ce", {1, 8, 33, 250}, {}, {0, 3, 1, 5}}},
  };
  for (const WordRun& run : kRuns) expect_every_word(run, exp_model);
}

TEST(Float16Logarithm, EveryWordFollowsThePolynomial) {
  const WordRun kRuns[] = {
      {"fp16_log@fe*2", {"fe", {1, 8, 32, 256}}, {"fe", {1, 8, 32, 256}}},
      {"fp16_log@Fe*2", {"Fe", {1, 13, 21, 241}}, {"Fe", {1, 13, 21, 241}}},
      {"fp16_log@ce*2", {"ce", {1, 3, 88, 256}}, {"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}}},
      {"fp16_log@Ce*2", {"Ce", {1, 1, 256, 257}, {}, {0, 3, 1, 5}}, {"Ce", {1, 1, 256, 257}, {}, {0, 3, 1, 5}}},
  };
  for (const WordRun& run : kRuns) expect_every_word(run, log_model);
}

TEST(Float16Exponential, WorkedValuesAndTheEnds) {
  // e^10 = 22026.5 rounds to 0x7561 (22032), as float16 steps by 16 there. e^-18 is about 1.5e-8,
  // under half the smallest subnormal, and gives 0; e^11.1 is about 66000, past the largest finite
  // 65504, and gives infinity.
  EXPECT_THAT(float16_results("ElementWiseExp.fp16@ce*2", {0, 1, -1, 10, -18, -65504, 65504, 11.1f}),
              ElementsAreArray<uint16_t>({0x3C00, 0x4170, 0x35E3, 0x7561, 0, 0, 0x7C00, 0x7C00}));
  // Over the range where the result is a normal float16, within 1.4e-4 of e^x before it is rounded.
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const double x = value_of(static_cast<uint16_t>(word));
    // Negated as a whole so that a NaN, for which both comparisons are false, is skipped too.
    if (!(x > -9.7 && x < 11)) continue;
    const double model = kivra::float16_exp(static_cast<float>(x));
    EXPECT_NEAR(model, std::exp(x), 1.4e-4 * std::exp(x)) << x;
  }
}

TEST(Float16Logarithm, WorkedValuesAndTheEnds) {
  const std::vector<uint16_t> words =
      float16_results("fp16_log@fe*2", {1, 2, 0x1p-20f, 0.0f, -0.0f, -1, INFINITY, -INFINITY, NAN, 0x1p-24f});
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], 0x398C);  // 0.69336, the float16 nearest ln 2
  EXPECT_NEAR(value_of(words[2]), -20 * std::log(2.0), 0.01);
  EXPECT_THAT(std::vector<uint16_t>(words.begin() + 3, words.begin() + 6),
              ElementsAreArray<uint16_t>({0xFC00, 0xFC00, 0x7E00}));
  EXPECT_EQ(words[6], 0x7C00);
  EXPECT_TRUE(std::isnan(value_of(words[7])) && std::isnan(value_of(words[8])));
  EXPECT_NEAR(value_of(words[9]), -24 * std::log(2.0), 0.02);
  // Every positive finite float16, subnormals included, within a float16 unit and 1e-3 of ln x.
  for (uint16_t word = 1; word < 0x7C00; ++word) {
    const double expected = std::log(static_cast<double>(value_of(word)));
    // The float16 step at the expected value: ln 65504 = 11.09 has exponent 3, so the step is 2^(3
    // - 10) = 1/128. The floor of 2^-14 keeps ilogb away from 0, which ln 1 would hand it, and
    // gives the step of the subnormals.
    const double unit = std::ldexp(1.0, std::ilogb(std::max(std::abs(expected), 0x1p-14)) - 10);
    EXPECT_NEAR(value_of(log_model(word)), expected, unit + 1e-3) << word;
  }
}

uint16_t logit_model(uint16_t x) {
  return word_of(kivra::float16_logit(value_of(x), value_of(0x211F), value_of(0x3BEC)));
}

TEST(Float16Logarithm, LogitFollowsTheClampedLogarithms) {
  // eps = 0.01: 0x211F, and 1 - eps rounds to 0x3BEC.
  const HostTensor eps = HostTensor::scalar(0.01f);
  const TensorSpec spec{"fe", {1, 8, 32, 256}};
  const OpRun run = run_op("Logit_fp16@fe*2.t", {spec}, {every_float16(spec), eps});
  ASSERT_EQ(run.status, 0);
  const std::vector<uint16_t> words = words_of(run.output());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], logit_model(static_cast<uint16_t>(i))) << i;

  const std::vector<uint16_t> ends = float16_results("Logit_fp16@fe*2.t", {0, 1, 0.5f, -3, NAN}, {eps});
  // 0 and 1 clamp to eps and 1 - eps in float16, whose complements round apart: nearly opposite values.
  const double at_eps = std::log(0.01 / 0.99);
  EXPECT_NEAR(value_of(ends[0]), at_eps, 0.01);
  const double high = value_of(0x3BEC);
  EXPECT_NEAR(value_of(ends[1]), std::log(high / (1 - high)), 0.01);
  // -3 clamps to eps and so must give the very word that input 0 gave, while a NaN is not clamped
  // to a number but comes out as the quiet NaN.
  EXPECT_THAT(std::vector<uint16_t>(ends.begin() + 2, ends.end()), ElementsAreArray<uint16_t>({0, ends[0], 0x7E00}));
}

TEST(Float16Exponential, AnOutputOfOtherSizesIsRefused) {
  const TensorSpec in{"ce", {1, 4, 4, 64}};
  EXPECT_EQ(run_op("ElementWiseExp.fp16@ce*2", {{"ce", {1, 4, 4, 32}}}, {every_float16(in)}).status, kShapeMismatch);
  EXPECT_EQ(run_op("fp16_log@ce*2", {{"ce", {2, 4, 4, 64}}}, {every_float16(in)}).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

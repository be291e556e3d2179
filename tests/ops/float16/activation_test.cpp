/*
 * Checks the float16 tanh, sigmoid and swish ops bit for bit by feeding them all 65536 float16
 * words and comparing each result with a scalar model from kivra. The models are in turn held
 * against double precision functions with error bounds, so the ops are tied to the mathematics
 * through them. Further tests pin a few worked values, repeat runs in slices, and check the
 * warning that is logged when input and output blocks do not line up.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float widened(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t narrowed(float value) { return kivra::Float16(value).bits(); }

// Widens to float, takes the sigmoid there and rounds to float16 at the end, unlike
// kivra::float16_sigmoid, which takes and returns float16 words directly.
uint16_t sigmoid32_model(uint16_t x) { return narrowed(kivra::float16_sigmoid_by_quotient(widened(x))); }
// 0x3C00 is 1.0 in float16 and 0x3800 below is 0.5; these betas must match the scalars passed to
// the swish rows.
uint16_t swish_model(uint16_t x) { return kivra::float16_swish(x, 0x3C00); }
uint16_t swish_half_model(uint16_t x) { return kivra::float16_swish(x, 0x3800); }

// One op run with the model for its results; more holds operands that follow the input, such as
// beta, and stays empty for ops with one input.
struct ActivationRun {
  std::string signature;
  TensorSpec out, in;
  uint16_t (*model)(uint16_t);
  std::vector<HostTensor> more = {};
};

// Relies on element i of the input holding the word i. Tensors with more than 65536 elements start
// over, since the cast wraps: element 65536 holds word 0 again.
void expect_every_word_of(const ActivationRun& run, uint32_t slices = 1) {
  std::vector<HostTensor> inputs = {every_float16(run.in)};
  inputs.insert(inputs.end(), run.more.begin(), run.more.end());
  const OpRun result = run_op(run.signature, {run.out}, inputs,
                              {.list = slices > 1 ? RunList::kVector : RunList::kMain, .slices = slices});
  ASSERT_EQ(result.status, 0) << run.signature;
  const std::vector<uint16_t> words = words_of(result.output());
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto x = static_cast<uint16_t>(i);
    // The counter moves only on a mismatch, so the first three are reported and a broken op does
    // not flood the log with thousands of lines.
    if (words[i] != run.model(x) && wrong++ < 3) {
      ADD_FAILURE() << run.signature << " of 0x" << std::hex << x << " gives 0x" << words[i] << ", not 0x"
                    << run.model(x);
    }
  }
}

// Each shape holds at least 65536 elements, or some words would go untested: 8 * 32 * 256 is
// exactly 65536, and 13 * 21 * 241 is 65793. The odd sizes and the padding also exercise partly
// filled blocks.
const TensorSpec kFlat{"fe", {1, 8, 32, 256}};
const TensorSpec kFlatVtcm{"Fe", {1, 13, 21, 241}};
const TensorSpec kPadded{"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}};
const TensorSpec kBlocks{"Ce", {2, 13, 20, 130}};
const TensorSpec kRow{"ce", {1, 1, 256, 257}};

TEST(Float16Tanh, EveryWordFollowsTheFixedPointSteps) {
  const ActivationRun kRuns[] = {
      {"Tanh.fp16@fe*2", kFlat, kFlat, kivra::float16_tanh},
      {"Tanh.fp16.tcm@Fe*2", kFlatVtcm, kFlatVtcm, kivra::float16_tanh},
      {"Tanh.fp16@ce*2", kPadded.as("ce"), kPadded, kivra::float16_tanh},
      {"Tanh.fp16.tcm@Ce*2", kBlocks, {"Ce", kBlocks.dims, {}, {0, 3, 1, 5}}, kivra::float16_tanh},
      {"Sigmoid.fp16@ce*2", kRow, kRow, kivra::float16_sigmoid},
      {"Sigmoid.fp16.tcm@Fe*2", kFlatVtcm, kFlatVtcm, kivra::float16_sigmoid},
      {"Sigmoid.fp16.tcm@Ce*2", {"Ce", kBlocks.dims, {}, {0, 3, 1, 5}}, kBlocks, kivra::float16_sigmoid},
      {"Sigmoid.fp32@fe*2", kFlat, kFlat, sigmoid32_model},
      {"Sigmoid.fp32.tcm@Ce*2", kBlocks, {"Ce", kBlocks.dims, {}, {0, 3, 1, 5}}, sigmoid32_model},
      {"Sigmoid.fp32@ce*2", kRow, kRow, sigmoid32_model},
      {"Swish_fp16@ce*2", kPadded, kPadded, swish_model},
      {"Swish_fp16@Fe*2", kFlatVtcm, kFlatVtcm, swish_model},
      {"Swish_with_beta.fp16@Ce*2.t", kBlocks, kBlocks, swish_half_model, {HostTensor::scalar(0.5f)}},
      {"Swish_with_beta.fp16@fe*2.t", kFlat, kFlat, swish_model, {HostTensor::scalar(1.0f)}},
  };
  for (const ActivationRun& run : kRuns) expect_every_word_of(run);
}

// Sliced runs are compared with the same models as whole runs, so equality between the two follows
// without comparing them directly.
TEST(Float16Tanh, SlicedEqualsUnsliced) {
  for (const uint32_t slices : {2u, 3u}) {
    expect_every_word_of({"Tanh.fp16@ce*2", kPadded, kPadded, kivra::float16_tanh}, slices);
    expect_every_word_of({"Sigmoid.fp16@fe*2", kFlat, kFlat, kivra::float16_sigmoid}, slices);
    expect_every_word_of({"Sigmoid.fp32@ce*2", kPadded, kPadded, sigmoid32_model}, slices);
  }
}

// Through the steps, against the functions in double precision.
TEST(Float16Tanh, StepsStayNearTheFunctions) {
  // The counter is wider than 16 bits because a uint16_t could never reach 0x10000 and the loop
  // would not end.
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const auto x = static_cast<uint16_t>(word);
    const double v = widened(x);
    if (std::isnan(v)) {
      // Tanh turns a NaN into 1 or -1 by its sign bit, so the comparison below, which needs a
      // number, is skipped.
      EXPECT_EQ(kivra::float16_tanh(x), word >> 15 ? 0xBC00 : 0x3C00);
      continue;
    }
    // Half a float16 step is at most 2^-11 of the value. Below 2^-14, the smallest normal number,
    // steps stop shrinking, so the bound stays at 2^-25.
    const double unit = 0x1p-11 * std::max(std::abs(std::tanh(v)), 0x1p-14);
    EXPECT_NEAR(widened(kivra::float16_tanh(x)), std::tanh(v), 4e-5 + unit) << v;
    // Half of tanh(x / 2), whose error and rounding to float16 come first.
    const double sigmoid = 1 / (1 + std::exp(-v));
    EXPECT_NEAR(widened(kivra::float16_sigmoid(x)), sigmoid, 2e-5 + 0x1p-12 + 0x1p-11 * sigmoid) << v;
    // The exponential's error, and the rounding; below -17.34375 the value there, which is 0.
    if (v > -17.34375) {
      // The last term is half the smallest float16 step, needed where results are subnormal. At
      // the cut-off the sigmoid is about 2.94e-8, just under 2^-25 = 2.98e-8, so the exact value
      // would round to 0 as well.
      EXPECT_NEAR(widened(sigmoid32_model(x)), sigmoid, (1.5e-4 + 0x1p-11) * sigmoid + 0x1p-25) << v;
    } else {
      EXPECT_EQ(sigmoid32_model(x), 0) << v;
    }
  }
}

TEST(Float16Tanh, WorkedValues) {
  // Tanh(5) is about 0.99991, nearer to 1 than to the next float16 below it, hence 0x3C00.
  // Negative zero keeps its sign as 0x8000.
  EXPECT_THAT(float16_results("Tanh.fp16@ce*2", {0.1f, 0.25f, 1, -3, 5, 100, -0.0f, INFINITY}),
              ElementsAreArray<uint16_t>({0x2E61, 0x33D6, 0x3A18, 0xBBF6, 0x3C00, 0x3C00, 0x8000, 0x3C00}));
  EXPECT_THAT(float16_results("Sigmoid.fp16@ce*2", {0, 20, -20}), ElementsAreArray<uint16_t>({0x3800, 0x3C00, 0}));
  EXPECT_THAT(float16_results("Sigmoid.fp32@ce*2", {0, 10, 20, -20, NAN}),
              ElementsAreArray<uint16_t>({0x3800, 0x3C00, 0x3C00, 0, 0x7E00}));
  EXPECT_THAT(float16_results("Swish_fp16@ce*2", {1, 0, -20}), ElementsAreArray<uint16_t>({0x39D9, 0, 0x8000}));
  EXPECT_THAT(float16_results("Swish_with_beta.fp16@ce*2.t", {1}, {HostTensor::scalar(1.0f)}),
              ElementsAreArray<uint16_t>({0x39D9}));
  // x sigmoid(2x): beta scales only the sigmoid's argument.
  const std::vector<uint16_t> doubled =
      float16_results("Swish_with_beta.fp16@ce*2.t", {1.5}, {HostTensor::scalar(2.0f)});
  // 1.5 * sigmoid(3) is about 1.4289, where float16 steps are 2^-10, so the tolerance is about two
  // steps. Scaling the outer x too would give about 2.858.
  EXPECT_NEAR(widened(doubled[0]), 1.5 / (1 + std::exp(-3.0)), 2e-3);
}

TEST(Float16Tanh, BlocksThatDoNotLineUpWarn) {
  const HostTensor in = every_float16({"ce", {1, 3, 9, 40}, {}, {0, 3, 1, 5}});
  const LogCapture log;
  EXPECT_EQ(run_op("Tanh.fp16@ce*2", {{"ce", {1, 3, 9, 40}, {}, {0, 3, 1, 5}}}, {in}).status, 0);
  EXPECT_FALSE(log.contains("offset mismatch"));
  // A whole block of columns before the input's elements: the same place within a block, as many blocks.
  const TensorSpec shifted{"ce", {1, 3, 9, 40}, {}, {0, 0, 4, 0}};
  // Four columns of padding and nine of data make 13, which fill up to 16 in blocks of four. The
  // output asks for 16 columns to match, since nine alone would need just 12.
  EXPECT_EQ(run_op("Tanh.fp16@ce*2", {{"ce", shifted.dims, {}, {}, {1, 8, 16, 64}}}, {every_float16(shifted)}).status,
            0);
  EXPECT_FALSE(log.contains("offset mismatch"));
  // The output has no padding while the input has some. This run must come after the checks for
  // absence, because the log keeps its lines for the rest of the test.
  EXPECT_EQ(run_op("Sigmoid.fp16@ce*2", {{"ce", {1, 3, 9, 40}}}, {in}).status, 0);
  EXPECT_TRUE(log.contains("WARNING:Oops: offset mismatch, fallback...\n"));
  EXPECT_TRUE(log.contains("WARNING:fp16 tanh using tile code...\n"));
  EXPECT_EQ(run_op("Tanh.fp16@fe*2", {{"fe", {1, 3, 9, 39}}}, {every_float16({"fe", {1, 3, 9, 40}})}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

/*
 * Tests the float16 hard sigmoid, hard swish, ELU and GELU ops in two stages. First each listed
 * variant is run on every float16 word and must give the word that the scalar steps of
 * float16_math.h give; then those steps are measured against the formulas in double precision,
 * with margins and exact limits at the infinities. An op's accuracy therefore rests on both tests,
 * so a change to a scalar step must pass the second as well as match the vector code. Worked
 * values and a slow reference GELU for other tensors complete the set.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float float_of(uint16_t word) { return kivra::Float16::from_bits(word); }
// A double passes through float on its way to float16, so it may be rounded twice.
uint16_t float16_of(double value) { return kivra::Float16(static_cast<float>(value)).bits(); }

// The model maps an input word to an output word, and the extra inputs follow the tensor of words
// in the order that the signature lists them.
struct SmoothRun {
  std::string signature;
  TensorSpec spec;
  std::function<uint16_t(uint16_t)> model;
  std::vector<HostTensor> more = {};
};

const HostTensor kAlphaOne = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0});

TEST(Float16Smooth, EveryWordFollowsTheScalarSteps) {
  // The op is handed 0.2f, but the model uses the slope as float16 holds it, 0.19995; the offset
  // goes into the model as a plain float.
  const float slope = float_of(float16_of(0.2)), slope_tenth = float_of(float16_of(0.1));
  // The ELU run with the alphas 0.25 and 7 is modelled with 0.25 alone, so the op must read only
  // the first value of that tensor.
  const SmoothRun kRuns[] = {
      {"Hardsigmoid_fp16@ce*2.t*2",
       {"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}},
       [=](uint16_t x) { return float16_of(kivra::float16_hard_sigmoid(float_of(x), slope, 0.5f)); },
       {HostTensor::scalar(0.2f), HostTensor::scalar(0.5f)}},
      {"Hardsigmoid_fp16@Fe*2.t*2",
       {"Fe", {1, 13, 21, 241}},
       [=](uint16_t x) { return float16_of(kivra::float16_hard_sigmoid(float_of(x), slope_tenth, 0.3f)); },
       {HostTensor::scalar(0.1f), HostTensor::scalar(0.3f)}},
      {"Hardswish.fp16@ce*2",
       {"ce", {2, 13, 20, 130}, {}, {0, 3, 1, 5}},
       [](uint16_t x) { return float16_of(kivra::float16_hard_swish(float_of(x))); }},
      {"Hardswish.fp16.tcm@Ce*2",
       {"Ce", {1, 1, 256, 257}},
       [](uint16_t x) { return float16_of(kivra::float16_hard_swish(float_of(x))); }},
      {"Elu.fp16@fe*2.ff",
       {"fe", {1, 8, 32, 256}},
       [](uint16_t x) { return float16_of(kivra::float16_elu(float_of(x), 1)); },
       {kAlphaOne}},
      {"Elu.fp16.tcm@Ce*2.ff",
       {"Ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}},
       [](uint16_t x) { return float16_of(kivra::float16_elu(float_of(x), 0.25f)); },
       {HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.25, 7})}},
      {"Gelu.fp16@ce*2",
       {"ce", {2, 13, 20, 130}, {}, {0, 3, 1, 5}},
       [](uint16_t x) { return float16_of(kivra::float16_gelu(float_of(x))); }},
      {"Gelu.fp16.tcm@Ce*2",
       {"Ce", {1, 8, 32, 256}},
       [](uint16_t x) { return float16_of(kivra::float16_gelu(float_of(x))); }},
  };
  for (const SmoothRun& run : kRuns) {
    std::vector<HostTensor> inputs = {every_float16(run.spec)};
    inputs.insert(inputs.end(), run.more.begin(), run.more.end());
    // The output gets the input's type and sizes but not its padding, so the two differ in layout
    // wherever the input is padded.
    const OpRun result = run_op(run.signature, {{run.spec.type, run.spec.dims}}, inputs);
    ASSERT_EQ(result.status, 0) << run.signature;
    // The cast wraps element numbers past 65535 back to word 0, for the shapes that hold more than
    // 65536 elements.
    expect_each_word(run.signature, words_of(result.output()),
                     [&](size_t i) { return run.model(static_cast<uint16_t>(i)); });
  }
}

// The steps against the functions in double precision, and their limits.
TEST(Float16Smooth, StepsStayNearTheFunctions) {
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const double x = float_of(static_cast<uint16_t>(word));
    // Results are compared after rounding to float16, the precision in which the ops give them.
    const auto rounded = [](double value) { return static_cast<double>(float_of(float16_of(value))); };
    if (!std::isfinite(x)) {
      // Hard swish and GELU tend to 0 at -infinity and grow without bound at +infinity, while ELU
      // with an alpha of 1 must give exactly -1 at -infinity.
      const double limit = std::isnan(x) ? x : x > 0 ? INFINITY : 0;
      for (const double value : {rounded(kivra::float16_hard_swish(x)), rounded(kivra::float16_gelu(x))})
        EXPECT_TRUE(std::isnan(x) ? std::isnan(value) : value == limit) << x;
      EXPECT_TRUE(std::isnan(x) ? std::isnan(kivra::float16_elu(x, 1)) : kivra::float16_elu(x, 1) == (x > 0 ? x : -1.0))
          << x;
      continue;
    }
    // This is one to two float16 steps at x, and never less than 2^-24, the step between
    // subnormals, so that the margin does not vanish near zero.
    const double unit = 0x1p-10 * std::max(std::abs(x), 0x1p-14);
    // The clamp makes this 0 up to -3 and x itself from 3 on.
    const double swish = x * std::clamp(x + 3, 0.0, 6.0) / 6;
    EXPECT_NEAR(rounded(kivra::float16_hard_swish(x)), swish, 2 * unit + 3e-4 * std::abs(swish)) << x;
    const double gelu = 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
    // The absolute 1e-3 matters in the negative tail, where GELU is so small that a relative
    // margin alone would allow almost nothing.
    EXPECT_NEAR(rounded(kivra::float16_gelu(x)), gelu, 2 * unit + 1e-3 + 1e-3 * std::abs(gelu)) << x;
    const double elu = x > 0 ? x : std::expm1(std::max(x, -16.59375));
    EXPECT_NEAR(rounded(kivra::float16_elu(x, 1)), elu, 2 * unit + 2e-4) << x;
  }
}

TEST(Float16Smooth, WorkedValues) {
  // Zero is not above zero, so it takes the exponential branch, and the expected 0x8272 is about
  // -3.7e-5 rather than 0, well inside the 2e-4 margin of the test above.
  EXPECT_THAT(float16_results("Elu.fp16@ce*2.ff", {0, -1, 1}, {kAlphaOne}),
              ElementsAreArray<uint16_t>({0x8272, 0xB90F, 0x3C00}));
  // Below -16.59375 the exponential is that of -16.59375, about 6e-8, so alpha (e^x - 1) is a hair smaller in magnitude
  // than alpha, a float16 half-way point, and rounds to 0xBC01 rather than to the even 0xBC02.
  const HostTensor alpha = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1 + 3 * 0x1p-11});
  EXPECT_THAT(float16_results("Elu.fp16@fe*2.ff", {-16.59375, -20, -1000}, {alpha}),
              ElementsAreArray<uint16_t>({0xBC01, 0xBC01, 0xBC01}));
  // An input of 1 gives 4 / 6, which is 0x3955. At -3 and -4 a negative number is multiplied by 0,
  // so the zero is negative.
  EXPECT_THAT(float16_results("Hardswish.fp16@ce*2", {1, float_of(0x2E01), -3, -4}),
              ElementsAreArray<uint16_t>({0x3955, 0x2A31, 0x8000, 0x8000}));
  // With the slope 0.19995, -2.5 gives 0.5 - 0.499878 = 2^-13, which is 0x0800 and not 0. At 2.5
  // the sum 0.999878 rounds to 1, and 3 is clamped to 1.
  EXPECT_THAT(float16_results("Hardsigmoid_fp16@fe*2.t*2", {2.5, 0, -2.5, 3},
                              {HostTensor::scalar(0.2f), HostTensor::scalar(0.5f)}),
              ElementsAreArray<uint16_t>({0x3C00, 0x3800, 0x0800, 0x3C00}));  // the slope is 0x3266, below 0.2
  const std::vector<uint16_t> gelu = float16_results("Gelu.fp16@ce*2", {0, 3, -3, 10});
  EXPECT_EQ(gelu[0], 0);
  EXPECT_NEAR(float_of(gelu[1]), 2.996, 0.002);
  EXPECT_NEAR(float_of(gelu[2]), -0.004, 0.001);
  // At 10 the factor (1 + erf) / 2 is so close to 1 that the input comes back unchanged.
  EXPECT_EQ(gelu[3], float16_of(10));
}

TEST(Float16Smooth, GeluReferenceTakesAnyTensor) {
  const TensorSpec spec{"ff", {1, 1, 3, 7}};
  const HostTensor in = HostTensor::random(spec, 5, -4, 4);
  // The capture must exist before the run, since the warning is the evidence that the slow path
  // was taken.
  const LogCapture log;
  const OpRun run = run_op("Gelu.fp16@t*2", {spec}, {in});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(log.contains("WARNING:FP16 gelu using slow path!!"));
  // The tensor is float32, and 1e-6 is far finer than float16's step near 1, so a result rounded
  // to float16 on the way would fail.
  EXPECT_LE(run.output().largest_error([&](const Index& at) {
    const double x = in.value(at);
    return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
  }),
            1e-6);
  EXPECT_EQ(run_op("Gelu.fp16@t*2", {{"ff", {1, 1, 3, 6}}}, {in}).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

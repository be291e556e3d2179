/*
 * Holds the float16 curve operators to scalar models built from the kivra functions, then holds
 * those models to the functions in double precision. Together the two steps tie operator output to
 * the mathematics, with exact words in the first and tolerances in the second. Further tests pin
 * worked values and the separate path that roots take when both input and output are padded.
 * Values travel as 16-bit words, widened by curve_value and rounded once by curve_word.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float curve_value(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t curve_word(double value) { return kivra::Float16(static_cast<float>(value)).bits(); }

// Turns a float function into a word-to-word model: the input is widened, the steps run in float,
// and only the result is rounded to float16.
template <float (*kFunction)(float)>
uint16_t on_values(uint16_t x) {
  return curve_word(kFunction(curve_value(x)));
}

uint16_t sqrt_model(uint16_t x) { return curve_word(kivra::float16_root<false>(x)); }
uint16_t rsqrt_model(uint16_t x) { return curve_word(kivra::float16_root<true>(x)); }

// One operator run with its expected result per input word. The model must be built with the same
// parameters as the scalars in more, which follow the curve's input. out_pad applies to the output
// alone, while the input takes its padding from spec.
struct CurveRun {
  std::string signature;
  TensorSpec spec;
  std::function<uint16_t(uint16_t)> model;
  std::vector<HostTensor> more = {};
  Dims out_pad = {};
};

// All four shapes hold at least 65536 elements, so every word occurs: 3 * 88 * 256 = 67584, 2 * 13
// * 20 * 130 = 67600 and 13 * 21 * 241 = 65793. Past 65535 the words start again from 0. Shrinking
// a shape below that would drop words without any failure.
const TensorSpec kFlatCurve{"fe", {1, 8, 32, 256}};
const TensorSpec kPaddedCurve{"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}};
const TensorSpec kVtcmCurve{"Ce", {2, 13, 20, 130}};
const TensorSpec kFlatVtcmCurve{"Fe", {1, 13, 21, 241}};

TEST(Float16Curves, EveryWordFollowsTheScalarSteps) {
  const auto softplus_model = [](float beta, float threshold) {
    const kivra::SoftplusTerms terms = kivra::SoftplusTerms::of(beta, threshold);
    return [=](uint16_t x) { return curve_word(kivra::float16_softplus(curve_value(x), terms)); };
  };
  // A run pads its input or its output, but not both, because roots with both sides padded follow
  // other steps and would not match these models.
  const CurveRun kRuns[] = {
      {"Softplus_fp16@ce*2.t*2",
       kPaddedCurve,
       softplus_model(1, 20),
       {HostTensor::scalar(1.0f), HostTensor::scalar(20.0f)}},
      {"Softplus_fp16@Fe*2.t*2",
       kFlatVtcmCurve,
       softplus_model(2, 1),
       {HostTensor::scalar(2.0f), HostTensor::scalar(1.0f)}},
      {"Sqrt.fp16@fe*2", kFlatCurve, sqrt_model},
      {"Sqrt.fp16.tcm@Ce*2", kVtcmCurve, sqrt_model},
      {"Sqrt.fp16@ce*2", kPaddedCurve, sqrt_model},  // the output starts its blocks
      {"RSqrt.fp16.tcm@Fe*2", kFlatVtcmCurve, rsqrt_model},
      {"RSqrt.fp16@ce*2", kPaddedCurve, rsqrt_model},
      {"Sin_fp16@ce*2", kPaddedCurve, on_values<kivra::float16_sin_cos<false>>},
      {"Sin_fp16@Fe*2", kFlatVtcmCurve, on_values<kivra::float16_sin_cos<false>>},
      {"Cos_fp16@fe*2", kFlatCurve, on_values<kivra::float16_sin_cos<true>>},
      {"Cos_fp16@Ce*2", kVtcmCurve, on_values<kivra::float16_sin_cos<true>>, {}, {0, 3, 1, 5}},
      {"Asin.fp16@ce*2", kPaddedCurve, on_values<kivra::float16_asin>},
      {"Asin.fp16.tcm@Ce*2", kVtcmCurve, on_values<kivra::float16_asin>},
      {"Atan_fp16@fe*2", kFlatCurve, on_values<kivra::float16_atan>},
      {"Atan_fp16.tcm@Ce*2", kVtcmCurve, on_values<kivra::float16_atan>, {}, {0, 3, 1, 5}},
  };
  for (const CurveRun& run : kRuns) {
    std::vector<HostTensor> inputs = {every_float16(run.spec)};
    inputs.insert(inputs.end(), run.more.begin(), run.more.end());
    // The output spec is built afresh from type and dims, so the padding of the input is not
    // carried over.
    const OpRun result = run_op(run.signature, {{run.spec.type, run.spec.dims, {}, run.out_pad}}, inputs);
    ASSERT_EQ(result.status, 0) << run.signature;
    expect_each_word(run.signature, words_of(result.output()),
                     [&](size_t i) { return run.model(static_cast<uint16_t>(i)); });
  }
}

// The steps against the functions in double precision.
TEST(Float16Curves, StepsStayNearTheFunctions) {
  // Words below 0x7C00 are the nonnegative finite values, zero and subnormals included.
  for (uint32_t word = 0; word < 0x7C00; ++word) {
    const auto x = static_cast<uint16_t>(word);
    const double v = curve_value(x);
    // The tolerance is relative, so at 0 it is 0 and the root must be exact. The reciprocal is
    // checked only above 0, where it is finite.
    EXPECT_NEAR(curve_value(sqrt_model(x)), std::sqrt(v), 0x1p-10 * std::sqrt(v)) << v;
    if (v > 0) {
      EXPECT_NEAR(curve_value(rsqrt_model(x)), 1 / std::sqrt(v), 0x1p-10 / std::sqrt(v)) << v;
    }
    // Two quadratics and a rounding to float16 of values up to pi / 2.
    EXPECT_NEAR(curve_value(on_values<kivra::float16_atan>(x)), std::atan(v), 2e-3) << v;
    if (v <= 1) {
      // Chords of 1/32: close in the middle, apart where the curve bends towards 1.
      EXPECT_NEAR(curve_value(on_values<kivra::float16_asin>(x)), std::asin(v),
                  v < 0.75        ? 2e-3
                  : v < 31.0 / 32 ? 0.01
                                  : 0.12)
          << v;
    }
    if (v < 1000) {
      // The turns are rounded to float16 first, which costs up to v * 2^-11 radians.
      const double reduction = v * 0x1p-11 * 1.1;
      EXPECT_NEAR(curve_value(on_values<kivra::float16_sin_cos<false>>(x)), std::sin(v), 2e-3 + reduction) << v;
      EXPECT_NEAR(curve_value(on_values<kivra::float16_sin_cos<true>>(x)), std::cos(v), 2e-3 + reduction) << v;
    }
  }
}

TEST(Float16Curves, WorkedValues) {
  const std::vector<HostTensor> plain = {HostTensor::scalar(1.0f), HostTensor::scalar(20.0f)};
  // The words are those of the approximating steps, not the nearest float16: 0x39A0 is 0.7031
  // where ln 2 is 0.6931. An input of 6 already returns itself, although the threshold is 20.
  EXPECT_THAT(float16_results("Softplus_fp16@fe*2.t*2", {0, 5, -3, 6, -100, -INFINITY}, plain),
              ElementsAreArray<uint16_t>({0x39A0, 0x44FF, 0x2A5F, curve_word(6), 0, 0}));
  // With beta 2 an input of 1 gives z = 2, above the threshold of 1, so it passes through
  // unchanged. At 0 the result is 0.7031 / 2 = 0.3516.
  EXPECT_THAT(float16_results("Softplus_fp16@ce*2.t*2", {1, 0}, {HostTensor::scalar(2.0f), HostTensor::scalar(1.0f)}),
              ElementsAreArray<uint16_t>({0x3C00, curve_word(0.3516)}));
  // A threshold of 0 holds, so every z above 0 is the identity; beta 1 + 2^-11 multiplies as its float16, 1.0, and
  // divides as itself.
  const float beta = 1 + 0x1p-11f;
  const auto identity = [&](float x) { return curve_word(x * float{kivra::Float16(beta)} * (1.0f / beta)); };
  EXPECT_THAT(
      float16_results("Softplus_fp16@fe*2.t*2", {1, 3, 100}, {HostTensor::scalar(beta), HostTensor::scalar(0.0f)}),
      ElementsAreArray<uint16_t>({identity(1), identity(3), identity(100)}));
  // 1 / (1 + 2^-11) is about 0.99951, one float16 step below 1.0, so the unequal roundings of beta
  // leave a visible trace.
  EXPECT_EQ(identity(1), 0x3BFF);
  EXPECT_THAT(float16_results("Sqrt.fp16@fe*2", {2, 4, 0, std::ldexp(1, -20)}),
              ElementsAreArray<uint16_t>({0x3DA8, curve_word(2), 0, curve_word(std::ldexp(1, -10))}));
  // Zero gives the finite word 0x7246, which is 12848, not infinity. The sign is ignored, so -4
  // gives 0.5 just as 4 does.
  EXPECT_THAT(float16_results("RSqrt.fp16@ce*2", {0, 4, std::ldexp(1, -20), -4, INFINITY}),
              ElementsAreArray<uint16_t>({0x7246, 0x3800, curve_word(1024), 0x3800, 0}));
  // 0x3A49 is one step above the float16 nearest to pi / 4, which is 0x3A48; -1 gives the same
  // word with the sign set.
  EXPECT_THAT(float16_results("Atan_fp16@fe*2", {1, -1, 1000, 60000}),
              ElementsAreArray<uint16_t>({0x3A49, 0xBA49, curve_word(1.5693), curve_word(1.5703)}));
  EXPECT_THAT(float16_results("Asin.fp16@ce*2", {-1, 0, 0.5, -0.0}),
              ElementsAreArray<uint16_t>({0xBE49, 0, curve_word(0.5234), 0x8000}));
  const std::vector<uint16_t> sines = float16_results("Sin_fp16@ce*2", {1.5703, -std::numbers::pi / 6, INFINITY});
  EXPECT_EQ(sines[0], 0x3C00);
  EXPECT_EQ(sines[1], 0xB800);
  // Masking the sign and asking for more than 0x7C00 accepts any NaN, whatever its sign or
  // payload.
  EXPECT_GT(sines[2] & 0x7FFF, 0x7C00);
  EXPECT_THAT(float16_results("Cos_fp16@fe*2", {0, std::numbers::pi}), ElementsAreArray<uint16_t>({0x3C00, 0xBC00}));
}

// Blocks whose elements both lie away from the start of a block take the root of the magnitude in float.
TEST(Float16Curves, RootsOfOffsetBlocksFallBack) {
  // With 3 * 9 * 40 = 1080 elements the words run from 0 to 0x0437. The same spec serves as input
  // and output, so both are padded.
  const TensorSpec spec{"ce", {1, 3, 9, 40}, {}, {0, 3, 1, 5}};
  // Has to exist before the run, since the warnings are logged while the operator works.
  const LogCapture log;
  const OpRun run = run_op("RSqrt.fp16@ce*2", {spec}, {every_float16(spec)});
  EXPECT_TRUE(log.contains("WARNING:fp16_sqrt_rsqrt is falling back due to crouton padding!"));
  EXPECT_TRUE(log.contains("WARNING:FP16 sqrt_rsqrt using slow path!!"));
  const std::vector<uint16_t> words = words_of(run.output());
  for (size_t i = 0; i < words.size(); ++i) {
    // At word 0 this is 1 / 0, so infinity is expected here, unlike the 0x7246 of the usual steps.
    ASSERT_EQ(words[i], curve_word(1.0f / std::sqrt(std::abs(curve_value(static_cast<uint16_t>(i)))))) << i;
  }
  // Words from all over the range, negative ones included.
  const auto spread = [](size_t i) { return static_cast<uint16_t>(i * 61); };
  const OpRun roots = run_op("Sqrt.fp16@ce*2", {spec}, {float16_words(spec, spread)});
  expect_each_word("Sqrt.fp16@ce*2", words_of(roots.output()),
                   [&](size_t i) { return curve_word(std::sqrt(std::abs(curve_value(spread(i))))); });
}

}  // namespace
}  // namespace vrek::testing

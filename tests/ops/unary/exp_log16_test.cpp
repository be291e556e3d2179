// Exp, Exp2, Elu_16, Log_16 and the logits of 16-bit codes over every code against the functions in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace exp_log16 {

HostTensor number(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

struct Encodings {
  Quantization in, out;
};

// Every code of every variant that matches, against `exact` in output codes (unclamped), within `allowed(exact)`.
void expect_codes(const char* pattern, size_t count, const Encodings& encodings,
                  const std::function<double(double)>& exact, const std::function<double(double)>& allowed,
                  const std::vector<HostTensor>& more = {}) {
  const auto variants = variants_matching(pattern);
  EXPECT_EQ(variants.size(), count) << pattern;
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.signature + " " + std::to_string(encodings.in.step));
    const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, encodings.in, {0, 3, 1, 0});
    std::vector<HostTensor> inputs = {HostTensor::from_codes(in, every_code(65536))};
    inputs.insert(inputs.end(), more.begin(), more.end());
    const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims, encodings.out)}, inputs);
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    for (int code = 0; code < 65536; ++code) {
      const double x = double{encodings.in.step} * (code - encodings.in.offset);
      const double y = exact(x) / encodings.out.step + encodings.out.offset;
      ASSERT_LE(std::fabs(results[code] - std::clamp(y, 0.0, 65535.0)), allowed(y)) << code;
    }
  }
}

TEST(Exp16, EveryCodeFollowsTheExponential) {
  const auto within = [](double y) { return 1 + 0x1p-12 * y; };
  const auto exp = [](double x) { return std::exp(x); };
  expect_codes("Exp(\\^010)?@.*H\\*2", 8, {{32768, 1.0f / 4096}, {0, 1.0f / 4096}}, exp, within);
  expect_codes("Exp(\\^010)?@.*H\\*2", 8, {{40000, 0.001f}, {300, 0.01f}}, exp, within);
  const auto exp2 = [](double x) { return std::exp2(x); };
  expect_codes("Exp2@.*", 4, {{32768, 1.0f / 2048}, {100, 1.0f / 1024}}, exp2, within);
}

TEST(Exp16, WorkedCodes) {
  const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, 1.0f / 4096}};
  const auto codes = HostTensor::from_codes(in, {32768, 0, 65535, 32768 + 4096});
  // 1.0, e^-8 (below one step), e^8 (past the top) and e.
  EXPECT_THAT(run_op("Exp@fH*2", {{"fH", in.dims, {0, 1.0f / 4096}}}, {codes}).output().codes(),
              ::testing::ElementsAre(4096, 1, 65535, ::testing::AllOf(::testing::Ge(11133), ::testing::Le(11135))));
  // Below the zero the fraction of 2^(-t) is taken from 65536: codes worked through the integer steps by hand.
  const TensorSpec below{"fH", {1, 1, 1, 4}, in.quant};
  EXPECT_THAT(run_op("Exp@fH*2", {{"fH", below.dims, {0, 1.0f / 4096}}},
                     {HostTensor::from_codes(below, {12198, 16272, 18604, 21459})})
                  .output()
                  .codes(),
              ::testing::ElementsAre(27, 73, 129, 259));
  // 1 / step = 32771 = 2^15 (1 + 1.5 * 2^-14) is a tie for the 15-bit mantissa, which rounds up: 1.0 gives 32772.
  const TensorSpec three{"fH", {1, 1, 1, 3}, in.quant};
  EXPECT_THAT(
      run_op("Exp@fH*2", {{"fH", three.dims, {0, 1.0f / 32771}}}, {HostTensor::from_codes(three, {32768, 25000, 1537})})
          .output()
          .codes(),
      ::testing::ElementsAre(32772, 4919, 16));
  // Far beyond the shifts that the exponent allows: 65535 above, the output's zero below.
  const TensorSpec wide{"fH", {1, 1, 1, 2}, {32768, 0.01f}};
  EXPECT_THAT(run_op("Exp@fH*2", {{"fH", wide.dims, {700, 0.01f}}}, {HostTensor::from_codes(wide, {40000, 20000})})
                  .output()
                  .codes(),
              ::testing::ElementsAre(65535, 700));
  // Base 2 at a step of 1/4 doubles every four codes.
  const TensorSpec quarter{"cH", {1, 1, 1, 4}, {1000, 0.25f}};
  const auto twos = HostTensor::from_codes(quarter, {1000, 1004, 1008, 1012});
  EXPECT_THAT(run_op("Exp2@cH*2", {{"cH", quarter.dims, {50, 1.0f / 64}}}, {twos}).output().codes(),
              ::testing::ElementsAre(50 + 64, 50 + 128, 50 + 256, 50 + 512));
}

// Zeros at the ends of the 32-bit range put every code 2^31 steps from them, in 64 bits: far above, the exponential
// saturates, and far below it is the output's zero.
TEST(Exp16, FarZeros) {
  struct Case {
    const char* signature;
    int32_t zero;
    double expected;
  };
  const Case kCases[] = {{"Exp2@fH*2", INT32_MIN, 65535},
                         {"Exp@fH*2", INT32_MIN, 65535},
                         {"Exp2@fH*2", INT32_MAX, 700},
                         {"Exp@fH*2", INT32_MAX, 700}};
  for (const Case& example : kCases) {
    const TensorSpec in{"fH", {1, 1, 1, 3}, {example.zero, 1.0f / 1024}};
    const OpRun run =
        run_op(example.signature, {{"fH", in.dims, {700, 0.01f}}}, {HostTensor::from_codes(in, {0, 1000, 65535})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::Each(example.expected)) << example.signature << " " << example.zero;
  }
}

// Input steps so large beside the output's that the products of codes and the 15-bit factor, shifted by its exponent,
// pass 64 bits: every code but the zero's saturates, to the top or to the output's zero, and the logarithm takes every
// positive input as 2^17 less a step.
TEST(ExpLog16, InputStepsWhoseShiftsPassSixtyFourBitsSaturate) {
  for (const float step : {0x1p40f, 0x1p50f, 0x1p60f}) {
    const TensorSpec in{"fH", {1, 1, 1, 6}, {32768, step}};
    const auto codes = HostTensor::from_codes(in, {32768, 32769, 36864, 65535, 28672, 0});
    for (const char* signature : {"Exp@fH*2", "Exp2@fH*2"}) {
      EXPECT_THAT(run_op(signature, {{"fH", in.dims, {5, 1.0f}}}, {codes}).output().codes(),
                  ::testing::ElementsAre(6, 65535, 65535, 65535, 5, 5))
          << signature << " " << step;
    }
    const TensorSpec alpha{"ff", {1, 1, 1, 1}};
    EXPECT_THAT(run_op("Elu_16@fH*2.t", {{"fH", in.dims, {5, 1.0f}}}, {codes, HostTensor::from_values(alpha, {1})})
                    .output()
                    .codes(),
                ::testing::ElementsAre(5, 65535, 65535, 65535, 4, 4))
        << step;
    const std::vector<double> logs =
        run_op("Log_16@fH*2", {{"fH", in.dims, {0, 1.0f / 1024}}}, {codes}).output().codes();
    for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(logs[i], std::log(0x1p17) * 1024, 2) << step << " " << i;
  }
}

TEST(Elu16, LinearAboveTheZeroAndAlphaTimesExpBelow) {
  for (const double alpha : {1.0, 0.3}) {
    const auto elu = [=](double x) { return x >= 0 ? x : alpha * std::expm1(x); };
    // One bit dropped on the positive side, and the exponential's error below.
    expect_codes("Elu_16@.*", 4, {{32768, 1.0f / 2048}, {20000, 1.0f / 2048}}, elu, [](double) { return 2.0; },
                 {number(alpha)});
  }
  const TensorSpec in{"fH", {1, 1, 1, 3}, {32768, 1.0f / 1024}};
  const auto codes = HostTensor::from_codes(in, {32768 + 7, 0, 32768});
  // Equal encodings drop the lowest bit: 7 becomes 6. Far below, the asymptote z - alpha / step.
  EXPECT_THAT(run_op("Elu_16@fH*2.t", {in}, {codes, number(0.5)}).output().codes(),
              ::testing::ElementsAre(32768 + 6, 32768 - 512, 32768));
  // An alpha of 307.2 output steps: the asymptote 32460.8 is truncated, and the zero itself is on the linear side.
  EXPECT_THAT(run_op("Elu_16@fH*2.t", {in}, {codes, number(0.3)}).output().codes(),
              ::testing::ElementsAre(32768 + 6, 32460, 32768));
  // The asymptote is formed in one fused step: 100 - 0.3 * 500 is -49.999997 before it is truncated to -49, where
  // a rounded product would give -50. Codes worked through the integer steps by hand.
  const TensorSpec near_zero{"fH", {1, 1, 1, 3}, in.quant};
  EXPECT_THAT(run_op("Elu_16@fH*2.t", {{"fH", near_zero.dims, {100, 0.002f}}},
                     {HostTensor::from_codes(near_zero, {32767, 32700, 32000}), number(0.3)})
                  .output()
                  .codes(),
              ::testing::ElementsAre(100, 91, 21));
}

TEST(Log16, EveryCodeFollowsTheLogarithm) {
  const Encodings kCases[] = {
      {{32768, 1.0f / 4096}, {32768, 1.0f / 4096}},
      {{100, 0.01f}, {20000, 0.001f}},
  };
  for (const Encodings& example : kCases) {
    // At or below the zero the input counts as 2^-16.
    const double floor_value = std::log(0x1p-16);
    const auto log = [=](double x) { return x <= 0 ? floor_value : std::log(x); };
    // Where an input step is no whole number of 2^-15, the normalized input drops the rest: 0.68 of 327.68 at 0.01.
    const double per_step = example.in.step * 32768.0;
    const double dropped = std::log(per_step / std::floor(per_step)) / example.out.step;
    const auto within = [=](double y) { return 1 + 1e-5 * std::fabs(y) + dropped; };
    expect_codes("Log_16@.H\\*2", 4, example, log, within);
  }
  // One step of 2^-15 above the zero is ln 2^-15 = -340695 / 2^15; 1.0 is the output's zero.
  const TensorSpec in{"fH", {1, 1, 1, 2}, {1000, 0x1p-15f}};
  const OpRun run =
      run_op("Log_16@fH*2", {{"fH", in.dims, {2000, 1.0f / 16}}}, {HostTensor::from_codes(in, {1001, 1000 + 32768})});
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(2000 - 166, 2000));
  // 2^-15 / step is 1 + 1.5 * 2^-14 here, a tie for the 15-bit mantissa; taken a little below first, it rounds down:
  // ln 2.44 gives 62016 where the exact value 62018.5 lies, and ln 0.368 gives 12, not 10 (codes by hand).
  const TensorSpec fine{"fH", {1, 1, 1, 3}, {0, 1.0f / 16384}};
  const OpRun tie = run_op("Log_16@fH*2", {{"fH", fine.dims, {32768, 1.0f / 32771}}},
                           {HostTensor::from_codes(fine, {16384, 40000, 6030})});
  EXPECT_THAT(tie.output().codes(), ::testing::ElementsAre(32768, 62016, 12));
}

TEST(Log16, ReferenceWritesZeroAtAndBelowZero) {
  const TensorSpec spec{"ff", {1, 1, 1, 5}};
  const double inf = std::numeric_limits<double>::infinity();
  const OpRun run = run_op("Log_16@t*2", {spec}, {HostTensor::from_values(spec, {0, -1, std::exp(1.0), inf, 0.5})});
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(0, 0, ::testing::DoubleNear(1, 1e-6), inf,
                                                            ::testing::DoubleNear(-0.693147, 1e-6)));
}

double logit(double p, double eps) {
  p = std::clamp(p, eps, 1 - eps);
  return std::log(p / (1 - p));
}

TEST(Logit16, ReferencesClampToEps) {
  const TensorSpec in{"fH", {1, 1, 1, 4}, {0, 1.0f / 1000}};
  const TensorSpec out{"fH", in.dims, {32768, 1.0f / 2048}};
  const auto codes = HostTensor::from_codes(in, {500, 0, 1000, 900});
  const std::vector<double> results = run_op("Logit@fH*2.t", {out}, {codes, number(0.01)}).output().codes();
  EXPECT_EQ(results[0], 32768);
  EXPECT_EQ(results[1], std::nearbyint(32768 + logit(0.0, 0.01) * 2048));
  EXPECT_EQ(results[2], std::nearbyint(32768 + logit(1.0, 0.01) * 2048));
  EXPECT_NEAR(results[3], 32768 + logit(0.9, 0.01) * 2048, 0.51);

  const TensorSpec halves{"fe", {1, 1, 1, 3}};
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THAT(
      run_op("Logit@fe*2.t", {halves}, {HostTensor::from_values(halves, {0, 1, 0.75}), number(0)}).output().values(),
      ::testing::ElementsAre(-inf, inf, ::testing::DoubleNear(std::log(3.0), 1e-3)));
}

TEST(Logit16, FixedPointFormNearTheFunctionAndSymmetric) {
  const Quantization in{0, 0x1p-16f}, out{32768, 1.0f / 4096};
  const TensorSpec spec{"fH", {1, 16, 64, 64}, in};
  const auto codes = HostTensor::from_codes(spec, every_code(65536));
  const double eps = 1e-4;
  const std::vector<double> fast =
      run_op("Logit_qu16_opt@fH*2.t", {{"fH", spec.dims, out}}, {codes, number(eps)}).output().codes();
  const std::vector<double> reference =
      run_op("Logit@fH*2.t", {{"fH", spec.dims, out}}, {codes, number(eps)}).output().codes();
  EXPECT_EQ(fast[32768], 32768);
  for (int code = 1; code < 65536; ++code) {
    const double p = code * 0x1p-16;
    ASSERT_NEAR(fast[code], std::clamp(32768 + logit(p, eps) * 4096, 0.0, 65535.0), 2) << code;
    // From about 0.9 up and 0.1 down the fixed point does not reach, and the float value stands.
    if (p >= 0.89997 || p <= 0.10003) {
      ASSERT_EQ(fast[code], reference[code]) << code;
    }
    if (code > 6554 && code < 58982) {
      ASSERT_NEAR(fast[code] - 32768, 32768 - fast[65536 - code], 1) << code;
    }
  }
  // Other encodings take the float value throughout.
  const TensorSpec other{"fH", {1, 1, 1, 3}, {100, 1.0f / 50000}};
  const auto some = HostTensor::from_codes(other, {100, 25100, 40000});
  EXPECT_EQ(run_op("Logit_qu16_opt@fH*2.t", {{"fH", other.dims, out}}, {some, number(eps)}).output().codes(),
            run_op("Logit@fH*2.t", {{"fH", other.dims, out}}, {some, number(eps)}).output().codes());
  // So does an output whose zero is not the code of one half.
  const TensorSpec off_centre{"fH", spec.dims, {30000, 1.0f / 4096}};
  EXPECT_EQ(run_op("Logit_qu16_opt@fH*2.t", {off_centre}, {codes, number(eps)}).output().codes(),
            run_op("Logit@fH*2.t", {off_centre}, {codes, number(eps)}).output().codes());
}

}  // namespace exp_log16
}  // namespace vrek::testing

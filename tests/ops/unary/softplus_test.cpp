// Softplus: the reference against the function in double precision, and the 16-bit form over every code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

HostTensor number(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

double softplus(double x, double beta) { return std::log1p(std::exp(beta * x)) / beta; }

TEST(SoftplusReference, FollowsTheFunctionAndItsThreshold) {
  struct Case {
    double beta, threshold;
  };
  const Case kCases[] = {{1, 20}, {2, 3}, {0.5, -1}};  // a negative threshold keeps the logarithm everywhere
  const TensorSpec spec{"ff", {1, 3, 5, 7}};
  const auto in = HostTensor::random(spec, 9, -12, 12);
  for (const Case& example : kCases) {
    const OpRun run = run_op("Softplus.ref@t*4", {spec}, {in, number(example.beta), number(example.threshold)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> x = in.values(), results = run.output().values();
    for (size_t i = 0; i < x.size(); ++i) {
      const bool linear = example.threshold >= 0 && example.beta * x[i] > example.threshold;
      const double exact = linear ? x[i] : softplus(x[i], example.beta);
      EXPECT_NEAR(results[i], exact, 1e-5 * std::max(1.0, std::fabs(exact))) << x[i] << " " << example.beta;
    }
  }
  // Quantized tensors go through their encodings.
  const TensorSpec codes{"cB", {1, 1, 1, 2}, {100, 0.125f}};
  const OpRun run =
      run_op("Softplus.ref@t*4", {codes}, {HostTensor::from_codes(codes, {100, 140}), number(1), number(20)});
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(106, 140));  // ln 2 / 0.125 = 5.5 goes to 6; 5 stays 5
  // e^-20 is lost when 1 is added in single precision, so the logarithm is 0, not 2.06e-9.
  const TensorSpec one{"ff", {1, 1, 1, 1}};
  EXPECT_THAT(
      run_op("Softplus.ref@t*4", {one}, {HostTensor::from_values(one, {-20}), number(1), number(20)}).output().values(),
      ::testing::ElementsAre(0));
}

TEST(Softplus16, EveryCodeIsNearTheFunction) {
  struct Case {
    Quantization in, out;
    double beta, threshold;
  };
  const Case kCases[] = {
      {{32768, 1.0f / 4096}, {0, 1.0f / 4096}, 1, 20},  // linear above 5
      {{30000, 0.01f}, {100, 0.01f}, 2, 1.5},
      {{0, 0.002f}, {5, 0.003f}, 0.5, -1},
  };
  const auto variants = variants_matching("Softplus_16@.*");
  EXPECT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    for (const Case& example : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(example.beta));
      const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, example.in);
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, in.dims, example.out)},
                 {HostTensor::from_codes(in, every_code(65536)), number(example.beta), number(example.threshold)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      const double linear_above = example.threshold >= 0 ? std::min(example.threshold, 5.0) : 5.0;
      for (int code = 0; code < 65536; ++code) {
        const double x = double{example.in.step} * (code - example.in.offset);
        const double y = example.beta * x;
        const double s = y > linear_above ? y : std::log1p(std::exp(y));
        const double exact = std::clamp(s / example.beta / example.out.step + example.out.offset, 0.0, 65535.0);
        // The quartic is within about 0.0125 of ln(1 + e^y) between -2 and 5.
        const double allowed = 1 + 0.0125 / example.beta / example.out.step;
        ASSERT_LE(std::fabs(results[code] - exact), allowed) << code << ", y " << y;
      }
    }
  }
}

TEST(Softplus16, WorkedValuesAndAZeroSlope) {
  const TensorSpec in{"fH", {1, 1, 1, 4}, {1000, 0.5f}};
  const TensorSpec out{"fH", in.dims, {10, 1.0f / 1024}};
  // y = 0 gives the quartic's constant 0.70310849, not ln 2: 10.5 + 719.98 truncates to 730.
  // y = 6 and 7 lie above 5 and stay linear; y = -3 uses the exponential, ln(1 + e^-3) = 0.0486.
  const OpRun run = run_op("Softplus_16@fH*2.t*2", {out},
                           {HostTensor::from_codes(in, {1000, 1012, 1014, 994}), number(1), number(10)});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> codes = run.output().codes();
  EXPECT_EQ(codes[0], 730);
  EXPECT_EQ(codes[1], 10 + 6 * 1024);
  EXPECT_EQ(codes[2], 10 + 7 * 1024);
  EXPECT_NEAR(codes[3], 10 + std::log1p(std::exp(-3.0)) * 1024, 1.5);
  // A negative slope divides by itself: at x = 0 the quartic's constant becomes -0.703 (30000.5 - 719.98 truncates to
  // 29280), and x = -6 gives y = 6, linear, so -6.
  const TensorSpec pair{"fH", {1, 1, 1, 2}, in.quant};
  EXPECT_THAT(run_op("Softplus_16@fH*2.t*2", {{"fH", pair.dims, {30000, 1.0f / 1024}}},
                     {HostTensor::from_codes(pair, {1000, 988}), number(-1), number(10)})
                  .output()
                  .codes(),
              ::testing::ElementsAre(29280, 30000 - 6 * 1024));
  // A threshold of 0 makes every positive y linear; y = -2 itself still takes the quartic, 0.139227 (by hand), where
  // the function is 0.126928.
  const TensorSpec three{"fH", {1, 1, 1, 3}, in.quant};
  EXPECT_THAT(run_op("Softplus_16@fH*2.t*2", {{"fH", three.dims, out.quant}},
                     {HostTensor::from_codes(three, {1002, 1000, 996}), number(1), number(0)})
                  .output()
                  .codes(),
              ::testing::ElementsAre(10 + 1024, 730, 153));
  // Far below zero the exponential passes below every float and gives 0, so the code is the output's zero.
  const TensorSpec far{"fH", {1, 1, 1, 2}, {40000, 0.5f}};
  EXPECT_THAT(run_op("Softplus_16@fH*2.t*2", {{"fH", far.dims, out.quant}},
                     {HostTensor::from_codes(far, {0, 39000}), number(1), number(10)})
                  .output()
                  .codes(),
              ::testing::ElementsAre(10, 10));
  for (double beta : {0.0, static_cast<double>(INFINITY), static_cast<double>(NAN)}) {
    const OpRun refused =
        run_op("Softplus_16@fH*2.t*2", {out}, {HostTensor::from_codes(in, {1000, 1, 2, 3}), number(beta), number(1)});
    EXPECT_EQ(refused.status, kivra::to_result(kivra::GraphStatus::BadParameter)) << beta;
  }
}

}  // namespace
}  // namespace vrek::testing

// gelu_16, HardSwish and Hardsigmoid_16 over every code against the functions in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace gates16 {

struct Encodings {
  Quantization in, out;
};

// The largest distance from the exact code over every input code, for each variant that matches `pattern`.
void expect_every_code(const char* pattern, size_t variant_count, const Encodings& encodings,
                       const std::function<double(double)>& exact, double allowed,
                       const std::vector<HostTensor>& more = {}) {
  const auto variants = variants_matching(pattern);
  EXPECT_EQ(variants.size(), variant_count) << pattern;
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.signature + " " + std::to_string(encodings.in.step));
    const bool is_signed = variant.types[1][1] == 'h';
    const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, encodings.in, {0, 5, 1, 0});
    std::vector<double> codes = every_code(65536);
    if (is_signed) {
      for (double& code : codes) code -= 32768;
    }
    std::vector<HostTensor> inputs = {HostTensor::from_codes(in, codes)};
    inputs.insert(inputs.end(), more.begin(), more.end());
    const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims, encodings.out)}, inputs);
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    const double low = is_signed ? -32768 : 0;
    double worst = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      const double x = double{encodings.in.step} * (codes[i] - encodings.in.offset);
      const double expected = std::clamp(exact(x) / encodings.out.step + encodings.out.offset, low, low + 65535);
      worst = std::max(worst, std::fabs(results[i] - expected));
    }
    EXPECT_LE(worst, allowed);
  }
}

double gelu(double x) { return x * (1 + std::erf(x / std::sqrt(2.0))) / 2; }
double hard_swish(double x) { return x * std::clamp(x + 3, 0.0, 6.0) / 6; }

TEST(Gelu16, EveryCodeFollowsTheFunction) {
  const Encodings kCases[] = {
      {{32768, 1.0f / 4096}, {32768, 1.0f / 4096}},
      {{30000, 0.0011f}, {2000, 0.0007f}},
      {{0, 1.0f / 8192}, {100, 1.0f / 16384}},
  };
  // The erf is good to 4 parts in 2048 of the input's magnitude: up to 8 * 2^-9 codes at 8 units of x.
  for (const Encodings& example : kCases) {
    const double allowed = 2 + 4.0 / 2048 * 8 * example.in.step / example.out.step * 4096;
    expect_every_code("gelu_16.*", 6, example, gelu, allowed);
  }
}

TEST(Gelu16, WorkedCodes) {
  const TensorSpec in{"cH", {1, 1, 1, 4}, {32768, 1.0f / 1024}};
  const TensorSpec out{"cH", in.dims, {1000, 1.0f / 1024}};
  // The zero; far below it, where the argument of erf saturates and the polynomial gives 2047 rather than 2048, so
  // that 1/4096 of |x| is left: 6144 / 4096 rounds to 2 and 32768 / 4096 is 8; far above, x (1 - 1/4096).
  const auto codes = HostTensor::from_codes(in, {32768, 32768 - 6 * 1024, 0, 32768 + 8 * 1024});
  EXPECT_THAT(run_op("gelu_16_crt@cH*2", {out}, {codes}).output().codes(),
              ::testing::ElementsAre(1000, 998, 992, 1000 + 8 * 1024 - 2));
  // Just below saturation the erf has reached 2048, and what is left is below half a code.
  const TensorSpec pair{"cH", {1, 1, 1, 2}, in.quant};
  const auto near = HostTensor::from_codes(pair, {32768 - 5 * 1024, 32768 - 4608});
  EXPECT_THAT(run_op("gelu_16_crt@cH*2", {{"cH", pair.dims, out.quant}}, {near}).output().codes(),
              ::testing::ElementsAre(1000, 1000));
  // Codes worked through the integer steps by hand, where each Horner step's half of an odd coefficient, or the
  // argument's scale of exactly 32768 / sqrt(2) per step, moves the result by a code.
  const TensorSpec some{"fH", {1, 1, 1, 5}, {30000, 0.0011f}};
  EXPECT_THAT(run_op("gelu_16@fH*2", {{"fH", some.dims, {2000, 0.0007f}}},
                     {HostTensor::from_codes(some, {26144, 30219, 32886, 25592, 30267})})
                  .output()
                  .codes(),
              ::testing::ElementsAre(2000, 2205, 6531, 2000, 2259));
}

TEST(HardSwish16, EveryCodeFollowsTheFunction) {
  const LogCapture log;
  // Ratios of steps from 1 / 32 to 32, and codes of both signs.
  expect_every_code("HardSwish@.H\\*2", 4, {{32768, 1.0f / 1024}, {32768, 1.0f / 1024}}, hard_swish, 1);
  expect_every_code("HardSwish@.H\\*2", 4, {{20000, 1.0f / 2048}, {100, 1.0f / 64}}, hard_swish, 1);
  // At 30 output steps to the input's, the 15-bit mantissas cost a code more (measured: 2.0).
  expect_every_code("HardSwish@.H\\*2", 4, {{40000, 0.01f}, {5000, 0.01f / 30}}, hard_swish, 2);
  EXPECT_FALSE(log.contains("reference code")) << log.text();
  // Signed codes take the float form.
  expect_every_code("HardSwish@.h\\*2", 2, {{-100, 1.0f / 1024}, {50, 1.0f / 2048}}, hard_swish, 0.5);
  EXPECT_TRUE(log.contains("hardswish:100:WARNING:Hardswish u16 using reference code")) << log.text();
}

TEST(HardSwish16, WorkedCodeAndRatiosBeyondTheFixedPoint) {
  const TensorSpec in{"fH", {1, 1, 1, 2}, {32768, 1.0f / 1024}};
  const auto codes = HostTensor::from_codes(in, {32768 + 1024, 32768 - 1024});  // 1 and -1
  EXPECT_THAT(run_op("HardSwish@fH*2", {{"fH", in.dims, in.quant}}, {codes}).output().codes(),
              ::testing::ElementsAre(32768 + 683, 32768 - 341));
  for (const float ratio : {0x1p-16f, 64.0f}) {
    const LogCapture log;
    expect_every_code("HardSwish@fH\\*2", 1, {{32768, 1.0f / 1024}, {32768, 1.0f / 1024 / ratio}}, hard_swish, 0.5);
    EXPECT_TRUE(log.contains("Hardswish u16 using reference code")) << ratio;
  }
  // Codes worked through the integer steps by hand: at a ratio of 48 the multiplier takes a left shift of 6, and at
  // 0.0013 / 0.0011 the mantissa of the ratio rounds half away from zero.
  const TensorSpec two{"fH", {1, 1, 1, 2}, in.quant};
  EXPECT_THAT(run_op("HardSwish@fH*2", {{"fH", two.dims, {100, 1.0f / 1024 / 48}}},
                     {HostTensor::from_codes(two, {32978, 33414})})
                  .output()
                  .codes(),
              ::testing::ElementsAre(5485, 18865));
  const TensorSpec three{"fH", {1, 1, 1, 3}, {32768, 0.0013f}};
  EXPECT_THAT(run_op("HardSwish@fH*2", {{"fH", three.dims, {1000, 0.0011f}}},
                     {HostTensor::from_codes(three, {32921, 33413, 30473})})
                  .output()
                  .codes(),
              ::testing::ElementsAre(1097, 1488, 993));
  // The least ratio that the fixed point takes.
  const LogCapture log;
  expect_every_code("HardSwish@fH\\*2", 1, {{32768, 1.0f / 1024}, {32768, 32.0f}}, hard_swish, 1);
  EXPECT_FALSE(log.contains("reference code")) << log.text();
}

HostTensor number(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

TEST(HardSigmoid16, EveryCodeInSixtyFourThousandthsOfOne) {
  const double alpha = 1.0 / 6, beta = 0.5;
  const auto exact = [=](double x) { return std::clamp(alpha * x + beta, 0.0, 1.0); };
  // The output's own encoding is not read: the codes are 65536ths.
  expect_every_code("Hardsigmoid_16@.*", 4, {{32768, 1.0f / 4096}, {0, 1.0f / 65536}}, exact, 1,
                    {number(alpha), number(beta)});
  expect_every_code("Hardsigmoid_16@.*", 4, {{1000, 0.5f}, {0, 1.0f / 65536}},  // a slope above 1 per code
                    [](double x) { return std::clamp(3 * x + 0.25, 0.0, 1.0); }, 1, {number(3), number(0.25)});

  const TensorSpec in{"cH", {1, 1, 1, 4}, {32768, 1.0f / 1024}};
  const auto codes = HostTensor::from_codes(in, {32768, 32768 + 3072, 32768 - 3072, 65535});
  EXPECT_THAT(run_op("Hardsigmoid_16@cH*2.t*2", {in}, {codes, number(alpha), number(beta)}).output().codes(),
              ::testing::ElementsAre(32768, 65535, 0, 65535));
  // A slope of 3/4 of a unit per code is exact in Q31, so every product rounds half up: d = 2 gives 1.5, up to 2.
  const TensorSpec all{"fH", {1, 1, 256, 256}, {32768, 1.0f / 65536}};
  const std::vector<double> results =
      run_op("Hardsigmoid_16@fH*2.t*2", {all},
             {HostTensor::from_codes(all, every_code(65536)), number(0.75), number(0.5)})
          .output()
          .codes();
  ASSERT_EQ(results.size(), 65536u);
  for (int code = 0; code < 65536; ++code) {
    ASSERT_EQ(results[code], std::clamp(std::floor(0.75 * (code - 32768) + 0.5) + 32768, 0.0, 65535.0)) << code;
  }
  // A negative slope falls from the offset: x of 0, 3, -3 and 32 give 0.25, below 0, above 1 and below 0.
  EXPECT_THAT(run_op("Hardsigmoid_16@cH*2.t*2", {in}, {codes, number(-1), number(0.25)}).output().codes(),
              ::testing::ElementsAre(16384, 0, 65535, 0));
  // A negative offset lowers every value: 0.2 x - 0.1 at x of 0, 3, -3 and 32.
  EXPECT_THAT(run_op("Hardsigmoid_16@cH*2.t*2", {in}, {codes, number(0.2), number(-0.1)}).output().codes(),
              ::testing::ElementsAre(0, 32768, 0, 65535));
}

}  // namespace gates16
}  // namespace vrek::testing

// Cos_16 and Sin_16 in every layout, memory and signedness, over every code, against the functions in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

constexpr double kPi = std::numbers::pi;

struct Wave {
  const char* op;
  double (*exact)(double);
  double codes;  // how far from the exact code a result may lie, at an output step of 2^-14
};

const Wave kWaves[] = {
    {"Cos_16", [](double x) { return std::cos(x); }, 4},
    {"Sin_16", [](double x) { return std::sin(x); }, 3},
};

TEST(Waves16, EveryCodeFollowsTheFunction) {
  struct Case {
    Quantization in, out;
  };
  for (const Wave& wave : kWaves) {
    const auto variants = variants_matching((std::string(wave.op) + "@.*").c_str());
    EXPECT_EQ(variants.size(), 6u);
    for (const Variant& variant : variants) {
      const bool is_signed = variant.types[1][1] == 'h';
      const int32_t middle = is_signed ? 0 : 32768;
      const Case kCases[] = {
          {{middle, static_cast<float>(kPi / 32768)}, {middle, 1.0f / 16384}},
          {{middle + 1000, 0.001f}, {middle - 5000, 1.0f / 8192}},
          {{middle - 77, 0.05f}, {middle + 20000, 1.0f / 20000}},  // saturates above
      };
      for (const Case& example : kCases) {
        SCOPED_TRACE(variant.signature + " " + std::to_string(example.in.step));
        const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, example.in, {0, 3, 1, 0});
        std::vector<double> codes = every_code(65536);
        if (is_signed) {
          for (double& code : codes) code -= 32768;
        }
        const OpRun run =
            run_op(variant.signature, {variant.operand(0, in.dims, example.out)}, {HostTensor::from_codes(in, codes)});
        ASSERT_EQ(run.status, 0);
        const std::vector<double> results = run.output().codes();
        const double low = is_signed ? -32768 : 0, high = low + 65535;
        double worst = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
          const double x = double{example.in.step} * (codes[i] - example.in.offset);
          const double exact = std::clamp(wave.exact(x) / example.out.step + example.out.offset, low, high);
          worst = std::max(worst, std::fabs(results[i] - exact));
        }
        // The bound holds in units of 2^-14; a finer output step counts more codes, and half a code of rounding.
        const double finer = 0x1p-14 / example.out.step;
        EXPECT_LE(worst, finer > 1 ? wave.codes * finer + 0.5 : wave.codes);
      }
    }
  }
}

TEST(Waves16, WorkedValues) {
  const TensorSpec in{"fH", {1, 1, 1, 3}, {32768, static_cast<float>(kPi / 32768)}};
  const TensorSpec out{"fH", in.dims, {32768, 1.0f / 16384}};
  const auto codes = HostTensor::from_codes(in, {32768, 0, 32768 + 16384});  // 0, -pi, pi / 2
  const std::vector<double> cosines = run_op("Cos_16@fH*2", {out}, {codes}).output().codes();
  EXPECT_EQ(cosines[0], 49152);
  EXPECT_EQ(cosines[1], 16384);
  // pi / 2 folds to the phase below it, so the cosine lies a few codes below the zero.
  EXPECT_LT(cosines[2], 32768);
  EXPECT_GE(cosines[2], 32764);
  const std::vector<double> sines = run_op("Sin_16@fH*2", {out}, {codes}).output().codes();
  EXPECT_EQ(sines[0], 32768);
  EXPECT_EQ(sines[1], 32768);
  // At a step of 0.0013 the phase multiplier 888634.9 rounds up; codes worked through the integer steps by hand.
  const TensorSpec fine{"fH", {1, 1, 1, 2}, {32768, 0.0013f}};
  const auto two = HostTensor::from_codes(fine, {2, 33079});
  EXPECT_THAT(run_op("Cos_16@fH*2", {{"fH", fine.dims, out.quant}}, {two}).output().codes(),
              ::testing::ElementsAre(35772, 47831));
  EXPECT_THAT(run_op("Sin_16@fH*2", {{"fH", fine.dims, out.quant}}, {two}).output().codes(),
              ::testing::ElementsAre(48874, 39214));
}

// Output steps near the ends of the float range make the output factor shift by a hundred bits and more: a step of
// 1e-40 saturates every positive result, and steps of 3e38 and more leave every result at the zero.
TEST(Waves16, ExtremeOutputStepsSaturateOrVanish) {
  struct Case {
    const char* op;
    float out_step;
    double expected;
  };
  const Case kCases[] = {
      {"Cos_16", 1e-40f, 65535}, {"Sin_16", 1e-40f, 65535},   {"Cos_16", 3e38f, 32768},
      {"Sin_16", 3e38f, 32768},  {"Cos_16", INFINITY, 32768}, {"Sin_16", INFINITY, 32768},
  };
  // 0.25, 0.5 and 1: cosines and sines well above 0.
  const TensorSpec in{"fH", {1, 1, 1, 3}, {32768, 1.0f / 1024}};
  for (const Case& example : kCases) {
    SCOPED_TRACE(std::string(example.op) + " " + std::to_string(example.out_step));
    const OpRun run = run_op(std::string(example.op) + "@fH*2", {{"fH", in.dims, {32768, example.out_step}}},
                             {HostTensor::from_codes(in, {32768 + 256, 32768 + 512, 32768 + 1024})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::Each(example.expected));
  }
}

}  // namespace
}  // namespace vrek::testing

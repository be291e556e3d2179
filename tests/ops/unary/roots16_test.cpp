// Sqrt and RSqrt of 16-bit codes in every layout and memory, over every code, against the roots in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ops/unary/root_shifts.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

struct RootCase {
  Quantization in, out;
};

// Within a code, or a small part of the distance from the output's zero where the fixed point runs out of bits.
void expect_codes(const char* op, double (*root)(double), const RootCase& example, double relative) {
  const auto variants = variants_matching((std::string(op) + "@[fFcC]H\\*2").c_str());
  EXPECT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.signature + " " + std::to_string(example.in.step) + " " + std::to_string(example.out.step));
    const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, example.in, {0, 1, 2, 0});
    const std::vector<double> codes = every_code(65536);
    const OpRun run =
        run_op(variant.signature, {variant.operand(0, in.dims, example.out)}, {HostTensor::from_codes(in, codes)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    for (int code = 0; code < 65536; ++code) {
      const double value = double{example.in.step} * (code - example.in.offset);
      // Negative values give NaN, stored as 0; the reciprocal root of 0 is +infinity, stored as the top code.
      const double y = value < 0 ? NAN : root(value);
      const double exact = std::isnan(y) ? 0 : std::clamp(y / example.out.step + example.out.offset, 0.0, 65535.0);
      ASSERT_LE(std::fabs(results[code] - exact), 1.0 + relative * std::fabs(exact - example.out.offset))
          << code << " stands for " << value;
    }
  }
}

TEST(Sqrt16, EveryCodeIsTheRootRequantized) {
  const RootCase kCases[] = {
      {{32768, 1.0f / 4096}, {0, 1.0f / 8192}},
      {{1000, 0.01f}, {500, 0.002f}},
      {{0, 1.0f}, {100, 1.0f}},
  };
  for (const RootCase& example : kCases)
    expect_codes(
        "Sqrt", [](double x) { return std::sqrt(x); }, example, 2e-3);
}

TEST(RSqrt16, EveryCodeIsTheReciprocalRootRequantized) {
  const LogCapture log;
  const RootCase kCases[] = {
      {{32768, 1.0f / 4096}, {0, 1.0f / 256}},
      {{1000, 0.01f}, {500, 0.002f}},
      {{0, 1.0f}, {100, 1.0f / 32768}},
  };
  for (const RootCase& example : kCases)
    expect_codes(
        "RSqrt", [](double x) { return 1 / std::sqrt(x); }, example, 2e-3);
  EXPECT_FALSE(log.contains("fallback to float"));
}

// A combined scale of 2^16 and more leaves the fixed point, with a warning for each execution.
TEST(RSqrt16, ExtremeScalesGoThroughFloat) {
  const LogCapture log;
  const RootCase example{{100, 1.0f / 65536}, {0, 1.0f / 1024}};  // K = 2^18
  expect_codes(
      "RSqrt", [](double x) { return 1 / std::sqrt(x); }, example, 1e-4);
  EXPECT_TRUE(log.contains("rsqrt:202:WARNING:rsqrt_flat_impl_16b extremem quantization")) << log.text();
  EXPECT_TRUE(log.contains("rsqrt:240:WARNING:rsqrt_tile_impl_16b extremem quantization")) << log.text();
  const LogCapture at_the_bound;
  expect_codes(
      "RSqrt", [](double x) { return 1 / std::sqrt(x); }, {{0, 1.0f}, {0, 1.0f / 65536}}, 1e-4);  // K = 2^16
  EXPECT_TRUE(at_the_bound.contains("fallback to float")) << at_the_bound.text();
}

// The factor sqrt(s_in) / s_out at both ends of the shifts that the fixed point holds, from the 15-bit factor's own
// limits: the greatest factor that each end holds and the least beyond it (where the rounding carries into the next
// exponent: from 65,535 on), and one well beyond. A factor beyond either end goes through float, so the roots stay
// right there: one code above the zero at a factor of 65,535 is the top code, and a factor just below 2^-9 leaves
// every root below half a step.
TEST(Sqrt16, FactorsAtTheEndsOfTheShiftsGiveEveryCodeItsRoot) {
  const std::vector<float> factors = factors_at_the_ends(kivra::unary::kLeastRootShift, kivra::unary::kMostRootShift);
  for (const float factor : factors) {
    for (const int32_t zero : {0, 30000}) {
      expect_codes(
          "Sqrt", [](double x) { return std::sqrt(x); }, {{zero, 1.0f}, {zero, out_step_for_factor(factor)}}, 2e-3);
    }
  }
  // Below the fixed point's least shift every root is under half a step, so every code from the zero up is the zero.
  const TensorSpec in{"fH", {1, 1, 1, 3}, {0, 1.0f}};
  const OpRun run = run_op("Sqrt@fH*2", {{"fH", in.dims, {7, out_step_for_factor(factors[4])}}},
                           {HostTensor::from_codes(in, {0, 20000, 65535})});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().codes(), std::vector<double>({7, 7, 7}));
}

// The fixed point takes a code's distance from the zero in 16 bits, so a zero of -2^31 acts as a zero of 0.
TEST(Roots16, FarZeros) {
  for (const char* signature : {"Sqrt@fH*2", "RSqrt@fH*2"}) {
    const auto roots = [&](int32_t zero) {
      const TensorSpec in{"fH", {1, 1, 1, 3}, {zero, 1.0f / 1024}};
      const OpRun run =
          run_op(signature, {{"fH", in.dims, {0, 1.0f / 64}}}, {HostTensor::from_codes(in, {1, 1000, 65535})});
      EXPECT_EQ(run.status, 0);
      return run.output().codes();
    };
    EXPECT_EQ(roots(INT32_MIN), roots(0)) << signature;
  }
}

TEST(Roots16, WorkedValues) {
  struct Case {
    const char* signature;
    Quantization in, out;
    double code, expected;
  };
  const Case kCases[] = {
      {"Sqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 300, 77},  // the root of 0 is the output's zero
      {"Sqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 299, 0},   // a negative value
      {"Sqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 316, 81},  // sqrt(4) = 2
      {"Sqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 303, 79},  // 78.73: the doubled code rounds half up
      // 633.7: the product with the scale's mantissa rounds before its shift (by the integer steps, by hand).
      {"Sqrt@fH*2", {0, 1.0f / 4096}, {0, 1.0f / 256}, 25101, 634},
      {"RSqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 300, 65535},  // 1 / sqrt(0)
      {"RSqrt@fH*2", {300, 0.25f}, {77, 0.5f}, 299, 0},
      {"RSqrt@fH*2", {300, 0.25f}, {77, 1.0f / 64}, 316, 109},  // 1 / sqrt(4) = 0.5
  };
  for (const Case& example : kCases) {
    const TensorSpec in{"fH", {1, 1, 1, 1}, example.in};
    const OpRun run =
        run_op(example.signature, {{"fH", in.dims, example.out}}, {HostTensor::from_codes(in, {example.code})});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes()[0], example.expected) << example.signature << " " << example.code;
  }
}

}  // namespace
}  // namespace vrek::testing

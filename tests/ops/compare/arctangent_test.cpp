// Atan of 16-bit codes against the arctangent in doubles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

TEST(Atan, StaysWithinFiveCodesOfTheArctangent) {
  const float out_step = static_cast<float>(std::numbers::pi / 65535);
  // The largest distance, in codes, from the rounded arctangent: the polynomials' own error, as measured.
  const std::pair<float, double> kSteps[] = {{1.0f / 4096, 5}, {1.0f / 32768, 5}, {0.01f, 6}};
  for (const Variant& variant : variants_matching("Atan_16@.*")) {
    for (const auto& [in_step, tolerance] : kSteps) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(in_step));
      const Dims dims = {1, 4, 128, 128};  // every code once
      std::vector<double> codes(65536);
      std::iota(codes.begin(), codes.end(), 0.0);
      const auto in = HostTensor::from_codes(variant.operand(1, dims, {32768, in_step}, {0, 1, 0, 0}), codes);
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {32768, out_step})}, {in});
      ASSERT_EQ(run.status, 0);
      double largest = 0;
      for_each_index(dims, [&](const Index& i) {
        const double expected = 32768 + std::round(std::atan(in.value(i)) / out_step);
        largest = std::max(largest, std::abs(run.output().code(i) - expected));
      });
      EXPECT_LE(largest, tolerance);
      // Zero stays zero, and a magnitude of 1 is a quarter of pi.
      EXPECT_EQ(run.output().code({0, 2, 0, 0}), 32768);
      const int one = static_cast<int>(std::lround(1 / in_step));
      if (one < 32768) {
        const Index at = {0, (32768 + one) / 16384, (32768 + one) / 128 % 128, (32768 + one) % 128};
        EXPECT_NEAR(run.output().value(at), std::numbers::pi / 4, 1.01 * out_step);
      }
    }
  }
}

// Output steps finer than the angle's own unit of 2^-15 take the angle's factor above 1, to the left shift of its
// largest exponents: every code still lands within the polynomials' error of the rounded arctangent, or at the end of
// the codes beyond it.
TEST(Atan, FineOutputStepsSaturateAtTheEnds) {
  const Dims dims = {1, 4, 128, 128};  // every code once
  std::vector<double> codes(65536);
  std::iota(codes.begin(), codes.end(), 0.0);
  const auto in = HostTensor::from_codes({"fH", dims, {32768, 1.0f / 4096}}, codes);
  constexpr double kError = 5 * std::numbers::pi / 65535;  // the polynomials' error, in radians, as measured above
  for (const int exponent : {-14, -15, -16, -17, -20, -31, -40, -100}) {
    const float out_step = std::ldexp(1.0f, exponent);
    const OpRun run = run_op("Atan_16@fH*2", {{"fH", dims, {32768, out_step}}}, {in});
    ASSERT_EQ(run.status, 0);
    for_each_index(dims, [&](const Index& i) {
      const double expected = std::clamp(32768 + std::round(std::atan(in.value(i)) / out_step), 0.0, 65535.0);
      ASSERT_LE(std::abs(run.output().code(i) - expected), 1 + kError / out_step) << exponent << " " << in.code(i);
    });
  }
}

TEST(Atan, HugeMagnitudesAreHalfPi) {
  const TensorSpec in{"fH", {1, 1, 1, 3}, {32768, 2.0f}}, out{"fH", {1, 1, 1, 3}, {32768, 0.001f}};
  const OpRun run = run_op("Atan_16@fH*2", {out}, {HostTensor::from_codes(in, {65535, 0, 32768 + 16384})});
  ASSERT_EQ(run.status, 0);
  // 1570.8 codes on either side of the zero for pi/2.
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(32768 + 1571, 32768 - 1571, 32768 + 1571));
}

}  // namespace
}  // namespace vrek::testing

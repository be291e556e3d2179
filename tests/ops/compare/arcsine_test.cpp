// Asin of 16-bit codes against worked codes and the arcsine in doubles, and the reference form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

const float kAngleStep = static_cast<float>(std::numbers::pi / 65535);

TEST(Asin, WorkedCodes) {
  const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, 1.0f / 32768}}, out{"fH", {1, 1, 1, 4}, {32768, kAngleStep}};
  const OpRun run = run_op("Asin_16@fH*2", {out}, {HostTensor::from_codes(in, {16384, 49152, 0, 32768})});
  EXPECT_THAT(run.output().codes(), ElementsAre(21845, 43691, 2, 32768));
  // Angles beyond the output's codes stop at 0 and 65535: -pi/6 and pi/6 are 10923 codes from the zero.
  const OpRun low = run_op("Asin_16@fH*2", {{"fH", in.dims, {10000, kAngleStep}}},
                           {HostTensor::from_codes(in, {16384, 49152, 0, 32768})});
  EXPECT_THAT(low.output().codes(), ElementsAre(0, 20923, 0, 10000));
  const OpRun high = run_op("Asin_16@fH*2", {{"fH", in.dims, {60000, kAngleStep}}},
                            {HostTensor::from_codes(in, {16384, 49152, 0, 32768})});
  EXPECT_THAT(high.output().codes(), ElementsAre(49077, 65535, 27234, 60000));
}

TEST(Asin, WithinTwoCodesUpToPointNineNine) {
  for (const Variant& variant : variants_matching("Asin_16@.*")) {
    SCOPED_TRACE(variant.signature);
    const Dims dims = {1, 4, 128, 128};
    std::vector<double> codes(65536);
    std::iota(codes.begin(), codes.end(), 0.0);
    const auto in = HostTensor::from_codes(variant.operand(1, dims, {32768, 1.0f / 32768}, {0, 1, 0, 0}), codes);
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {32768, kAngleStep})}, {in});
    ASSERT_EQ(run.status, 0);
    double largest = 0;
    for_each_index(dims, [&](const Index& i) {
      const double x = in.value(i);
      if (std::abs(x) > 0.99) return;
      largest = std::max(largest, std::abs(run.output().code(i) - (32768 + std::asin(x) / kAngleStep)));
    });
    EXPECT_LE(largest, 2.0);
    // Magnitudes of 1 and more are pi/2.
    EXPECT_EQ(run.output().code({0, 0, 0, 0}), 2);
  }
}

TEST(Asin, ReferenceOnRealValues) {
  const TensorSpec spec{"ff", {1, 1, 1, 3}};
  const OpRun run =
      run_op("Asin@t*2", {{"fB", {1, 1, 1, 3}, {200, 0.01f}}}, {HostTensor::from_values(spec, {0.5, -1, 0})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(200 + 52, 200 - 157, 200));
  // Other sizes, also those that the input would broadcast to.
  for (const Dims& other : {Dims{1, 1, 1, 2}, Dims{1, 2, 1, 3}}) {
    EXPECT_EQ(run_op("Asin@t*2", {{"ff", other}}, {HostTensor::from_values(spec, {0, 0, 0})}).status, kShapeMismatch);
  }
}

// Steps near the ends of the float range turn the angle factors into shifts of a hundred bits and more. An angle
// in steps that are infinite or 3e38 wide is the zero, and so is the angle of a magnitude in steps of 1e-40.
TEST(Asin, ExtremeStepsLeaveTheZero) {
  struct Case {
    const char* op;
    float in_step, out_step;
  };
  const Case kCases[] = {
      {"Asin_16", 1.0f / 32768, INFINITY}, {"Asin_16", 1.0f / 32768, 3e38f}, {"Asin_16", 1e-40f, kAngleStep},
      {"Atan_16", 1.0f / 32768, INFINITY}, {"Atan_16", 1.0f / 32768, 3e38f},
  };
  for (const Case& example : kCases) {
    SCOPED_TRACE(std::string(example.op) + " " + std::to_string(example.in_step) + " " +
                 std::to_string(example.out_step));
    const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, example.in_step}}, out{"fH", in.dims, {32768, example.out_step}};
    const OpRun run = run_op(std::string(example.op) + "@fH*2", {out},
                             {HostTensor::from_codes(in, {32768 + 16384, 65535, 32768 + 1, 32768})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ElementsAre(32768, 32768, 32768, 32768));
  }
}

}  // namespace
}  // namespace vrek::testing

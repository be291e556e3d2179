// Ceil of 16-bit codes against the ceiling of exact decimal values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(Ceil, WorkedCodes) {
  const TensorSpec in{"fH", {1, 1, 1, 5}, {32768, 0.01f}}, out{"fH", {1, 1, 1, 5}, {32768, 1}};
  const OpRun run = run_op("Ceil@fH*2", {out}, {HostTensor::from_codes(in, {32768, 32769, 32668, 32667, 32868})});
  EXPECT_THAT(run.output().codes(), ElementsAre(32768, 32769, 32767, 32767, 32769));
}

TEST(Ceil, AgreesWithTheCeilingOfExactValues) {
  struct Steps {
    double in;  // as a decimal; the tensor holds the nearest float
    double out;
  };
  // 1 + 2^-7 puts some values half a fraction bit above an integer, and an output step of 4 scales by a shift.
  const Steps kSteps[] = {{1.0 / 256, 1}, {0.001, 1},      {0.01, 0.5},      {0.37, 1},
                          {3.0, 2.0},     {0.01, 1.0 / 3}, {1.0078125, 1.0}, {0.01, 4.0}};
  for (const Variant& variant : variants_matching("Ceil@.*")) {
    for (const Steps& steps : kSteps) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(steps.in));
      const Dims dims = {1, 5, 9, 40};
      const auto in =
          HostTensor::random(variant.operand(1, dims, {32768, static_cast<float>(steps.in)}, {0, 1, 2, 0}), 3);
      const TensorSpec out = variant.operand(0, dims, {32768, static_cast<float>(steps.out)});
      const OpRun run = run_op(variant.signature, {out}, {in});
      ASSERT_EQ(run.status, 0);
      const float recip = 1.0f / static_cast<float>(steps.out);
      std::vector<double> expected;
      for_each_index(dims, [&](const Index& i) {
        // A multiple of a decimal step lies 0 or at least 0.001 from an integer; the 1e-9 only absorbs double error.
        const double real = steps.in * (in.code(i) - 32768);
        const double code = 32768 + std::floor(std::ceil(real - 1e-9) * recip);
        expected.push_back(std::clamp(code, 0.0, 65535.0));
      });
      EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
    }
  }
}

// An output step of 3e38 or more leaves every ceiling of a value from 0 up at the output's zero; the factor shifts
// by well over 64 bits there.
TEST(Ceil, HugeOutputStepsGiveTheZero) {
  for (const float step : {3e38f, INFINITY}) {
    SCOPED_TRACE(step);
    const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, 0.01f}}, out{"fH", in.dims, {1000, step}};
    const OpRun run = run_op("Ceil@fH*2", {out}, {HostTensor::from_codes(in, {32768, 32769, 40000, 65535})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ElementsAre(1000, 1000, 1000, 1000));
  }
}

}  // namespace
}  // namespace vrek::testing

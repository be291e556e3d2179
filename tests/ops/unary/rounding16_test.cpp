// FloorQ16 and Round16 in every layout and memory, over every code, against the integers computed in double
// precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

// The fraction bits to which the real value is rounded before the floor, for a step of 2^-10 to 2^8.
int fraction_bits(float step) {
  const int exponent = std::ilogb(step) + 1;  // a step in [0.5, 1) has exponent 0
  return exponent < 0 ? 6 - exponent : 6;
}

TEST(FloorQ16, EveryCodeIsTheFlooredValueRequantized) {
  struct Case {
    Quantization in, out;
  };
  const Case kCases[] = {
      {{32768, 1.0f / 1024}, {32768, 1.0f / 1024}},
      {{30000, 0.0123f}, {100, 0.3f}},
      {{12345, 0.75f}, {40000, 2.0f}},
      {{0, 3.5f}, {65535, 0.01f}},  // saturates
  };
  const auto variants = variants_matching("FloorQ16(\\.tcm)?@.*");
  EXPECT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    for (const Case& example : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(example.in.step));
      // Height 4, so that blocks hold rows past the tensor.
      const TensorSpec in = variant.operand(1, {1, 4, 128, 128}, example.in, {0, 2, 1, 0});
      const std::vector<double> codes = every_code(65536);
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, in.dims, example.out)}, {HostTensor::from_codes(in, codes)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      const double nudge = std::ldexp(1.0, -fraction_bits(example.in.step) - 1);
      for (int code = 0; code < 65536; ++code) {
        const double value = double{example.in.step} * (code - example.in.offset);
        const double n = std::floor(value + nudge);
        const double expected = std::clamp(std::floor(n / example.out.step) + example.out.offset, 0.0, 65535.0);
        ASSERT_LE(std::fabs(results[code] - expected), 1.0) << code << " stands for " << value;
      }
    }
  }
}

TEST(FloorQ16, WorkedValues) {
  struct Case {
    Quantization in, out;
    double code, expected;
  };
  const float just_below = (1.0f - 0x1p-20f) / 1024;
  const Case kCases[] = {
      {{32768, 1.0f / 1024}, {500, 0.1f}, 32768, 500},         // zero
      {{32768, just_below}, {500, 1.0f}, 32768 + 1024, 501},   // 2^-20 below 1 counts as 1
      {{32768, 1.0f / 1024}, {500, 1.0f}, 32768 + 1023, 500},  // 2^-10 below 1 is 0
      {{100, 0.5f}, {1000, 0.3f}, 99, 996},                    // -0.5 floors to -1, which is 1000 - 10/3 rounded down
      {{100, 0.5f}, {1000, 0.25f}, 97, 992},                   // -1.5 floors to -2, which is 1000 - 8
      // 1 / (1/7) is a hair above 7, and its significand rounds up: 1 becomes 7 steps, not 6 and a bit.
      {{32768, 1.0f / 3}, {32768, 1.0f / 7}, 32773, 32775},
  };
  for (const Case& example : kCases) {
    const TensorSpec in{"fH", {1, 1, 1, 1}, example.in};
    const OpRun run =
        run_op("FloorQ16@fH*2", {{"fH", in.dims, example.out}}, {HostTensor::from_codes(in, {example.code})});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes()[0], example.expected) << example.code;
  }
}

TEST(Round16, EveryCodeIsTheNearestIntegerRequantized) {
  struct Case {
    Quantization in, out;
  };
  const Case kCases[] = {
      {{32768, 1.0f / 1024}, {32768, 1.0f / 1024}},
      {{30000, 0.0123f}, {100, 0.3f}},
      {{12345, 0.5f}, {40000, 2.0f}},  // halves everywhere
  };
  const auto variants = variants_matching("Round16@.*");
  EXPECT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    for (const Case& example : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(example.in.step));
      const TensorSpec in = variant.operand(1, {1, 3, 128, 171}, example.in, {0, 5, 3, 0});
      const std::vector<double> codes = every_code(65536, in.element_count());
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, in.dims, example.out)}, {HostTensor::from_codes(in, codes)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      for (size_t i = 0; i < codes.size(); ++i) {
        const double value = double{example.in.step} * (codes[i] - example.in.offset);
        // Values a hair below a half count as the half.
        const double grain = std::ldexp(1.0, fraction_bits(example.in.step));
        const double nudged = std::floor(value * grain + 0.5) / grain;
        const double n = std::nearbyint(nudged);
        const double expected = std::clamp(std::floor(n / example.out.step) + example.out.offset, 0.0, 65535.0);
        ASSERT_LE(std::fabs(results[i] - expected), 1.0) << codes[i] << " stands for " << value;
      }
    }
  }
  // Halves go to even.
  const TensorSpec in{"fH", {1, 1, 1, 4}, {100, 0.5f}};
  const OpRun run =
      run_op("Round16@fH*2", {{"fH", in.dims, {1000, 1.0f}}}, {HostTensor::from_codes(in, {105, 107, 95, 97})});
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(1002, 1004, 998, 998));
}

// Steps near the ends of the float range shift the fixed point by a hundred bits and more. Output steps of 1e-40 and 0
// saturate every integer but 0, steps of 3e38 leave every integer from 0 up at the zero, and an input step of 1e-40
// leaves only 0.
TEST(Round16, ExtremeStepsSaturateOrVanish) {
  struct Case {
    float in_step, out_step;
    std::vector<double> expected;  // for 0, 0.25, 1 and 2.5 in steps of 2^-10: the integers 0, 0, 1 and 2
  };
  const Case kCases[] = {
      {1.0f / 1024, 1e-40f, {1000, 1000, 65535, 65535}},
      {1.0f / 1024, 0.0f, {1000, 1000, 65535, 65535}},
      {1.0f / 1024, 3e38f, {1000, 1000, 1000, 1000}},
      {1e-40f, 1.0f, {1000, 1000, 1000, 1000}},
  };
  for (const char* signature : {"FloorQ16@fH*2", "Round16@fH*2"}) {
    for (const Case& example : kCases) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(example.in_step) + " " +
                   std::to_string(example.out_step));
      const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, example.in_step}};
      const OpRun run = run_op(signature, {{"fH", in.dims, {1000, example.out_step}}},
                               {HostTensor::from_codes(in, {32768, 32768 + 256, 32768 + 1024, 32768 + 2560})});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ::testing::ElementsAreArray(example.expected));
    }
  }
}

}  // namespace
}  // namespace vrek::testing

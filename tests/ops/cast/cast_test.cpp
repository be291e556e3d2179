// Every cast variant against the plain conversion of its values, and worked examples at the edges of each rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

char element_of(const std::string& type) { return type.back(); }
bool is_float(char element) { return element == 'f' || element == 'e'; }

// What a value of the input type becomes in the output type, for values where the rules agree with plain arithmetic.
double converted(double value, char from, char to) {
  const auto clamped = [&](double low, double high) { return std::clamp(std::trunc(value), low, high); };
  if ((from == 'B' && to == 'b') || (from == 'H' && to == 'h')) return value - (from == 'B' ? 128 : 32768);
  if ((from == 'b' && to == 'B') || (from == 'h' && to == 'H')) return value + (from == 'b' ? 128 : 32768);
  if (to == 'B') return clamped(0, 255);
  if (to == 'H') return clamped(0, 65535);
  return std::trunc(value);
}

// Values that each element type holds exactly, with magnitudes where every rule is exact.
std::pair<double, double> value_range(char element) {
  switch (element) {
    case 'B':
      return {0, 255};
    case 'b':
      return {-128, 127};
    case 'H':
      return {0, 65535};
    case 'h':
      return {-32768, 32767};
    case 'e':
      return {-300, 300};
    case 'f':
      return {-400, 70000};
    default:
      return {-16777215, 16777215};
  }
}

struct Shape {
  Dims dims;
  Dims pad = {};
};

TEST(Cast, EveryVariantConvertsEveryElement) {
  const std::vector<Variant> variants = variants_matching("Cast(_flat|\\.scale1\\.off0(_flat)?)?@[fFcC].*");
  EXPECT_EQ(variants.size(), 208u);
  // Odd widths, heights below a block, a second channel block and padding.
  const Shape kShapes[] = {{{1, 3, 1, 5}}, {{2, 7, 9, 33}, {0, 1, 2, 0}}, {{1, 12, 4, 64}}, {{1, 1, 6, 3}},
                           {{1, 5, 3, 2}}, {{1, 2, 5, 40}, {0, 3, 0, 0}}, {{1, 4, 7, 1}}};
  for (const Variant& variant : variants) {
    const char to = element_of(variant.types[0]), from = element_of(variant.types[1]);
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(shape.dims[2]));
      const auto [low, high] = value_range(from);
      auto in = HostTensor::random(variant.operand(1, shape.dims, {}, shape.pad), 3, low, high);
      if (is_float(from)) in = HostTensor::from_formula(in.spec(), [&](const Index& i) { return in.value(i) + 0.7; });
      const OpRun run = run_op(variant.signature, {variant.operand(0, shape.dims, {5, 0.25f}, shape.pad)}, {in});
      ASSERT_EQ(run.status, 0);
      std::vector<double> expected;
      for_each_index(shape.dims, [&](const Index& i) { expected.push_back(converted(in.value(i), from, to)); });
      // The output's quantization is not applied: its codes are the converted values.
      EXPECT_THAT(is_float(to) ? run.output().values() : run.output().codes(), ElementsAreArray(expected));
    }
    // Other sizes, also those that the input would broadcast to.
    for (const Dims& other : {Dims{1, 2, 4, 4}, Dims{1, 1, 1, 4}}) {
      const OpRun wrong = run_op(variant.signature, {variant.operand(0, {1, 2, 3, 4})},
                                 {HostTensor::random(variant.operand(1, other), 1)});
      EXPECT_EQ(wrong.status, kShapeMismatch);
    }
  }
}

TEST(Cast, WorkedEdges) {
  const double inf = HUGE_VAL, nan = std::nan("");
  struct Case {
    const char* signature;
    const char* from;
    std::vector<double> in;  // values; NaNs keep their sign
    const char* to;
    std::vector<double> out;
  };
  const Case kCases[] = {
      {"Cast@fb.fB", "fB", {0, 128, 255}, "fb", {-128, 0, 127}},
      {"Cast@fB.fb", "fb", {-128, 0, 127}, "fB", {0, 128, 255}},
      {"Cast@fh.fH", "fH", {0, 32768, 65535}, "fh", {-32768, 0, 32767}},
      {"Cast@fB.fi", "fi", {-5, 300, 255}, "fB", {0, 255, 255}},
      {"Cast@fH.fs", "fs", {-1, 70000, 65535}, "fH", {0, 65535, 65535}},
      {"Cast.scale1.off0@fi.fH", "fH", {65535, 0}, "fi", {65535, 0}},
      {"Cast.scale1.off0_flat@fi.fh", "fh", {-1, 32767}, "fi", {-1, 32767}},
      {"Cast@ff.fi",
       "fi",
       {16777217, 2147483647, -2147483648.0, 0, -16777219},
       "ff",
       {16777216, 2147483520, -2147483648.0, 0, -16777218}},
      {"Cast@fB.fe", "fe", {2.9, -0.5, 300, inf, -inf, nan, -nan, 255.99}, "fB", {2, 0, 255, 255, 0, 255, 0, 255}},
      {"Cast@fi.ff",
       "ff",
       {-2.9, 2.9, 3e9, -3e9, inf, -nan, nan},
       "fi",
       {-2, 2, 2147483647, -2147483648.0, 2147483647, -2147483648.0, 2147483647}},
      {"Cast_flat@fB.ff", "ff", {-0.5, 255.9, 1e6, -nan}, "fB", {0, 255, 255, 0}},
      {"Cast@fi.fl", "fl", {4294967301.0, -1}, "fi", {5, -1}},
      {"Cast@fl.fi", "fi", {-2147483648.0, 7}, "fl", {-2147483648.0, 7}},
      {"Cast@ci.cB", "cB", {0, 255, 7}, "ci", {0, 255, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.signature);
    const Dims dims = {1, 1, 1, static_cast<uint32_t>(c.in.size())};
    const OpRun run = run_op(c.signature, {{c.to, dims}}, {HostTensor::from_values({c.from, dims}, c.in)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().values(), ElementsAreArray(c.out));
  }
}

}  // namespace
}  // namespace vrek::testing

/*
 * Tests the float16 L2 and L1 norm ops, which divide each element by the norm of its group with
 * epsilon as a floor. The flat forms are told the groups by a plan of five counts that alternate
 * between kept and reduced elements, the blocked forms by a list of axes; the list that a form
 * does not use is passed empty. Expected words are worked out by hand for short rows, and a
 * reference in double covers the blocked forms over several sets of axes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The output takes the shape and type of the input but none of its offsets, so an op cannot rely
// on both having the same layout. Callers fill in either `axes` or `plan`.
OpRun norm(const std::string& signature, const TensorSpec& spec, const std::vector<double>& values,
           const std::vector<int32_t>& axes, const std::vector<int32_t>& plan, double epsilon) {
  TensorSpec out = spec;
  out.pad = {};
  return run_op(signature, {out}, {padded_with_nan(spec, values), int_list(axes), int_list(plan), one_float(epsilon)});
}

TEST(Float16Norms, ThreeAndFourGiveThreeFifthsAndFourFifths) {
  // The counts read kept, reduced, kept, reduced, kept, so {1, 1, 1, 2, 1} makes one group of the
  // two values. 0.6 and 0.8 round to 0x38CD and 0x3A66. In the next case {1, 2, 1, 1, 2} reduces
  // two rows and keeps two columns, and 1 / sqrt(2) gives 0x39A8.
  EXPECT_THAT(
      words_of(norm("norm.fp16@fe*2.fi*2.ff", {"fe", {1, 1, 1, 2}}, {3, 4}, {}, {1, 1, 1, 2, 1}, 1e-12).output()),
      ElementsAre(0x38CD, 0x3A66));
  // Reduced rows with kept columns: columns {3, 4} and {1, 1}.
  EXPECT_THAT(
      words_of(
          norm("norm.fp16.tcm@Fe*2.fi*2.ff", {"Fe", {1, 1, 1, 4}}, {3, 1, 4, 1}, {}, {1, 2, 1, 1, 2}, 1e-12).output()),
      ElementsAre(0x38CD, 0x39A8, 0x3A66, 0x39A8));
  for (const char* signature : {"norm.fp16@ce*2.fi*2.ff", "norm.fp16.tcm@Ce*2.fi*2.ff"}) {
    const char* type = std::string(signature).find("@C") != std::string::npos ? "Ce" : "ce";
    // The pair lies along the width here and along the depth in the next check, which puts its
    // members in different columns and then in different channels.
    EXPECT_THAT(words_of(norm(signature, {type, {1, 1, 2, 1}}, {3, 4}, {2}, {}, 1e-12).output()),
                ElementsAre(0x38CD, 0x3A66));
    EXPECT_THAT(words_of(norm(signature, {type, {1, 1, 1, 2}}, {3, 4}, {3}, {}, 1e-12).output()),
                ElementsAre(0x38CD, 0x3A66));
  }
  // The L1 norm divides by the sum of magnitudes.
  EXPECT_THAT(
      half_values(norm("l1_norm.fp16.tcm@Fe*2.fi*2.ff", {"Fe", {1, 1, 1, 4}}, {1, -1, 2, 4}, {}, {1, 1, 1, 4, 1}, 1e-6)
                      .output()),
      ElementsAre(0.125, -0.125, 0.25, 0.5));
}

TEST(Float16Norms, ZerosStayZeroAndTheFloorLimitsSmallSums) {
  for (const char* signature : {"norm.fp16@fe*2.fi*2.ff", "l1_norm.fp16.tcm@Fe*2.fi*2.ff"}) {
    const std::string s = signature;
    const char* type = s.find("@F") != std::string::npos ? "Fe" : "fe";
    // The floor keeps the divisor above 0; without it the zeros would become 0 / 0, a NaN.
    EXPECT_THAT(half_values(norm(signature, {type, {1, 1, 1, 3}}, {0, 0, 0}, {}, {1, 1, 1, 3, 1}, 1e-12).output()),
                ElementsAre(0, 0, 0));
  }
  EXPECT_THAT(half_values(norm("l1_norm.fp16.tcm@Ce*2.fi*2.ff", {"Ce", {1, 2, 2, 3}}, std::vector<double>(12, 0), {1},
                               {}, 1e-12)
                              .output()),
              ::testing::Each(0.0));
  // epsilon 1: the divisor is at least 1.
  EXPECT_THAT(
      half_values(norm("norm.fp16@fe*2.fi*2.ff", {"fe", {1, 1, 1, 2}}, {0.25, 0.5}, {}, {1, 1, 1, 2, 1}, 1).output()),
      ElementsAre(0.25, 0.5));
  // The L1 norm's floor is epsilon itself: x / max(0.125, 0.25).
  EXPECT_THAT(half_values(norm("l1_norm.fp16.tcm@Fe*2.fi*2.ff", {"Fe", {1, 1, 1, 2}}, {0.0625, 0.0625}, {},
                               {1, 1, 1, 2, 1}, 0.25)
                              .output()),
              ElementsAre(0.25, 0.25));
  // The blocked form has the same floor along the depth: the sum 0.125 is below 0.25, so the
  // result is 0.0625 / 0.25 = 0.25.
  EXPECT_THAT(
      half_values(
          norm("l1_norm.fp16.tcm@Ce*2.fi*2.ff", {"Ce", {1, 1, 1, 2}}, {0.0625, 0.0625}, {3}, {}, 0.25).output()),
      ElementsAre(0.25, 0.25));
}

// An infinity makes the sum of squares +inf, so x / sqrt(max(s, epsilon)) is a signed 0 at every finite x and NaN at
// the infinity, in every form and at every epsilon; the L1 forms alike. The estimate's Newton steps took +inf to -inf
// and then +inf, and the floor's threshold took its place.
TEST(Float16Norms, AnInfinityInTheRowGivesZerosAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> row = {1, 2, 3, inf, 0.5, -1, 0, 4};
  // The word 0x8000 is the negative zero from -1 / inf, and 0x7E00 is the NaN from inf / inf.
  // Words are compared because as values the two zeros would be equal.
  const std::vector<uint16_t> expected = {0, 0, 0, 0x7E00, 0, 0x8000, 0, 0};
  for (const double epsilon : {1e-6, 1e-12}) {
    for (const char* signature :
         {"norm.fp16@fe*2.fi*2.ff", "norm.fp16.tcm@Fe*2.fi*2.ff", "l1_norm.fp16.tcm@Fe*2.fi*2.ff"}) {
      const char* type = std::string(signature).find("@F") != std::string::npos ? "Fe" : "fe";
      EXPECT_THAT(words_of(norm(signature, {type, {1, 1, 1, 8}}, row, {}, {1, 1, 1, 8, 1}, epsilon).output()),
                  ::testing::ElementsAreArray(expected))
          << signature << " at " << epsilon;
    }
    for (const char* signature :
         {"norm.fp16@ce*2.fi*2.ff", "norm.fp16.tcm@Ce*2.fi*2.ff", "l1_norm.fp16.tcm@Ce*2.fi*2.ff"}) {
      const char* type = std::string(signature).find("@C") != std::string::npos ? "Ce" : "ce";
      EXPECT_THAT(words_of(norm(signature, {type, {1, 1, 1, 8}}, row, {3}, {}, epsilon).output()),
                  ::testing::ElementsAreArray(expected))
          << signature << " at " << epsilon;
    }
  }
}

TEST(Float16Norms, BlockedFormsNormalizeOverEverySetOfAxes) {
  // A depth of 33 puts one channel beyond a chunk of 32, so the reduction over the depth has to
  // cross chunks and leave the padding out.
  const Dims dims = {2, 3, 5, 33};
  std::mt19937 random(4);
  std::uniform_real_distribution<double> value(-2, 2);
  std::vector<double> x(2 * 3 * 5 * 33);
  for (double& v : x) v = half_value(half_bits(value(random)));
  for (const std::vector<int32_t>& axes :
       std::vector<std::vector<int32_t>>{{3}, {2}, {1, 2}, {0, 3}, {0, 1, 2, 3}, {-1}}) {
    std::array<bool, 4> reduced = {};
    for (const int32_t axis : axes) {
      // A negative axis reduces nothing. With {-1} each element is its own group, and the expected
      // result is its sign unless the floor takes over.
      if (axis >= 0) reduced[axis] = true;
    }
    for (const bool l1 : {false, true}) {
      const std::string signature = l1 ? "l1_norm.fp16.tcm@Ce*2.fi*2.ff" : "norm.fp16@ce*2.fi*2.ff";
      const OpRun run = norm(signature, {l1 ? "Ce" : "ce", dims, {}, {0, 1, 2, 0}}, x, axes, {}, 1e-8);
      ASSERT_EQ(run.status, 0);
      const std::vector<double> result = half_values(run.output());
      std::vector<double> sums(x.size(), 0.0);
      // Reduced axes add 0 to the key, so elements that differ just along them share it. With axes
      // {1, 2}, index (1, 2, 4, 7) gives ((1 * 3 + 0) * 5 + 0) * 33 + 7 = 502. Keys stay below the
      // element count, which is why `sums` has the size of x.
      const auto group = [&](const Index& at) {
        size_t key = 0;
        for (size_t axis = 0; axis < 4; ++axis) key = key * dims[axis] + (reduced[axis] ? 0 : at[axis]);
        return key;
      };
      size_t i = 0;
      for_each_index(dims, [&](const Index& at) {
        sums[group(at)] += l1 ? std::fabs(x[i]) : x[i] * x[i];
        ++i;
      });
      // A second pass is needed because a group's sum is complete only after the whole tensor has
      // been visited.
      i = 0;
      for_each_index(dims, [&](const Index& at) {
        const double s = sums[group(at)];
        const double expected = x[i] / (l1 ? std::max(s, 1e-8) : std::sqrt(std::max(s, 1e-8)));
        // The margin is absolute near 0 and grows with the result: at 1 it is 0.002, about two
        // float16 units.
        EXPECT_NEAR(result[i], expected, 1e-3 * (1 + std::fabs(expected)))
            << signature << " axes " << axes.size() << " at " << i;
        ++i;
      });
    }
  }
}

TEST(Float16Norms, RefusesPlansAndShapesThatDoNotFit) {
  const std::vector<double> x(8, 1.0);
  // The product of these counts is 8 and fits the input, but the first count is 2 where the
  // accepted plans have 1.
  EXPECT_EQ(norm("norm.fp16@fe*2.fi*2.ff", {"fe", {1, 1, 1, 8}}, x, {}, {2, 2, 1, 1, 2}, 1e-6).status, kBadParameter);
  // Here the product is 9 against 8 elements, which is a matter of shape and gives the other
  // status.
  EXPECT_EQ(norm("norm.fp16@fe*2.fi*2.ff", {"fe", {1, 1, 1, 8}}, x, {}, {1, 3, 1, 3, 1}, 1e-6).status, kShapeMismatch);
  // Counts whose product wraps to 0 in 64 bits, and a plan that reduces nothing among billions of kept elements.
  EXPECT_EQ(norm("norm.fp16@fe*2.fi*2.ff", {"fe", {1, 1, 1, 8}}, x, {}, {65536, 65536, 65536, 65536, 1}, 1e-6).status,
            kBadParameter);
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
  // Both reduced counts are 0, so there is nothing to sum. The op has to return at once and not
  // walk the kept counts, whose product is near 2^62.
  EXPECT_EQ(norm("l1_norm.fp16.tcm@Fe*2.fi*2.ff", {"Fe", {1, 1, 1, 8}}, x, {}, {1, 0, kMost, 0, kMost}, 1e-6).status,
            0);
  // The output has eight elements like the input but arranged as 2 by 4, so comparing counts would
  // not be enough.
  EXPECT_EQ(run_op("norm.fp16@ce*2.fi*2.ff", {{"ce", {1, 1, 2, 4}}},
                   {padded_with_nan({"ce", {1, 1, 1, 8}}, x), int_list({3}), int_list({}), one_float(1e-6)})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

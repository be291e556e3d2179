// The float reductions over a set of axes, and the float sums over a described view, against sums in double precision
// and worked examples.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The status expected where the reduction itself refuses its operands; an output of the wrong
// sizes gives kShapeMismatch instead.
constexpr int32_t kFailed = -1;

// The axes operand: the listed axes, then the count at element 4.
HostTensor axes_of(std::vector<double> axes) {
  // Unused places stay 0: {1, 2} becomes {1, 2, 0, 0, 2}. The count is written last, so a list of
  // five axes would lose its fifth entry to it, and longer lists would overrun the vector; give at
  // most four.
  std::vector<double> words(5, 0.0);
  std::ranges::copy(axes, words.begin());
  words[4] = static_cast<double>(axes.size());
  return HostTensor::from_values({"ff", {1, 1, 1, 5}}, words);
}

// A reduction as a fold in double precision: first takes the first element, combine takes each
// later one, and mean divides by the count at the end.
struct Policy {
  const char* name;
  double (*combine)(double acc, double x);
  // Kept apart from combine because no single start suits all policies: beginning at 0 would spoil
  // Prod, Min over positive values and Max over negative ones.
  double (*first)(double x);
  bool mean;
};

// combine is not symmetric for SumSquared: acc is already a sum of squares and only x gets
// squared. 2 then 3 gives 4, then 4 + 9 = 13, which is also why its first squares.
const Policy kPolicies[] = {
    {"Max", [](double a, double x) { return std::max(a, x); }, [](double x) { return x; }, false},
    {"Min", [](double a, double x) { return std::min(a, x); }, [](double x) { return x; }, false},
    {"Sum", [](double a, double x) { return a + x; }, [](double x) { return x; }, false},
    {"Mean", [](double a, double x) { return a + x; }, [](double x) { return x; }, true},
    {"Prod", [](double a, double x) { return a * x; }, [](double x) { return x; }, false},
    {"SumSquared", [](double a, double x) { return a + x * x; }, [](double x) { return x * x; }, false},
};

// Each policy in its generic and its float form, over several sets of axes, against the same reduction in double.
TEST(ReferenceReduction, EveryPolicyOverSetsOfAxesTracksDouble) {
  const TensorSpec in_spec{"ff", {2, 4, 3, 8}};
  // Values between 0.5 and 1.5 are all positive, so sums don't cancel and a relative tolerance is
  // meaningful. The product of all 192 stays below 1.5^192, about 10^34, which a float can hold.
  const HostTensor in = HostTensor::random(in_spec, 7, 0.5, 1.5);
  // Besides ordinary sets, this has a repeated axis, which must count once, an unsorted list, all
  // four axes and none.
  const std::vector<std::vector<double>> axis_sets = {{1, 2}, {3}, {0, 3}, {3, 3}, {0, 1, 2, 3}, {2, 0, 1}, {}};
  for (const Policy& policy : kPolicies) {
    for (const auto& axes : axis_sets) {
      Dims out_dims = in_spec.dims;
      for (const double axis : axes) out_dims[static_cast<size_t>(axis)] = 1;
      for (const bool generic : {true, false}) {
        SCOPED_TRACE(std::string(policy.name) + (generic ? " generic" : " float") + " axes " +
                     ::testing::PrintToString(axes));
        // The generic form gives its output the reduced sizes itself, so that its elements come first in row-major
        // order of those sizes; the float form expects them.
        const TensorSpec out_spec{"ff", generic ? in_spec.dims : out_dims};
        const std::string signature = std::string(policy.name) + (generic ? "@t*3" : "@ff*2.t");
        const OpRun run = run_op(signature, {out_spec}, {in, axes_of(axes)});
        ASSERT_EQ(run.status, 0);
        const std::vector<double> values = run.output().values();
        const auto expected = [&](const Index& o) {
          double acc = 0;
          size_t count = 0;
          for_each_index(in_spec.dims, [&](const Index& i) {
            for (size_t axis = 0; axis < 4; ++axis) {
              // Skips elements outside the box of this output; only axes whose extent was changed
              // are free to vary.
              if (out_dims[axis] == in_spec.dims[axis] && i[axis] != o[axis]) return;
            }
            const double x = in.value(i);
            // The counter both picks first for the opening element and ends as the divisor of the
            // mean.
            acc = count++ == 0 ? policy.first(x) : policy.combine(acc, x);
          });
          return policy.mean ? acc / static_cast<double>(count) : acc;
        };
        // Follows for_each_index through the reduced sizes, so for the generic form, whose output
        // was given the full input sizes, only the leading elements are read.
        size_t position = 0;
        for_each_index(out_dims, [&](const Index& o) {
          const double want = expected(o);
          EXPECT_NEAR(values[position++], want, 1e-5 * std::abs(want)) << ::testing::PrintToString(o);
        });
      }
    }
  }
}

struct SmallCase {
  const char* name;
  const char* signature;
  std::vector<double> values;  // along the depth, all reduced
  TensorSpec out;
  double expected;
};

TEST(ReferenceReduction, WorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The generic cases hand over an output still three deep and only its first element is checked.
  // The mean 7/3 is compared as the nearest float, and as int32 it becomes 2. In the byte case 170
  // is stored as 170 / 2 + 10 = 95 and reads back as exactly 170.
  const SmallCase cases[] = {
      {"NaN ignored by Max", "Max@ff*2.t", {3, nan, 7, -2}, {"ff", {1, 1, 1, 1}}, 7},
      {"NaN ignored by Min", "Min@t*3", {nan, 3, -2}, {"ff", {1, 1, 1, 1}}, -2},
      {"Mean of 1, 2, 4 in float", "Mean@ff*2.t", {1, 2, 4}, {"ff", {1, 1, 1, 1}}, static_cast<float>(7.0 / 3)},
      {"Mean of 1, 2, 4 to int32", "Mean@t*3", {1, 2, 4}, {"fi", {1, 1, 1, 3}}, 2},
      {"Sum to a quantized byte", "Sum@t*3", {100, 50, 20}, {"fB", {1, 1, 1, 3}, {10, 2}}, 170},
      {"Product", "Prod@t*3", {1.5, -2, 4}, {"ff", {1, 1, 1, 3}}, -12},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorSpec in_spec{"ff", {1, 1, 1, static_cast<uint32_t>(c.values.size())}};
    const OpRun run = run_op(c.signature, {c.out}, {HostTensor::from_values(in_spec, c.values), axes_of({3})});
    ASSERT_EQ(run.status, 0);
    // Compared without tolerance, as each expected number is exact in the output's type.
    EXPECT_EQ(run.output().values()[0], c.expected);
  }
}

TEST(ReferenceReduction, SignedZerosOrderMaxAboveMin) {
  // The two zeros compare equal, so only the sign bit tells them apart. With -0.0 first, a maximum
  // that merely kept the earlier of two equal values would return -0.0.
  const HostTensor zeros = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {-0.0, 0.0});
  const TensorSpec one{"ff", {1, 1, 1, 1}};
  const OpRun largest = run_op("Max@ff*2.t", {one}, {zeros, axes_of({3})});
  const OpRun smallest = run_op("Min@ff*2.t", {one}, {zeros, axes_of({3})});
  ASSERT_EQ(largest.status, 0);
  ASSERT_EQ(smallest.status, 0);
  EXPECT_FALSE(std::signbit(largest.output().value({0, 0, 0, 0})));
  EXPECT_TRUE(std::signbit(smallest.output().value({0, 0, 0, 0})));
  // The sign bit alone would also pass for any negative number; this pins the result to zero.
  EXPECT_EQ(smallest.output().value({0, 0, 0, 0}), 0.0);
}

// No axis: every element goes through the policy alone.
TEST(ReferenceReduction, NoAxisPassesEachElementThroughThePolicy) {
  const TensorSpec spec{"ff", {1, 2, 1, 3}};
  const HostTensor in = HostTensor::from_values(spec, {1, -2, 3, 0.5, 4, -6});
  // A box of one element still gets squared, so -2 gives 4. The mean below divides by 1 and
  // returns its input.
  EXPECT_THAT(run_op("SumSquared@ff*2.t", {spec}, {in, axes_of({})}).output().values(),
              ElementsAre(1, 4, 9, 0.25, 16, 36));
  EXPECT_THAT(run_op("Mean@t*3", {spec}, {in, axes_of({})}).output().values(), ElementsAreArray(in.values()));
}

// The generic form of a rank-5 input: the batch of the four axes is all the leading dimensions.
TEST(ReferenceReduction, GenericFormFoldsLeadingDimensionsIntoTheBatch) {
  // The leading 2 and 3 make a batch of 6, followed by one row, two columns and two channels. Axes
  // 0 and 2 then leave one sum per channel: the odd numbers up to 23 give 144 and the even ones up
  // to 24 give 156.
  const TensorSpec in_spec{"f5f", {2, 3, 1, 2, 2}};
  std::vector<double> x(24);
  std::iota(x.begin(), x.end(), 1.0);
  const OpRun run = run_op("Sum@t*3", {in_spec}, {HostTensor::from_values(in_spec, x), axes_of({0, 2})});
  ASSERT_EQ(run.status, 0);
  // Over the six leading pairs and the two columns, for each channel.
  std::array<double, 2> expected{};
  for (size_t lead = 0; lead < 6; ++lead) {
    for (size_t w = 0; w < 2; ++w) {
      for (size_t d = 0; d < 2; ++d) expected[d] += x[(lead * 2 + w) * 2 + d];
    }
  }
  const std::vector<double> values = run.output().values();
  // The output was handed over with the full 24 elements, of which the two sums take the first
  // places.
  EXPECT_THAT(std::vector<double>(values.begin(), values.begin() + 2), ElementsAre(expected[0], expected[1]));
}

// The int32 forms sum in float, round the result to the nearest integer and saturate it, in both layouts.
TEST(ReferenceReduction, Int32SumsRoundAndSaturate) {
  struct Case {
    std::vector<double> words;
    double expected;
  };
  // 2147483647 becomes 2^31 as a float, so two of them make 2^32 and saturate. Floats above 2^24
  // are 2 apart, so 16777217 is a tie that goes to the even neighbour, 16777216.
  const Case cases[] = {
      {{5, -7, 100}, 98},
      {{2147483647, 2147483647}, 2147483647},
      {{-2147483648.0, -2147483648.0}, -2147483648.0},
      {{16777216, 1}, 16777216},  // the 1 is lost in float
  };
  for (const char* type : {"fi", "Fi", "ci", "Ci"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + ::testing::PrintToString(c.words));
      const uint32_t n = static_cast<uint32_t>(c.words.size());
      const TensorSpec in_spec{type, {1, 1, n, 1}}, out_spec{type, {1, 1, 1, 1}};
      const std::string signature = std::string("Sum@") + type + "*2.t";
      const OpRun run = run_op(signature, {out_spec}, {HostTensor::from_codes(in_spec, c.words), axes_of({2})});
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.output().code({0, 0, 0, 0}), c.expected);
    }
  }
}

TEST(ReferenceReduction, RefusesAxesOutOfRangeBeforeWriting) {
  struct Case {
    const char* signature;
    HostTensor axes;
    const char* line;
  };
  // The number in the message is the position in the list, not the axis: {1, 4} is refused for its
  // entry 1. The last three bypass axes_of to supply a count of 5, a count of -1, and an operand
  // of four elements, which has no element 4 to read the count from.
  const Case cases[] = {
      {"Sum@ff*2.t", axes_of({4}), "reduce:176::ERROR:Reduce axis 0 is out of range"},
      {"Max@ff*2.t", axes_of({1, 4}), "reduce:176::ERROR:Reduce axis 1 is out of range"},
      {"Sum@t*3", axes_of({2, -1}), "reduce:176::ERROR:Reduce axis 1 is out of range"},
      {"Mean@t*3", axes_of({4}), "Reduce axis 0 is out of range"},
      {"Sum@t*3", HostTensor::from_values({"ff", {1, 1, 1, 5}}, {0, 1, 2, 3, 5}),
       "Reduce axis count 5 is out of range"},
      {"Sum@t*3", HostTensor::from_values({"ff", {1, 1, 1, 5}}, {0, 1, 2, 3, -1}), "Reduce axis count -1"},
      {"Sum@t*3", HostTensor::from_values({"ff", {1, 1, 1, 4}}, {0, 1, 2, 3}), "holds no axis count"},
  };
  const TensorSpec spec{"ff", {1, 2, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogCapture log;
    const OpRun run = run_op(c.signature, {spec}, {HostTensor::random(spec, 3), c.axes});
    EXPECT_EQ(run.status, kFailed);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

TEST(ReferenceReduction, TypedFormRefusesAnOutputThatDoesNotMatchTheBox) {
  // Reducing rows and columns leaves {1, 1, 1, 8}. The first output keeps its rows, the second is
  // too shallow and the third too deep; having room to spare does not make an output acceptable.
  const TensorSpec in{"ff", {1, 4, 4, 8}};
  for (const Dims& out : {Dims{1, 4, 1, 8}, Dims{1, 1, 1, 4}, Dims{1, 1, 1, 9}}) {
    EXPECT_EQ(run_op("Sum@ff*2.t", {{"ff", out}}, {HostTensor::random(in, 1), axes_of({1, 2})}).status, kShapeMismatch);
  }
}

// The parameter block: p0 slices, reduced p1, kept p2, reduced p3, kept p4.
HostTensor view_of(std::array<int32_t, 5> p) { return HostTensor::from_record("fi", p); }

TEST(ReferenceReduction, ViewSumsCoverEverySlice) {
  struct Case {
    std::array<int32_t, 5> p;
  };
  // The views cover an inner extent of 1, a single slice, all extents above 1, and a view whose p1
  // and p2 are both 1.
  const Case cases[] = {{{2, 2, 3, 4, 1}}, {{1, 2, 3, 4, 5}}, {{2, 2, 3, 4, 5}}, {{3, 1, 1, 7, 2}}};
  for (const char* name : {"reduce_sum_inner", "reduce_sum"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(c.p));
      const auto [p0, p1, p2, p3, p4] = c.p;
      // {2, 2, 3, 4, 5} reads 240 elements and writes 2 * 3 * 5 = 30. Both tensors are a single
      // row, so the grouping comes from the view alone.
      const uint32_t in_count = p0 * p1 * p2 * p3 * p4, out_count = p0 * p2 * p4;
      const HostTensor in = HostTensor::random({"ff", {1, 1, 1, in_count}}, 11);
      const OpRun run = run_op(std::string(name) + "@ff*2.fi", {{"ff", {1, 1, 1, out_count}}}, {in, view_of(c.p)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> x = in.values(), sums = run.output().values();
      for (int32_t a = 0; a < p0; ++a) {
        for (int32_t i = 0; i < p2; ++i) {
          for (int32_t j = 0; j < p4; ++j) {
            double expected = 0;
            for (int32_t b = 0; b < p1; ++b) {
              // In {2, 2, 3, 4, 5}, a = 1, b = 0, i = 2, k = 3, j = 4 reads position ((2 * 3 + 2)
              // * 4 + 3) * 5 + 4 = 179 and counts towards output (1 * 3 + 2) * 5 + 4 = 29, the
              // last one.
              for (int32_t k = 0; k < p3; ++k) expected += x[(((a * p1 + b) * p2 + i) * p3 + k) * p4 + j];
            }
            EXPECT_NEAR(sums[(a * p2 + i) * p4 + j], expected, 1e-5);
          }
        }
      }
    }
  }
}

TEST(ReferenceReduction, ViewSumsRefuseAViewLargerThanTheirTensors) {
  // The tensors hold 120 and 15 elements. The first two views need 240 and 144 inputs. The third
  // has a product of -60, which a mere upper bound would let through. The last has a product near
  // 2^93, which overflows even 64 bits.
  const std::array<int32_t, 5> views[] = {
      {2, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, {1, -1, 3, 4, 5}, {1, 2147483647, 2147483647, 2147483647, 1}};
  for (const auto& p : views) {
    SCOPED_TRACE(::testing::PrintToString(p));
    const OpRun run = run_op("reduce_sum_inner@ff*2.fi", {{"ff", {1, 1, 3, 5}}},
                             {HostTensor::random({"ff", {1, 1, 1, 120}}, 2), view_of(p)});
    EXPECT_EQ(run.status, kFailed);
  }
}

}  // namespace
}  // namespace vrek::testing

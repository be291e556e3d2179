// Argmax and Argmin, every variant, against a plain search of the same elements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A refused run has to leave every byte of its output at kPoison, so the test looks at the raw
// storage, padding included if the storage has any, instead of at decoded values. A tensor with no
// storage passes as well.
bool nothing_written(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// The first position along `axis` of the largest (or smallest) element, by ordered comparisons of doubles.
std::vector<double> searched(const HostTensor& in, size_t axis, bool largest, bool by_codes) {
  Dims dims = in.dims();
  const uint32_t length = dims[axis];
  // The length is saved first. With the axis cut to 1, the loop below visits each line once, in
  // the same index order in which the tests read the output's values.
  dims[axis] = 1;
  std::vector<double> indices;
  for_each_index(dims, [&](Index index) {
    // The index arrives by value, so this lambda can overwrite its axis coordinate for each probe
    // without disturbing the iteration.
    const auto at = [&](int position) {
      index[axis] = position;
      return by_codes ? in.code(index) : in.value(index);
    };
    // Starting at 0 settles the short cases: an axis of length 0 or 1 gives index 0 without
    // reading any element.
    int best = 0;
    for (int position = 1; position < static_cast<int>(length); ++position) {
      // The comparison is strict, so a tie keeps the earlier position: in 3, 7, 7 the largest is
      // at 1, not 2.
      if (largest ? at(position) > at(best) : at(position) < at(best)) best = position;
    }
    indices.push_back(best);
  });
  return indices;
}

// The reduced axis stays as a size of 1 and the rank is kept: {2, 5, 6, 40} along axis 1 becomes
// {2, 1, 6, 40}.
Dims reduced(Dims dims, size_t axis) {
  dims[axis] = 1;
  return dims;
}

// The axis is taken as a double so that the tests can also pass negative, out-of-range and
// fractional values, in an operand of integer or float type.
HostTensor axis_operand(const char* type, double axis) { return HostTensor::from_values({type, {1, 1, 1, 1}}, {axis}); }

// A family of variants that shares one calling convention. The parameterized tests run once for
// each Form.
struct Form {
  const char* name;
  const char* expression;
  // The exact number of matching variants. Without it, an expression that matched nothing would
  // leave the loops empty and the test would pass.
  size_t count;
  // Whether the expected index comes from comparing stored codes or real values. With a positive
  // step both give the same order.
  bool by_codes;
  bool takes_axis;  // the depth forms reduce the depth whatever their third operand says
};

const Form kForms[] = {
    {"Axis", "Arg(max|min)@fi\\.[fc][BH]\\.fi", 8, true, true},
    {"Depth", "Arg(max|min)\\.depth(\\.tcm)?@.*", 56, true, false},
    {"Reference", "Arg(max|min)@t.*", 4, false, true},
};

struct Shape {
  const char* name;
  Dims dims;
  Dims pad = {};
};

// A channel block is 32 deep, so 40 channels fill one block and 8 channels of a second. The other
// shapes have sizes that leave blocks partly filled.
const Shape kShapes[] = {
    {"two channel blocks", {2, 5, 6, 40}, {0, 1, 2, 0}},
    {"height 5, width 3", {3, 5, 3, 7}},
    {"one long axis", {1, 1, 70, 3}},
};

class ArgSearch : public ::testing::TestWithParam<Form> {};

// Runs each variant over each shape and axis and compares all indices with those of searched(),
// which works on the same input tensor.
TEST_P(ArgSearch, FindsTheFirstExtremeAlongEveryAxis) {
  const Form& form = GetParam();
  const std::vector<Variant> variants = variants_matching(form.expression);
  EXPECT_EQ(variants.size(), form.count);
  for (const Variant& variant : variants) {
    const bool largest = variant.signature.starts_with("Argmax");
    for (const Shape& shape : kShapes) {
      // Few distinct values, so that ties are common.
      const auto in = HostTensor::random(variant.operand(1, shape.dims, {3, 0.5f}, shape.pad), 7, -1, 1.5);
      // Negative axes count from the end: -2 is the width and -4 the batch.
      for (int axis : {0, 1, 2, 3, -2, -4}) {
        if (!form.takes_axis && axis != 3) continue;
        // Adding 4 before the remainder keeps it from being negative: -2 gives 2, -4 gives 0, and
        // 3 stays 3.
        const size_t resolved = (axis + 4) % 4;
        SCOPED_TRACE(variant.signature + ", " + shape.name + ", axis " + std::to_string(axis));
        const TensorSpec out = variant.operand(0, reduced(shape.dims, resolved));
        const OpRun run = run_op(variant.signature, {out}, {in, axis_operand("fi", axis)});
        ASSERT_EQ(run.status, 0);
        EXPECT_THAT(run.output().values(), ElementsAreArray(searched(in, resolved, largest, form.by_codes)));
      }
    }
  }
}

TEST_P(ArgSearch, WorkedLines) {
  const Form& form = GetParam();
  struct Case {
    std::vector<double> codes;
    bool largest;
    double expected;
  };
  const Case kCases[] = {
      {{7, 0, 0, 255}, false, 1}, {{7, 0, 0, 255}, true, 3},     {{3, 7, 7}, true, 1},
      {{9, 9, 9}, true, 0},       {{4, 1, 8, 1, 4, 8}, true, 2}, {{4, 1, 8, 1, 4, 8}, false, 1},
  };
  for (const Variant& variant : variants_matching(form.expression)) {
    for (const Case& line : kCases) {
      if (variant.signature.starts_with("Argmax") != line.largest) continue;
      SCOPED_TRACE(variant.signature);
      const Dims dims = {1, 1, 1, static_cast<uint32_t>(line.codes.size())};
      // Zero 0 and step 1 make each value equal its code, so one expected index serves the forms
      // that compare codes and those that compare values.
      const auto in = HostTensor::from_codes(variant.operand(1, dims, {0, 1}), line.codes);
      // Axis -1 is the depth, the one axis that all three forms can reduce.
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 1, 1})}, {in, axis_operand("fi", -1)});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().values(), ElementsAre(line.expected));
    }
  }
}

TEST_P(ArgSearch, RefusesOutputsOfOtherShapes) {
  const Form& form = GetParam();
  for (const Variant& variant : variants_matching(form.expression)) {
    SCOPED_TRACE(variant.signature);
    const auto in = HostTensor::random(variant.operand(1, {1, 4, 5, 6}), 1);
    // The right output is {1, 4, 5, 1}. These keep the depth, or reduce the width or the height as
    // well; the last two would broadcast to the right sizes, and are refused all the same.
    for (const Dims& wrong : {Dims{1, 4, 5, 6}, Dims{1, 4, 1, 1}, Dims{1, 1, 5, 1}}) {
      const OpRun run = run_op(variant.signature, {variant.operand(0, wrong)}, {in, axis_operand("fi", 3)});
      EXPECT_EQ(run.status, kShapeMismatch);
      EXPECT_TRUE(nothing_written(run.output()));
    }
  }
}

// The form's name becomes the suffix of the test's name, so it may hold letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Forms, ArgSearch, ::testing::ValuesIn(kForms),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(ArgSearchAxis, OutOfRangeFailsAndWritesNothing) {
  for (const char* signature : {"Argmax@fi.fB.fi", "Argmin@fi.cH.fi", "Argmax@t*3", "Argmin@t.ff.t"}) {
    // For four dimensions the valid axes are -4 to 3, so these are the nearest values outside on
    // either side.
    for (const double axis : {4.0, -5.0}) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(axis));
      // The signature serves as a regular expression here, so its stars and dots are escaped to
      // match themselves. at(0) throws if no such variant is registered.
      const Variant variant =
          variants_matching(std::regex_replace(signature, std::regex("([*.])"), "\\$1").c_str()).at(0);
      const LogCapture log;
      const OpRun run = run_op(signature, {variant.operand(0, {1, 2, 3, 1})},
                               {HostTensor::random(variant.operand(1, {1, 2, 3, 4}), 1), axis_operand("fi", axis)});
      EXPECT_EQ(run.status, -1);
      EXPECT_TRUE(nothing_written(run.output()));
      // The reference form reports a bad axis with its own message; the others share the axis
      // check of nn_axis, which prints the value.
      const bool reference = variant.types[0] == "t";
      const std::string line =
          reference ? "argminmax:81::ERROR:Arg"
                    : "nn_axis:12::ERROR:Axis value " + std::to_string(static_cast<int>(axis)) + " is out of range";
      EXPECT_TRUE(log.contains(line)) << log.text();
    }
  }
}

TEST(ArgSearchAxis, EmptyAxisGivesIndexZero) {
  for (const char* signature : {"Argmax@fi.fB.fi", "Argmin@fi.cB.fi", "Argmax@fi.cH.fi", "Argmax@t*3"}) {
    SCOPED_TRACE(signature);
    const Variant variant =
        variants_matching(std::regex_replace(signature, std::regex("([*.])"), "\\$1").c_str()).at(0);
    const auto in = HostTensor::random(variant.operand(1, {0, 3, 4, 5}), 1);
    // The batch has size 0 and the output size 1, so there are 60 indices to write although the
    // input has no elements.
    const OpRun run = run_op(signature, {variant.operand(0, {1, 3, 4, 5})}, {in, axis_operand("fi", 0)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().values(), ::testing::Each(0.0));
  }
}

TEST(ArgSearchReference, FloatRules) {
  const double nan = std::nan("");
  const TensorSpec line{"ff", {1, 1, 1, 4}};
  const auto run = [&](const char* signature, std::vector<double> values) {
    return run_op(signature, {{"fi", {1, 1, 1, 1}}}, {HostTensor::from_values(line, values), axis_operand("fi", 3)})
        .output()
        .values();
  };
  // No ordered comparison with NaN is true, so a NaN in first place is never displaced, for the
  // largest or the smallest.
  EXPECT_THAT(run("Argmax@t.ff.t", {nan, 5, 9, 1}), ElementsAre(0));
  EXPECT_THAT(run("Argmin@t*3", {nan, 5, -9, 1}), ElementsAre(0));
  // A NaN further on cannot displace the best so far either: 1 stays until 3 beats it.
  EXPECT_THAT(run("Argmax@t*3", {1, nan, 0, 3}), ElementsAre(3));
  // The two zeros compare equal, so the first position wins whatever the signs.
  EXPECT_THAT(run("Argmin@t.ff.t", {-0.0, 0.0, 0.5, -0.0}), ElementsAre(0));

  // The axis is read through its interface and cut towards zero; the index is stored as the output stores values.
  const auto in = HostTensor::from_values({"ff", {1, 3, 1, 1}}, {1, 4, 2});
  // Axis 1.9 is cut to 1, the height, where 4 is at index 1. The output's step of 0.5 stores that
  // index as code 2.
  const OpRun by_height = run_op("Argmax@t*3", {{"fB", {1, 1, 1, 1}, {0, 0.5f}}},
                                 {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.9})});
  ASSERT_EQ(by_height.status, 0);
  EXPECT_THAT(by_height.output().codes(), ElementsAre(2));

  // The output has the input's rank.
  const auto four = HostTensor::random({"ff", {1, 2, 3, 4}}, 2);
  // The output has the 6 elements of the right {1, 2, 3, 1}, so the rank alone is what gets it
  // refused.
  EXPECT_EQ(run_op("Argmax@t*3", {{"f5f", {1, 2, 3, 1, 1}}}, {four, axis_operand("fi", 3)}).status, kShapeMismatch);

  // Coordinates beyond four have no axis.
  const TensorSpec five{"f5H", {1, 2, 2, 2, 2}};
  EXPECT_EQ(
      run_op("Argmax@t*3", {{"f5H", {1, 2, 2, 2, 1}}}, {HostTensor::random(five, 1), axis_operand("fi", 4)}).status,
      kShapeMismatch);
}

TEST(ArgSearchDepth, QuantizedIndicesArePlainAndShortDepthFillsChannelZero) {
  const auto in = HostTensor::from_codes({"fB", {1, 1, 1, 4}}, {1, 3, 9, 2});
  // The largest code, 9, is at index 2. The depth form writes 2 itself as the code, where the
  // reference form would divide by the step and store 4. The axis operand says 0 and is ignored.
  const OpRun quantized =
      run_op("Argmax.depth@fs.fB.t", {{"fs", {1, 1, 1, 1}, {0, 0.5f}}}, {in, axis_operand("ff", 0)});
  EXPECT_THAT(quantized.output().codes(), ElementsAre(2));

  for (const char* signature : {"Argmax.depth.short@cB*2", "Argmax.depth.short.tcm@CB*2"}) {
    const std::string type = std::string(signature).find("tcm") == std::string::npos ? "cB" : "CB";
    const auto codes = HostTensor::random({type, {2, 9, 10, 27}, {}, {0, 1, 3, 0}}, 3);
    // The output may have the input's depth or a single channel; in both cases the indices are in
    // channel 0, which is what gets compared.
    for (const uint32_t depth : {27u, 1u}) {
      const OpRun run = run_op(signature, {{type, {2, 9, 10, depth}}}, {codes});
      ASSERT_EQ(run.status, 0);
      std::vector<double> channel_zero;
      for_each_index({2, 9, 10, 1}, [&](const Index& i) { channel_zero.push_back(run.output().code(i)); });
      EXPECT_THAT(channel_zero, ElementsAreArray(searched(codes, 3, true, true)));
    }
    // A whole block of channels is still short; one more is not.
    const auto block = HostTensor::random({type, {1, 3, 4, 32}}, 4);
    const OpRun whole = run_op(signature, {{type, {1, 3, 4, 1}}}, {block});
    ASSERT_EQ(whole.status, 0);
    EXPECT_THAT(whole.output().codes(), ElementsAreArray(searched(block, 3, true, true)));
    // The output's sizes are those of a valid reduction, so the refusal comes from the 33rd
    // channel.
    EXPECT_EQ(run_op(signature, {{type, {1, 1, 1, 1}}}, {HostTensor::random({type, {1, 1, 1, 33}}, 1)}).status,
              kShapeMismatch);
    // Without channels there is nothing to search: an output of the input's sizes holds nothing, one channel 0.
    const auto none = HostTensor::random({type, {1, 2, 3, 0}}, 1);
    EXPECT_EQ(run_op(signature, {{type, {1, 2, 3, 0}}}, {none}).status, 0);
    const OpRun one = run_op(signature, {{type, {1, 2, 3, 1}}}, {none});
    ASSERT_EQ(one.status, 0);
    EXPECT_THAT(one.output().codes(), ::testing::Each(0.0));
  }
}

TEST(ArgSearchDepth, SlicesShareTheLines) {
  const auto in = HostTensor::random({"cB", {2, 9, 13, 70}}, 5);
  const OpRun whole = run_op("Argmax.depth@fi.cB.t", {{"fi", {2, 9, 13, 1}}}, {in, axis_operand("fi", 0)});
  // Splitting the work into three slices must give the same indices as the whole run. Their
  // correctness is the business of the parameterized tests; here 70 channels span three blocks.
  EXPECT_THAT(run_op("Argmax.depth@fi.cB.t", {{"fi", {2, 9, 13, 1}}}, {in, axis_operand("fi", 0)}, {.slices = 3})
                  .output()
                  .values(),
              ElementsAreArray(whole.output().values()));
}

}  // namespace
}  // namespace vrek::testing

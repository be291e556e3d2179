/*
 * Checks the half-precision cumulative sum op along each of the four axes, through run_op.
 * Rounding is pinned down with small worked lines, and whole tensors are compared with sums in
 * double on values chosen to stay exact. The other tests compare bit patterns on lines of length
 * one, look for the shape in the log, and require bad axes and output shapes to be refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

HostTensor cumsum_axis(int32_t axis) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(axis)}); }

// Goes through float to half, so expected values can be compared as words, bit for bit.
std::vector<uint16_t> words_of_values(const std::vector<double>& values) {
  std::vector<uint16_t> words;
  for (const double v : values) words.push_back(kivra::Float16(static_cast<float>(v)).bits());
  return words;
}

TEST(Float16CumulativeSum, WorkedExamplesRoundAsEachAxisDoes) {
  struct Case {
    Dims dims;
    int32_t axis;
    std::vector<double> expected;
  };
  // 2048 + 0.75 rounds back to 2048 in float16; along the batch the exact 2049.5 rounds once, to 2050.
  const Case kCases[] = {
      {{1, 3, 1, 1}, 1, {2048, 2048, 2048}},  {{1, 3, 1, 1}, -3, {2048, 2048, 2048}},
      {{1, 1, 3, 1}, 2, {2048, 2048, 2048}},  {{1, 1, 1, 3}, 3, {2048, 2048, 2048}},
      {{1, 1, 1, 3}, -1, {2048, 2048, 2048}}, {{3, 1, 1, 1}, 0, {2048, 2048, 2050}},
      {{3, 1, 1, 1}, -4, {2048, 2048, 2050}},
  };
  for (const Case& c : kCases) {
    // The flat type and its "F" counterpart must round alike, so both run against the same
    // expected words.
    for (const char* type : {"fe", "Fe"}) {
      const TensorSpec spec{type, c.dims};
      const std::string signature = type[0] == 'f' ? "CumSum.fp16@fe*2.fi" : "CumSum.fp16.tcm@Fe*2.fi";
      const OpRun run =
          run_op(signature, {spec}, {HostTensor::from_values(spec, {2048, 0.75, 0.75}), cumsum_axis(c.axis)});
      ASSERT_EQ(run.status, 0) << signature << " axis " << c.axis;
      EXPECT_THAT(words_of(run.output()), ElementsAreArray(words_of_values(c.expected)))
          << signature << " axis " << c.axis;
    }
  }
}

TEST(Float16CumulativeSum, SumsEveryLineOfEveryAxis) {
  // Small integers keep every prefix exact, so the sums equal those in double.
  for (const Dims& dims : {Dims{2, 3, 4, 5}, Dims{1, 4, 1, 100}, Dims{3, 2, 33, 2}, Dims{1, 1, 1, 70}}) {
    std::mt19937 random(dims[3]);
    std::vector<double> values(size_t{dims[0]} * dims[1] * dims[2] * dims[3]);
    // Values lie from -4 to 4 and the longest line has 100 of them, so no prefix exceeds 400 in
    // magnitude. Half precision holds integers exactly up to 2048.
    for (double& v : values) v = static_cast<double>(random() % 9) - 4;
    const TensorSpec spec{"fe", dims};
    for (size_t axis = 0; axis < 4; ++axis) {
      size_t stride = 1;
      for (size_t i = axis + 1; i < 4; ++i) stride *= dims[i];
      std::vector<double> expected = values;
      // Running upwards in place means that expected[i - stride] is already a finished prefix. The
      // test skips the first element of a line: for {2, 3, 4, 5} and axis 2 the stride is 5, so i
      // = 7 adds expected[2], while i = 2 stays as it is.
      for (size_t i = 0; i < expected.size(); ++i) {
        if (i / stride % dims[axis] != 0) expected[i] += expected[i - stride];
      }
      const OpRun run = run_op("CumSum.fp16@fe*2.fi", {spec},
                               {HostTensor::from_values(spec, values), cumsum_axis(static_cast<int32_t>(axis))});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().values(), ElementsAreArray(expected)) << "axis " << axis << " depth " << dims[3];
    }
  }
}

TEST(Float16CumulativeSum, FirstElementsPassUnchanged) {
  // A line of one is the input, negative zero, infinity and NaN included.
  const TensorSpec spec{"fe", {1, 1, 1, 4}};
  // Negative zero, -infinity, a NaN with an extra low bit set, and an ordinary number. Adding the
  // first to +0 would already lose its sign.
  const std::vector<uint16_t> words = {0x8000, 0xFC00, 0x7E01, 0x3555};
  const HostTensor in = float16_words(spec, [&](size_t i) { return words[i]; });
  // These axes have length 1. Axis 3 has four elements and would really add them up.
  for (const int32_t axis : {0, 1, 2}) {
    const OpRun run = run_op("CumSum.fp16@fe*2.fi", {spec}, {in, cumsum_axis(axis)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(words_of(run.output()), ElementsAreArray(words)) << "axis " << axis;
  }
}

TEST(Float16CumulativeSum, HeightAndWidthLogTheShape) {
  const TensorSpec spec{"fe", {2, 3, 4, 5}};
  // The four sizes differ, so a shape logged in the wrong order would not match.
  for (const auto& [axis, line] : {std::pair{1, "fp16_cumsum:82:input shape is 2 3 4 5\n\n"},
                                   std::pair{2, "fp16_cumsum:135:input shape is 2 3 4 5\n\n"}}) {
    // Declared before the run and inside the loop, so the line has to come from the axis under
    // test.
    const LogCapture log(VELKOR_LOG_INFO);
    ASSERT_EQ(run_op("CumSum.fp16@fe*2.fi", {spec}, {HostTensor::random(spec, 1, -1, 1), cumsum_axis(axis)}).status, 0);
    EXPECT_TRUE(log.contains(line)) << log.text();
  }
  // Batch and depth must not log the shape, which tells their paths from those for height and
  // width.
  for (const int32_t axis : {0, 3}) {
    const LogCapture log(VELKOR_LOG_INFO);
    ASSERT_EQ(run_op("CumSum.fp16@fe*2.fi", {spec}, {HostTensor::random(spec, 1, -1, 1), cumsum_axis(axis)}).status, 0);
    EXPECT_FALSE(log.contains("input shape is")) << axis;
  }
}

TEST(Float16CumulativeSum, RefusesABadAxisOrOutput) {
  const TensorSpec spec{"fe", {1, 2, 3, 4}};
  const HostTensor in = HostTensor::random(spec, 3, -1, 1);
  for (const int32_t axis : {4, -5, 100}) {
    const OpRun run = run_op("CumSum.fp16@fe*2.fi", {spec}, {in, cumsum_axis(axis)});
    EXPECT_EQ(run.status, kivra::to_result(kivra::GraphStatus::BadParameter)) << axis;
    // The poison bytes must survive, so the axis has to be checked before any sum is stored.
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
  // A cumulative sum keeps the input's shape. Each of these differs from it in a single dimension:
  // depth, height, then batch.
  for (const Dims& wrong : {Dims{1, 2, 3, 3}, Dims{1, 1, 3, 4}, Dims{2, 2, 3, 4}}) {
    const OpRun run = run_op("CumSum.fp16@fe*2.fi", {{"fe", wrong}}, {in, cumsum_axis(1)});
    EXPECT_EQ(run.status, kShapeMismatch);
  }
}

}  // namespace
}  // namespace vrek::testing

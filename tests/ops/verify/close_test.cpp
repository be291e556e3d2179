// The Close family through real graphs: statuses against values worked out by hand in float32, and the log lines that
// a failure writes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/writer/checks.h"
#include "tests/ops/verify/check_cases.h"

namespace vrek::testing {
namespace {

// Runs the Close ops on small tensors and checks the status that comes back: 0 for close, 1 for
// unequal shapes, 3 for values too far apart, 4 for NaNs and 7 for a refused rank. Tables of
// CheckCase go through `expect_statuses`, which builds one run for each row. Other tests hold a
// LogCapture across a run and look for the lines it wrote. The last test chains several checks in
// a single graph, to show that the first failing one decides the status.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values narrow to float32 on the way in, which is why differences worked out by hand come out as
// 0.05999994 rather than 0.06. Sizes must be given for an empty tensor of a particular shape, such
// as {1, 0, 2, 2}; otherwise the values lie along the last axis.
HostTensor floats(std::vector<double> values, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(values.size())};
  return HostTensor::from_values({"ff", dims}, values);
}

// The difference must be strictly below the allowance, so zero tolerances fail even equal
// elements. A value mismatch outranks a NaN: {NaN, 0} against {1, 9} answers 3, not 4.
TEST(CloseFamily, JudgesEachCaseByItsStatus) {
  // Large on purpose: were this operand taken for an absolute tolerance, 1.0 against 1.07 would
  // pass instead of answering 3.
  const HostTensor scale1 = HostTensor::scalar(100.0f);
  // With five operands the parameters are absolute tolerance, relative tolerance and cap flag, in
  // that order. The relative part scales with the dut: 10.0 against 10.9 differs by 0.9, within
  // 0.1 x 10 = 1.0. In the row with the lowest possible zero offset, 10 + 2^31 = 2147483658 wraps
  // to -2147483638, and float32 rounds that and the ref alike to -2147483648.
  const std::vector<CheckCase> cases = {
      // 1.0 - 1.06 is 0.05999994 against an allowed 0.05 + 0.015 = 0.065; 1.0 - 1.07 is 0.06999993.
      {"within the default tolerance", "Close@t*2", floats({1.0}), floats({1.06}), {}, 0},
      {"beyond the default tolerance", "Close@t*2", floats({1.0}), floats({1.07}), {}, 3},
      {"epsilon is not read", "Close@t*3", floats({1.0}), floats({1.07}), {scale1}, 3},
      {"epsilon and fraction are not read", "Close@t*4", floats({1.0}), floats({1.07}), {scale1, scale1}, 3},
      {"own absolute tolerance",
       "Close@t*5",
       floats({1.0}),
       floats({1.07}),
       {HostTensor::scalar(0.1f), HostTensor::scalar(0.0f), HostTensor::scalar(0)},
       0},
      {"own relative tolerance",
       "Close@t*5",
       floats({10.0}),
       floats({10.9}),
       {HostTensor::scalar(0.0f), HostTensor::scalar(0.1f), HostTensor::scalar(0)},
       0},
      {"zero tolerances fail equal elements",
       "Close@t*5",
       floats({1.0, 2.0}),
       floats({1.0, 2.0}),
       {HostTensor::scalar(0.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0)},
       3},
      // A QUInt8 dut of step 0.1 is allowed 2.5 steps, 0.25, whatever the operands say.
      {"quantized dut, just outside",
       "Close@t*2",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 0.1f}}, {10}),
       floats({1.25}),
       {},
       3},
      {"quantized dut, just inside",
       "Close@t*2",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 0.1f}}, {10}),
       floats({1.24}),
       {},
       0},
      {"quantized dut ignores wide tolerances",
       "Close@t*5",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 0.1f}}, {10}),
       floats({1.25}),
       {HostTensor::scalar(5.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0)},
       3},
      // Its code less the zero wraps in 32 bits, as the tensor reads it, and so do the ends of its range.
      {"quantized dut of a zero offset at the end of the range",
       "Close@t*2",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {std::numeric_limits<int32_t>::min(), 1}}, {10}),
       floats({-2147483638.0}),
       {},
       0},
      {"NaN in both", "Close@t*2", floats({1.0, kNan}), floats({1.0, kNan}), {}, 4},
      {"NaN in the dut only", "Close@t*2", floats({kNan}), floats({1.0}), {}, 4},
      {"NaN mismatch under a value mismatch", "Close@t*2", floats({kNan, 0.0}), floats({1.0, 9.0}), {}, 3},
      {"NaN allowed in both", "Close_NaN@t*2", floats({1.0, kNan}), floats({1.0, kNan}), {}, 0},
      {"NaN allowed only in both", "Close_NaN@t*2", floats({kNan}), floats({1.0}), {}, 4},
      {"the same infinity", "Close@t*2", floats({kInf, -kInf}), floats({kInf, -kInf}), {}, 0},
      {"opposite infinities", "Close@t*2", floats({kInf}), floats({-kInf}), {}, 3},
      {"infinity against a number", "Close@t*2", floats({kInf}), floats({3.0}), {}, 3},
      {"unequal shapes", "Close@t*2", floats({1.0, 2.0}), floats({1.0, 2.0, 3.0}), {}, 1},
      {"unequal ranks", "Close@t*2", floats({1.0}), HostTensor::from_values({"f5f", {1, 1, 1, 1, 1}}, {1.0}), {}, 1},
      {"rank 5",
       "Close@t*2",
       HostTensor::from_values({"f5f", {1, 1, 2, 1, 2}}, {1, 2, 3, 4}),
       HostTensor::from_values({"f5f", {1, 1, 2, 1, 2}}, {1, 2, 3, 5}),
       {},
       3},
      {"rank 6",
       "Close@t*2",
       HostTensor::from_values({"f6i", {1, 1, 1, 1, 1, 2}}, {1, 2}),
       HostTensor::from_values({"f6i", {1, 1, 1, 1, 1, 2}}, {1, 2}),
       {},
       7},
      // Capped to the dut's range: 300 counts as 255 against a QUInt8 dut of step 1.
      {"capped reference",
       "Close_cap@t*3",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {255}),
       floats({300}),
       {scale1},
       0},
      {"uncapped reference", "Close@t*2", HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {255}), floats({300}), {}, 3},
      {"cap flag on",
       "Close@t*5",
       HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {255}),
       floats({300}),
       {HostTensor::scalar(0.05f), HostTensor::scalar(0.015f), HostTensor::scalar(1)},
       0},
      {"capped infinity against a float dut",
       "Close_cap@t*3",
       floats({3.4028234663852886e38}),
       floats({kInf}),
       {scale1},
       0},
      {"empty tensors", "Close@t*2", floats({}, {1, 0, 2, 2}), floats({}, {1, 0, 2, 2}), {}, 0},
      // Sizes alone claim eight billion values, and hold none to compare.
      {"tensors of sizes alone",
       "Close@t*2",
       HostTensor::shape({1, 65536, 65536, 2}),
       HostTensor::shape({1, 65536, 65536, 2}),
       {},
       kivra::to_result(kivra::GraphStatus::Failed)},
  };
  // Parameters are appended after dut and ref in the order listed, so their order in a row is the
  // operand order of the signature.
  expect_statuses(cases);
}

// Unlike the elementwise bound, this one is inclusive. Errors of 1 and 0.25 give (1 + 0.0625) / 2
// = 0.53125, which fails, while 1 and 0 give 0.5, which passes.
TEST(CloseFamily, MeanSquaredError) {
  // A pair of NaNs is left out here, where plain Close answers 4 for it. Equal infinities pass
  // although their difference is NaN, and empty tensors pass although they have no mean.
  const std::vector<CheckCase> cases = {
      // Errors 1 and 0: a mean of exactly 0.5 passes.
      {"mean of 0.5", "Close_mse@t*2", floats({1.0, 2.0}), floats({0.0, 2.0}), {}, 0},
      {"mean above 0.5", "Close_mse@t*2", floats({1.0, 2.0}), floats({0.0, 2.25}), {}, 3},
      {"tensors of sizes alone",
       "Close_mse@t*2",
       HostTensor::shape({1, 65536, 65536, 2}),
       HostTensor::shape({1, 65536, 65536, 2}),
       {},
       kivra::to_result(kivra::GraphStatus::Failed)},
      {"NaN in both is skipped", "Close_mse@t*2", floats({kNan, 1.0}), floats({kNan, 1.0}), {}, 0},
      {"NaN against a number", "Close_mse@t*2", floats({0.0, kNan}), floats({0.0, 1.0}), {}, 4},
      {"the same infinity", "Close_mse@t*2", floats({kInf, 1.0}), floats({kInf, 1.0}), {}, 0},
      {"opposite infinities", "Close_mse@t*2", floats({kInf}), floats({-kInf}), {}, 3},
      {"unequal shapes", "Close_mse@t*2", floats({1.0, 2.0}), floats({1.0}), {}, 1},
      {"empty tensors", "Close_mse@t*2", floats({}, {1, 1, 0, 1}), floats({}, {1, 1, 0, 1}), {}, 0},
  };
  expect_statuses(cases);
}

// One line is written for each failing element until 20000 have been written; the status is still
// that of a failure.
TEST(CloseFamily, LogsTheFirstTwentyThousandElementsAndCountsOn) {
  // 101 x 200 = 20200 elements, just enough to run past the limit.
  const Dims dims = {1, 1, 101, 200};
  const HostTensor dut = HostTensor::from_formula({"ff", dims}, [](const Index&) { return 0.0; });
  const HostTensor ref = HostTensor::from_formula({"ff", dims}, [](const Index&) { return 1.0; });
  const LogCapture log(VELKOR_LOG_DEBUG);
  EXPECT_EQ(run_op("Close@t*2", {}, {dut, ref}).status, 3);
  // This text stands once in an element's line, so counting it counts the elements logged.
  EXPECT_EQ(occurrences(log.text(), "\tActual: "), 20000u);
  // The allowed difference is 0.05 + 0.015 x 0: the relative part takes the dut, which is 0, and
  // not the ref of 1, which would give 0.065.
  EXPECT_TRUE(
      log.contains("close:145:WARNING:[0,0,0,0])\tActual: 0.000000\tExpected: 1.000000\tDiff: 1.000000\t"
                   "Allowed diff: 0.050000\n"));
  EXPECT_TRUE(log.contains("Close: Data not close. Dut: 0.000000\tRef:\t1.000000\tDiff: 1.000000\tAllowed Diff: "));
  // Expected here because the two-operand form carries no tolerances of its own.
  EXPECT_TRUE(log.contains("Close is using default parameters"));
}

// At rank 5 the first element is still logged with four indexes; the second, at 1 on the last
// axis, gets a fifth.
TEST(CloseFamily, NamesTheFifthIndexOnlyWhereItIsNotZero) {
  const TensorSpec spec{"f5f", {1, 1, 1, 1, 2}};
  // The element lines are warnings, so this level is enough to capture them.
  const LogCapture log(VELKOR_LOG_WARNING);
  EXPECT_EQ(
      run_op("Close@t*2", {}, {HostTensor::from_values(spec, {0, 0}), HostTensor::from_values(spec, {5, 5})}).status,
      3);
  // The closing bracket is part of the search, so this cannot match the five-index line below.
  EXPECT_TRUE(log.contains("[0,0,0,0])\tActual: 0.000000\tExpected: 5.000000"));
  EXPECT_TRUE(log.contains("[0,0,0,0,1])\tActual: 0.000000\tExpected: 5.000000"));
}

// The dut stands for (7 - 3) x 0.5 = 2.0, exactly the ref. The check passes, and the messages
// about the changed tolerance and the offset appear all the same.
TEST(CloseFamily, WarnsOfAQuantizedDutAndItsOffset) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  EXPECT_EQ(
      run_op("Close@t*2", {}, {HostTensor::from_codes({"fb", {1, 1, 1, 1}, {3, 0.5f}}, {7}), floats({2.0})}).status, 0);
  EXPECT_TRUE(log.contains("Modifying default tolerance values for a quant comparison."));
  EXPECT_TRUE(log.contains("QInt8 with offset = 3\n"));
}

TEST(CloseFamily, AFailedCheckStopsTheGraphThere) {
  // The last check always fails, with a status of its own, so the graph's status tells which checks ran.
  GraphWriter graph;
  // The dut is the graph's one input and the refs are constants, so the same chain can be
  // inspected again with different data.
  const TensorId dut = graph.input({"ff", {1, 1, 1, 2}});
  // The order of the checks matters: each later one is reached only when those before it pass.
  check_close(graph, dut, graph.constant(floats({2.0, 3.0})));
  // The 0.5 is the share of elements that may differ in their bits: one of two passes, two of two
  // fails.
  check_bit_exact(graph, dut, graph.constant(floats({2.0, 3.0})), 0.5f);
  check_snr(graph, dut, graph.constant(floats({2.0, 3.0})), 20);
  check_within(graph, dut, graph.constant(floats({2.0, 3.0})), 0.5f);
  // Three elements against two cannot match in shape, so reaching this check gives status 1, which
  // no earlier check gives for these inputs.
  check_close(graph, dut, graph.constant(floats({2.0, 3.0, 4.0})));
  // 1.0 against 2.0 fails the first check. A status of 3 rather than 1 shows that the last check
  // did not run.
  EXPECT_EQ(inspect(graph, {floats({1.0, 3.0})}).status, 3);
  // Equal data passes the four real checks and ends at the last one.
  EXPECT_EQ(inspect(graph, {floats({2.0, 3.0})}).status, 1);
  // Close enough, one element of two not bit for bit, and 10 log10(13 / 0.0009) = 41.6 dB: every check passes
  // but the last.
  EXPECT_EQ(inspect(graph, {floats({2.03, 3.0})}).status, 1);
  // Both elements differ in their bits: the graph stops at the bit-exact check.
  EXPECT_EQ(inspect(graph, {floats({2.03, 3.01})}).status, 3);
}

}  // namespace
}  // namespace vrek::testing

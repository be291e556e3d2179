// The signal-to-noise checks through real graphs, against ratios worked out in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/ops/verify/check_cases.h"

namespace vrek::testing {
namespace {

// Compares tensors by signal-to-noise ratio in decibels, over the whole tensor, with an epsilon,
// or separately at each depth location, and expects 0 where the ratio reaches the threshold and 3
// where it does not. `reals` builds float operands, along the last axis unless sizes are given. A
// table of cases goes through `expect_statuses`; a second test captures the log to see which
// location a failure names. Without a third operand the threshold is 40 dB.
HostTensor reals(std::vector<double> values, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(values.size())};
  return HostTensor::from_values({"ff", dims}, values);
}

// The signal is taken from the ref: 1 + 4 + 9 + 16 = 30, with noise (5 - 4)^2 = 1. Taking it from
// the dut would give 39, or 15.9 dB, and the row at 14.8 would pass.
TEST(SnrThreshold, JudgesEachCaseByItsStatus) {
  // 10 log10(30 / 1) = 14.771 dB.
  const HostTensor ref = reals({1, 2, 3, 4}), dut = reals({1, 2, 3, 5});
  const HostTensor zeros = reals({0, 0}), nan = reals({1, std::nan("")});
  // Wraps a threshold as the one-element parameter list that a row expects; rows that pass {} use
  // the default.
  const auto at = [](float decibels) { return std::vector<HostTensor>{HostTensor::scalar(decibels)}; };
  // A zero ref with noise has no signal and fails even at -1000 dB, as does NaN data, while a NaN
  // threshold passes. Two zero tensors pass the plain check at 40 dB, but with epsilon they fail
  // there and pass at 0 dB. Unequal sizes answer 2 and unequal ranks 31; rank 6 itself is
  // accepted.
  std::vector<CheckCase> cases = {
      {"below the default 40", "SNR_Threshold@t*2", dut, ref, {}, 3},
      {"above 14", "SNR_Threshold@t*3", dut, ref, at(14.0f), 0},
      {"below 14.8", "SNR_Threshold@t*3", dut, ref, at(14.8f), 3},
      {"equal tensors", "SNR_Threshold@t*2", ref, ref, {}, 0},
      {"zero tensors", "SNR_Threshold@t*2", zeros, zeros, {}, 0},
      {"zero reference", "SNR_Threshold@t*3", reals({1, 0}), zeros, at(-1000.0f), 3},
      {"NaN in the data", "SNR_Threshold@t*3", nan, reals({1, 2}), at(-1000.0f), 3},
      {"NaN threshold", "SNR_Threshold@t*3", dut, ref, at(std::numeric_limits<float>::quiet_NaN()), 0},
      {"unequal sizes", "SNR_Threshold@t*2", dut, zeros, {}, 2},
      {"unequal ranks",
       "SNR_Threshold@t*2",
       reals({1}),
       HostTensor::from_values({"f5f", {1, 1, 1, 1, 1}}, {1}),
       {},
       31},
      {"rank 5", "SNR_Threshold@t*3", HostTensor::from_values({"f5f", {1, 1, 1, 2, 2}}, {1, 2, 3, 5}),
       HostTensor::from_values({"f5f", {1, 1, 1, 2, 2}}, {1, 2, 3, 4}), at(14.0f), 0},
      {"rank 6", "SNR_Threshold@t*3", HostTensor::from_codes({"f6i", {1, 1, 1, 1, 2, 2}}, {1, 2, 3, 5}),
       HostTensor::from_codes({"f6i", {1, 1, 1, 1, 2, 2}}, {1, 2, 3, 4}), at(14.8f), 3},
      {"epsilon: below 40", "SNR_Threshold_Epsilon@t*2", dut, ref, {}, 3},
      {"epsilon: above 14", "SNR_Threshold_Epsilon@t*3", dut, ref, at(14.0f), 0},
      {"epsilon: zero tensors", "SNR_Threshold_Epsilon@t*2", zeros, zeros, {}, 3},
      {"epsilon: zero tensors at 0 dB", "SNR_Threshold_Epsilon@t*3", zeros, zeros, at(0.0f), 0},
      {"epsilon: equal tensors", "SNR_Threshold_Epsilon@t*2", ref, ref, {}, 0},
      {"epsilon: NaN in the data", "SNR_Threshold_Epsilon@t*3", nan, reals({1, 2}), at(-1000.0f), 3},
      {"depth: equal tensors", "SNR_Threshold_Depth@t*2", ref, ref, {}, 0},
      {"depth: one location short", "SNR_Threshold_Depth@t*3", dut, ref, at(14.0f), 0},
      {"depth: one location shorter", "SNR_Threshold_Depth@t*3", dut, ref, at(15.0f), 3},
  };
  // Sizes alone claim eight billion values, and hold none to compare.
  const HostTensor sizes_alone = HostTensor::shape({1, 65536, 65536, 2});
  for (const char* signature : {"SNR_Threshold@t*2", "SNR_Threshold_Epsilon@t*2", "SNR_Threshold_Depth@t*2"}) {
    // The signature doubles as the label. `what` keeps just the pointer, which stays valid because
    // it points to a string literal.
    cases.push_back({signature, signature, sizes_alone, sizes_alone, {}, kivra::to_result(kivra::GraphStatus::Failed)});
  }
  expect_statuses(cases);
}

// Reporting stops at the first location below the threshold, so a single line tells where to look.
TEST(SnrThreshold, DepthReportsTheFirstFailingLocation) {
  // Locations of depth 2 over 1 x 2 x 3; those at (0, 1, 0) and (0, 1, 2) have noise, the rest none.
  const Dims dims = {1, 2, 3, 2};
  // Every location holds {1, 2}, a signal of 1 + 4 = 5.
  const HostTensor ref = HostTensor::from_formula({"ff", dims}, [](const Index& i) { return 1.0 + i[3]; });
  // Adding 0.5 to both channels of a noisy location gives noise of 2 x 0.25 = 0.5.
  const HostTensor dut = HostTensor::from_formula(
      {"ff", dims}, [](const Index& i) { return 1.0 + i[3] + (i[1] == 1 && i[2] != 1 ? 0.5 : 0.0); });
  LogCapture log(VELKOR_LOG_DEBUG);
  EXPECT_EQ(run_op("SNR_Threshold_Depth@t*2", {}, {dut, ref}).status, 3);
  // 10 log10(5 / 0.5) = 10 dB.
  EXPECT_TRUE(log.contains("Location [0, 1, 0] SNR of: 10.000000 is less than specified threshold of: 40.000000\n"));
  // This location is just as noisy, so its absence shows that the search ended at the earlier one.
  EXPECT_FALSE(log.contains("Location [0, 1, 2]"));
  log.clear();
  // At rank 5 the two leading sizes fold into one: element (1, 0, 1, 0, d) lies at location [1, 1, 0].
  const Dims five = {2, 1, 2, 3, 2};
  const HostTensor ref5 = HostTensor::from_formula({"f5f", five}, [](const Index& i) { return 1.0 + i[4]; });
  // The noise sits at one location alone, with unlike indexes on the folded axes, so the reported
  // position shows how they combine: 1 x 1 + 0 = 1.
  const HostTensor dut5 = HostTensor::from_formula(
      {"f5f", five}, [](const Index& i) { return 1.0 + i[4] + (i[0] == 1 && i[2] == 1 && i[3] == 0 ? 0.5 : 0.0); });
  EXPECT_EQ(run_op("SNR_Threshold_Depth@t*2", {}, {dut5, ref5}).status, 3);
  EXPECT_TRUE(log.contains("Location [1, 1, 0] SNR of: 10.000000 is less than specified threshold of: 40.000000\n"))
      << log.text();
  // Clears the depth reports before the whole-tensor check, whose message names no location.
  log.clear();
  EXPECT_EQ(run_op("SNR_Threshold@t*2", {}, {reals({1, 2, 3, 5}), reals({1, 2, 3, 4})}).status, 3);
  EXPECT_TRUE(log.contains("SNR of: 14.771213 is less than specified threshold of: 40.000000\n"));
}

}  // namespace
}  // namespace vrek::testing

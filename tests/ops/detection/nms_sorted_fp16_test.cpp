// nms_fp16_one_batch_cls: the walk over sorted float16 candidates, its stop at the score threshold, its padding, and
// the counts and indices that it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace nms_sorted_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kSignature = "nms_fp16_one_batch_cls@fi*2.ff.fe.fi.t*2.fi";

// Eight boxes: box 7 and box 3 lie apart, box 5 is box 7 again, box 1 overlaps box 3 by exactly half of the union.
std::vector<double> eight_boxes() {
  std::vector<double> boxes(32, 0);
  const auto set = [&](size_t i, std::vector<double> corners) {
    std::copy(corners.begin(), corners.end(), &boxes[i * 4]);
  };
  set(7, {0, 0, 2, 2});
  set(5, {2, 2, 0, 0});
  set(3, {5, 0, 6, 3});
  set(1, {5, 1, 6, 4});
  return boxes;
}

OpRun run_sorted(std::vector<double> scores, std::vector<double> box_of, double max_out, uint32_t rows = 4,
                 float iou = 0.49f) {
  return run_op(
      kSignature, {{"fi", {1, 1, rows, 3}}, {"fi", {1, 1, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 8, 4}}, eight_boxes()),
       HostTensor::from_values({"fe", {1, 1, 1, 8}}, scores), HostTensor::from_values({"fi", {1, 1, 1, 8}}, box_of),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {iou}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {max_out})});
}

TEST(NmsSortedFloat16, WalksUntilTheScoreThreshold) {
  // 0.9 box 7, 0.8 box 5 (dropped by 7), 0.6 box 3, then 0.3 ends the walk before box 1 and box 0.
  const OpRun run = run_sorted({0.9, 0.8, 0.6, 0.3, 0.7, 0.1, 0, 0}, {7, 5, 3, 0, 1, 0, 0, 0}, 4);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 7, 0, 0, 3, 0, 0, 3, 0, 0, 3));
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(2));

  // A score equal to the threshold is considered; box 1 is kept at IoU 0.5 and dropped by box 3 at 0.49.
  const std::vector<double> scores = {0.9, 0.6, 0.5, 0.1, 0, 0, 0, 0}, boxes = {7, 3, 1, 0, 0, 0, 0, 0};
  EXPECT_THAT(run_sorted(scores, boxes, 4, 4, 0.5f).outputs[1].storage_as<int32_t>(), ElementsAre(3));
  EXPECT_THAT(run_sorted(scores, boxes, 4, 4, 0.49f).outputs[1].storage_as<int32_t>(), ElementsAre(2));

  // max_out stops the walk; 0 or less writes only the count.
  std::vector<int32_t> one_row(12, int32_t(0xA5A5A5A5));
  std::fill_n(one_row.begin(), 3, 0);
  one_row[2] = 7;
  EXPECT_THAT(run_sorted(scores, boxes, 1).outputs[0].storage_as<int32_t>(), ElementsAreArray(one_row));
  for (const double none : {0.0, -3.0}) {
    const OpRun empty = run_sorted(scores, boxes, none);
    EXPECT_THAT(empty.outputs[1].storage_as<int32_t>(), ElementsAre(0));
  }
}

TEST(NmsSortedFloat16, RefusesCountsAndBoxesBeyondItsTensors) {
  struct Case {
    std::vector<double> box_of;
    double max_out;
    const char* line;
  };
  const Case cases[] = {
      {{7, 3, 1, 0, 0, 0, 0, 0}, 5, "exceeds the 4 rows"},
      {{7, 8, 1, 0, 0, 0, 0, 0}, 4, "candidate 1 names box 8"},
      {{7, -1, 1, 0, 0, 0, 0, 0}, 4, "candidate 1 names box -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogCapture log;
    const OpRun run = run_sorted({0.9, 0.6, 0.5, 0.1, 0, 0, 0, 0}, c.box_of, c.max_out);
    EXPECT_EQ(run.status, kivra::to_result(kivra::GraphStatus::Failed));
    EXPECT_TRUE(std::ranges::all_of(run.outputs[0].storage(), [](uint8_t byte) { return byte == kPoison; }));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  // A bad index after the score threshold is never reached.
  EXPECT_EQ(run_sorted({0.9, 0.1, 0, 0, 0, 0, 0, 0}, {7, 99, 0, 0, 0, 0, 0, 0}, 4).status, 0);
}

}  // namespace
}  // namespace nms_sorted_test
}  // namespace vrek::testing

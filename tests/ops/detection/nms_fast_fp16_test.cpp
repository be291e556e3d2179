// The float16 fast NMS: MultiClassNms.fast and DetectionOut.NMS.fast over float16 scores, with float32 or float16
// score outputs, through graphs from the writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/layers/fast_nms.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace fast_fp16_test {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

struct Variant {
  bool detection_out;
  const char* score_out;
};

const Variant kVariants[] = {{false, "ff"}, {false, "fe"}, {true, "ff"}, {true, "fe"}};

struct Detections {
  int32_t status;
  std::vector<double> boxes, scores, labels, counts, features;
};

// For these ops input 5 switches the skipped leading columns on (0) or off, input 6 is the last one skipped and
// input 11 the column offset: the writer's background and first-class operands.
Detections run_fp16(const Variant& v, const FastNmsParams& params, const std::vector<double>& boxes,
                    const std::vector<double>& scores, uint32_t rows, bool with_features = false,
                    uint32_t score_rows = 0) {
  const auto anchors = static_cast<uint32_t>(boxes.size() / 4);
  if (score_rows == 0) score_rows = anchors;
  GraphWriter graph;
  const TensorId box_in = graph.constant(HostTensor::from_values({"ff", {1, 1, anchors, 4}}, boxes));
  const TensorId score_in =
      graph.constant(HostTensor::from_values({"fe", {1, 1, score_rows, uint32_t(scores.size()) / score_rows}}, scores));
  std::vector<FastNmsFeature> features;
  if (with_features) {
    std::vector<double> values(anchors);
    for (uint32_t a = 0; a < anchors; ++a) values[a] = 10 + a;
    features.push_back(
        {graph.constant(HostTensor::from_values({"ff", {1, anchors, 1, 1}}, values)), {"ff", {1, rows, 1, 1}}});
  }
  const FastNmsResult out =
      fast_nms(graph, box_in, score_in, params, {rows, "fi", v.detection_out, v.score_out}, features);
  const Inspection run = inspect(graph);
  if (run.status != 0) return {run.status, {}, {}, {}, {}, {}};
  return {0,
          run[out.boxes].values(),
          run[out.scores].values(),
          run[out.classes].values(),
          run[out.counts].values(),
          with_features ? run[out.features[0]].values() : std::vector<double>{}};
}

// a0 = (0, 0, 1, 3) and a1 = (0, 1, 1, 4) overlap by 2 with a union of 4; a2 lies apart.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 5, 5, 6, 6};

TEST(FastNmsFp16, ThresholdIsTheNearestHalf) {
  // 0.3 is used as 0.300048828125: the half just below it is no candidate, 0.3 itself is.
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::string(v.score_out) + (v.detection_out ? " detection-out" : ""));
    const Detections d = run_fp16(v, {.iou = 0.5f, .score_threshold = 0.3f}, kBoxes, {0.2998046875, 0.3, 0.25}, 3);
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.counts, ElementsAre(1));
    EXPECT_THAT(d.boxes, ElementsAre(0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(d.scores, ElementsAre(0.300048828125, 0, 0));
    // A zero threshold admits every score above zero, and never zero itself.
    const Detections zero = run_fp16(v, {.iou = 0.5f, .score_threshold = 0}, kBoxes, {0.0, 0.5, 0.25}, 3);
    EXPECT_THAT(zero.counts, ElementsAre(2));
    EXPECT_THAT(zero.scores, ElementsAre(0.5, 0.25, 0));
  }
}

TEST(FastNmsFp16, KeepsTheBestAnchorsWhateverTheirClass) {
  // Rows of three columns; with the first column skipped, columns 1 and 2 are labels 0 and 1.
  const std::vector<double> scores = {0.0625, 0.75, 0.25, 0.0625, 0.5, 0.625, 0, 0.125, 0.0625};
  const FastNmsParams strict{.iou = 0.49f, .score_threshold = 0.375f, .output_background = 0, .background = 0};
  FastNmsParams loose = strict;
  loose.iou = 0.5f;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::string(v.score_out) + (v.detection_out ? " detection-out" : ""));
    const Detections one = run_fp16(v, strict, kBoxes, scores, 4, true);
    ASSERT_EQ(one.status, 0);
    EXPECT_THAT(one.counts, ElementsAre(1));
    EXPECT_THAT(one.labels, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(one.features, ElementsAre(10, 0, 0, 0));
    const Detections two = run_fp16(v, loose, kBoxes, scores, 4, true);
    EXPECT_THAT(two.boxes, ElementsAre(0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(two.scores, ElementsAre(0.75, 0.625, 0, 0));
    EXPECT_THAT(two.labels, ElementsAre(0, 1, 0, 0));
    EXPECT_THAT(two.features, ElementsAre(10, 11, 0, 0));
    // Two labels of each kept anchor, best first; the count is of anchors.
    loose.per_anchor = 2;
    const Detections pairs = run_fp16(v, loose, kBoxes, scores, 4, true);
    EXPECT_THAT(pairs.scores, ElementsAre(0.75, 0.25, 0.625, 0.5));
    EXPECT_THAT(pairs.labels, ElementsAre(0, 1, 1, 0));
    EXPECT_THAT(pairs.counts, ElementsAre(2));
    EXPECT_THAT(pairs.features, ElementsAre(10, 10, 11, 11));
    // Share-location 0.0: anchor a reports the labels of anchor a / 2's list, here a0's for both, with its own scores.
    FastNmsParams divided = loose;
    divided.share_location = 0.0f;
    const Detections by_first = run_fp16(v, divided, kBoxes, scores, 4);
    EXPECT_THAT(by_first.labels, ElementsAre(0, 1, 0, 1));
    EXPECT_THAT(by_first.scores, ElementsAre(0.75, 0.25, 0.5, 0.625));
    // Equal scores rank by column.
    const Detections tied = run_fp16(v, loose, {0, 0, 1, 1}, {0, 0.5, 0.5}, 2);
    EXPECT_THAT(tied.labels, ElementsAre(0, 1));
    loose.per_anchor = 1;
  }
}

// With a column offset, K > 1 reads the same window as K = 1: columns s + o on, reported from 0.
TEST(FastNmsFp16, ColumnOffsetMovesTheWindowForEveryK) {
  const std::vector<double> boxes = {0, 0, 1, 1};
  const std::vector<double> row = {0.9, 0.125, 0.5, 0.25};
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::string(v.score_out) + (v.detection_out ? " detection-out" : ""));
    const FastNmsParams offset_one{.score_threshold = 0.0625f, .per_anchor = 2, .first_class = 1};
    const Detections two = run_fp16(v, offset_one, boxes, row, 2);
    ASSERT_EQ(two.status, 0);
    EXPECT_THAT(two.labels, ElementsAre(1, 2));
    EXPECT_THAT(two.scores, ElementsAre(0.5, 0.25));
    FastNmsParams single = offset_one;
    single.per_anchor = 1;
    EXPECT_THAT(run_fp16(v, single, boxes, row, 2).labels, ElementsAre(1, 0));
    // One more skipped leading column: columns 2 and 3 are labels 0 and 1.
    FastNmsParams skipped = offset_one;
    skipped.output_background = 0;
    const Detections both = run_fp16(v, skipped, boxes, row, 2);
    EXPECT_THAT(both.labels, ElementsAre(0, 1));
    EXPECT_THAT(both.scores, ElementsAre(0.5, 0.25));
  }
}

TEST(FastNmsFp16, RefusesBeforeWriting) {
  struct Case {
    FastNmsParams params;
    const char* message;
  };
  const Case cases[] = {
      {{.iou = -0.5f}, "::ERROR:IOU threshold must be >=0"},
      {{.score_threshold = -0.5f}, "::ERROR:Score threshold must be >=0"},
      {{.sigma = 0.1f}, "::ERROR:Currently do not support soft nms"},
      {{.per_anchor = 0}, "::ERROR:FastNMS Expected at least 1 category per anchor"},
      {{.per_anchor = -2}, "::ERROR:FastNMS Expected at least 1 category per anchor"},
      {{.first_class = 3}, "::ERROR:FastNMS Expected at least 1 category per anchor"},
      {{.first_class = -1}, "::ERROR:the considered columns start before the score row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const LogCapture log;
    EXPECT_EQ(run_fp16(kVariants[0], c.params, kBoxes, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 3).status, kRefused);
    EXPECT_TRUE(log.contains(std::string("fp16_nms:")) && log.contains(c.message)) << log.text();
  }
  // Fewer score rows than anchors.
  EXPECT_EQ(run_fp16(kVariants[0], {}, kBoxes, {0.5, 0.5}, 3, false, 2).status, kRefused);
  // A feature output without its input.
  const LogCapture log;
  const OpRun run = run_op(
      "MultiClassNms.fast@ff*2.fi*2.t*.ff.fe.ff*2.t*9",
      {{"ff", {1, 1, 2, 4}}, {"ff", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 1}}, {"ff", {1, 2, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 1, 4}}, {0, 0, 1, 1}),
       HostTensor::from_values({"fe", {1, 1, 1, 1}}, {0.5}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.1}), HostTensor::scalar(1), HostTensor::scalar(1),
       HostTensor::scalar(0), HostTensor::scalar(0), HostTensor::scalar(1.0f), HostTensor::scalar(1.0f),
       HostTensor::scalar(0.0f), HostTensor::scalar(0)},
      {.variadic = true});
  EXPECT_EQ(run.status, kRefused);
  EXPECT_TRUE(log.contains("::ERROR:Must have same number of in/out features")) << log.text();
  EXPECT_TRUE(std::ranges::all_of(run.outputs, [](const HostTensor& t) {
    return std::ranges::all_of(t.storage(), [](uint8_t byte) { return byte == kPoison; });
  }));
}

// Boxes of no batch, with scores of sizes alone that claim two billion rows: there is nothing to run, and nothing is
// planned for them, where 16 bytes a claimed row were once asked for.
TEST(FastNmsFp16, ScoresWithoutElementsArePlannedNoRoom) {
  const OpRun run = run_op(
      "MultiClassNms.fast@ff*2.fi*2.t*.ff.fe.ff*2.t*9",
      {{"ff", {1, 1, 2, 4}}, {"ff", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 1}}},
      {HostTensor({"ff", {1, 0, 1, 4}}), HostTensor({"fe", {1, 0, 0x7FFFFFFF, 1}}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.1}),
       HostTensor::scalar(1), HostTensor::scalar(1), HostTensor::scalar(0), HostTensor::scalar(0),
       HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0)},
      {.variadic = true});
  EXPECT_EQ(run.status, 0);
}

// Decay 0.5 with IoU threshold 0.7 lowers the threshold to 0.35 after the first comparison that does not suppress:
// B (IoU 0.33 with A) is kept, then C, whose IoU with B is 0.4, is dropped; without decay it is kept.
TEST(FastNmsFp16, DecayLowersTheThresholdOnce) {
  const std::vector<double> boxes = {0, 0, 4, 1, 2, 0, 6, 1, 3.7142857, 0, 7.7142857, 1};
  for (const auto& [decay, kept] : {std::pair{0.5f, 2.0}, std::pair{1.0f, 3.0}}) {
    const Detections d = run_fp16(kVariants[0], {.iou = 0.7f, .eta = decay}, boxes, {0.75, 0.5, 0.25}, 3);
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.counts, ElementsAre(kept));
  }
}

}  // namespace
}  // namespace fast_fp16_test
}  // namespace vrek::testing

// ScoreSelect.reg followed by nms.reg.post, through graphs from the writer: the worked example of three boxes and two
// classes, for dense tables, compact lists (8-bit ones as sort keys) and every score type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/float16.h"
#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/layers/regular_select.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace score_select_reg_test {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

// b1 overlaps b0 by 2 with a union of 4; b2 is b0 again.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 1, 3};
const double kCodes[2][3] = {{200, 150, 0}, {0, 0, 180}};

struct Kind {
  const char* table;      // "fs", or "fi" for float16 scores
  const char* threshold;  // the dense threshold's type
  const char* score_out;
  uint32_t shift;  // of the compact words
};

const Kind kKinds[] = {{"fs", "fB", "fB", 8}, {"fs", "fH", "fH", 16}, {"fi", "fe", "ff", 16}};

bool halves(const Kind& k) { return std::string(k.threshold) == "fe"; }

// Float16 scores stand for code / 256.
uint32_t bits_of(const Kind& k, double code) {
  return halves(k) ? kivra::Float16(float(code / 256)).bits() : uint32_t(code);
}

double value_of(const Kind& k, double code) { return halves(k) ? code / 256 : code; }

struct Selected {
  int32_t status;
  std::vector<double> boxes, scores, classes, count, selected;
};

Selected select_and_post(const Kind& k, bool dense, const RegularNmsParams& params, double threshold = 100) {
  std::vector<double> words(6, 0), counts = {0, 0};
  for (int c = 0; c < 2; ++c) {
    int kept = 0;
    for (int b = 0; b < 3; ++b) {
      if (dense) {
        words[c * 3 + b] = bits_of(k, kCodes[c][b]);
      } else if (kCodes[c][b] != 0) {
        words[c * 3 + kept++] = nms_compact_word(b, bits_of(k, kCodes[c][b]), k.shift);
      }
    }
    counts[c] = kept;
  }
  GraphWriter graph;
  const RegularNmsTable table{
      graph.constant(HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes)),
      graph.constant(HostTensor::from_codes({k.table, {1, 1, 2, 3}}, words)),
      graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 2}}, counts)),
      graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {dense ? 1.0 : 0.0})),
      graph.constant(halves(k) ? HostTensor::from_values({"fe", {1, 1, 1, 1}}, {threshold / 256})
                               : HostTensor::from_codes({k.threshold, {1, 1, 1, 1}}, {threshold}))};
  const RegularSelection selection = score_select_reg(graph, table, params);
  const RegularDetections out = nms_reg_post(graph, table, selection, params, 4, k.score_out);
  const Inspection run = inspect(graph);
  if (run.status != 0) return {run.status, {}, {}, {}, {}, {}};
  return {0,
          run[out.boxes].values(),
          run[out.scores].values(),
          run[out.classes].values(),
          run[out.counts].values(),
          run[selection.counts].values()};
}

TEST(ScoreSelectReg, FeedsTheRegularPostForm) {
  for (const Kind& k : kKinds) {
    // Compact lists: as keys for 8-bit scores when the background takes part, as records when no key form applies.
    for (const auto& [dense, use_background] : {std::pair{true, 1.0f}, {false, 1.0f}, {false, 0.0f}}) {
      SCOPED_TRACE(std::string(k.threshold) + (dense ? " dense" : " compact") + " " + std::to_string(use_background));
      const auto score = [&](double code) { return value_of(k, code); };
      // A background index of -1 names no class, so none is left out.
      const RegularNmsParams strict{.iou = 0.49f, .background = -1, .use_background = use_background};
      const Selected a = select_and_post(k, dense, strict);
      ASSERT_EQ(a.status, 0);
      EXPECT_THAT(a.selected, ElementsAre(3));
      EXPECT_THAT(a.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0));
      EXPECT_THAT(a.scores, ElementsAre(score(200), score(180), 0, 0));
      EXPECT_THAT(a.classes, ElementsAre(0, 1, 0, 0));
      EXPECT_THAT(a.count, ElementsAre(2));

      RegularNmsParams loose = strict;
      loose.iou = 0.5f;
      const Selected b = select_and_post(k, dense, loose);
      EXPECT_THAT(b.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 0, 0));
      EXPECT_THAT(b.scores, ElementsAre(score(200), score(180), score(150), 0));
      EXPECT_THAT(b.count, ElementsAre(3));
    }
    // Left out, the background class 0 gives no candidates.
    const Selected without = select_and_post(k, true, {.iou = 0.5f, .background = 0, .use_background = 0.0f});
    ASSERT_EQ(without.status, 0);
    EXPECT_THAT(without.selected, ElementsAre(1));
    EXPECT_THAT(without.classes, ElementsAre(1, 0, 0, 0));
    // A dense score equal to the threshold is selected.
    const Selected at_threshold = select_and_post(k, true, {.iou = 0.5f, .background = -1}, 150);
    ASSERT_EQ(at_threshold.status, 0);
    EXPECT_THAT(at_threshold.selected, ElementsAre(3));
  }
}

TEST(ScoreSelectReg, RefusesBeforeWriting) {
  struct Case {
    RegularNmsParams params;
    const char* line;
  };
  const Case cases[] = {
      {{.iou = -0.5f}, "nms_score_filter:991::ERROR:IOU threshold must be >=0"},
      {{.sigma = 0.5f}, "nms_score_filter:995::ERROR:Currently do not support soft nms"},
      {{.per_class = 0}, "nms_score_filter:1018::ERROR:RegularNMS: Expected at least 1 detection per class"},
      {{.per_class = -2}, "nms_score_filter:1018::ERROR:RegularNMS: Expected at least 1 detection per class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogCapture log;
    EXPECT_EQ(select_and_post(kKinds[0], true, c.params).status, kRefused);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  // NaN passes the IoU check, and 3 detections per class the other.
  EXPECT_EQ(select_and_post(kKinds[0], true, {.iou = std::nanf(""), .per_class = 3}).status, 0);
}

// A compact count beyond its row, or below zero, is refused before anything is written.
TEST(ScoreSelectReg, RefusesCountsOutsideTheirRows) {
  for (const double bad : {4.0, -1.0}) {
    const OpRun run = run_op(
        "ScoreSelect.reg@fi*2.ff.fs.fi*2.ff.fB.t*6", {{"fi", {1, 1, 2, 24}}, {"fi", {1, 1, 1, 1}}},
        {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes),
         HostTensor::from_codes({"fs", {1, 1, 2, 3}}, std::vector<double>(6, 0)),
         HostTensor::from_values({"fi", {1, 1, 1, 2}}, {1, bad}), HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}),
         HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {100}),
         HostTensor::scalar(-1), HostTensor::scalar(0), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f),
         HostTensor::scalar(0), HostTensor::scalar(-1)});
    EXPECT_EQ(run.status, kRefused);
    EXPECT_TRUE(std::ranges::all_of(run.outputs[0].storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

// With class 0 left out, a block of one record holds the one candidate of class 1: the room asked for counts only the
// classes that take part.
TEST(ScoreSelectReg, ALeftOutClassTakesNoRoom) {
  const std::vector<double> words = {double(nms_compact_word(0, 200, 8)),
                                     double(nms_compact_word(1, 150, 8)),
                                     0,
                                     double(nms_compact_word(2, 180, 8)),
                                     0,
                                     0};
  const OpRun run = run_op(
      "ScoreSelect.reg@fi*2.ff.fs.fi*2.ff.fB.t*6", {{"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes), HostTensor::from_codes({"fs", {1, 1, 2, 3}}, words),
       HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 1}), HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {100}),
       HostTensor::scalar(-1), HostTensor::scalar(0), HostTensor::scalar(0.0f), HostTensor::scalar(0.0f),
       HostTensor::scalar(0), HostTensor::scalar(-1)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[1].values(), ElementsAre(1));
  const std::vector<int32_t> record = run.outputs[0].storage_as<int32_t>();
  EXPECT_THAT(std::vector<int32_t>(record.begin(), record.begin() + 3),
              ElementsAre(2, 0, 1));  // box, place in its list, class
}

// Boxes of no batch and a table of sizes alone that claims half a billion words: there is nothing to select, and
// nothing is planned for it, where 16 bytes a claimed word were once asked for twice.
TEST(ScoreSelectReg, ATableWithoutElementsIsPlannedNoRoom) {
  const OpRun run =
      run_op("ScoreSelect.reg@fi*2.ff.fs.fi*2.ff.fB.t*6", {{"fi", {1, 1, 2, 24}}, {"fi", {1, 1, 1, 1}}},
             {HostTensor({"ff", {1, 0, 3, 4}}), HostTensor({"fs", {1, 0, 1u << 19, 1u << 10}}),
              HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, 0}), HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}),
              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {100}),
              HostTensor::scalar(-1), HostTensor::scalar(0), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f),
              HostTensor::scalar(0), HostTensor::scalar(-1)});
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace score_select_reg_test
}  // namespace vrek::testing

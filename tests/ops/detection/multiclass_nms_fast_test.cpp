// The fast multi-class NMS: MultiClassNms.fast, DetectionOut.NMS.fast, and ScoreSelect.fast followed by nms.fast.post
// or d.nms.fast.post, through graphs from the writer, on three anchors whose overlaps are worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/layers/fast_nms.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace fast_nms_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

// a0 = (0, 0, 1, 3) and a1 = (0, 1, 1, 4) overlap by 2 with a union of 4; a2 lies apart.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 5, 5, 6, 6};
// Class 0 is the background; classes 1 and 2 are ranked as positions 0 and 1.
const std::vector<double> kCodes = {10, 200, 50, 10, 150, 160, 0, 30, 20};

enum class Form { kFull, kDetectionOut, kSelectPost, kSelectDetectionPost };

struct Variant {
  Form form;
  const char* score_type;
  const char* class_type;
};

const Variant kVariants[] = {
    {Form::kFull, "fB", "fi"},
    {Form::kFull, "fB", "ff"},
    {Form::kFull, "fH", "fi"},
    {Form::kDetectionOut, "fB", "fi"},
    {Form::kDetectionOut, "fH", "ff"},
    {Form::kSelectPost, "fB", "fi"},
    {Form::kSelectPost, "fH", "ff"},
    {Form::kSelectDetectionPost, "fB", "ff"},
    {Form::kSelectDetectionPost, "fH", "fi"},
    // Scores in VTCM.
    {Form::kFull, "FB", "fi"},
    {Form::kDetectionOut, "FH", "fi"},
};

struct Detections {
  int32_t status;
  std::vector<double> boxes, scores, classes, counts;
  std::vector<std::vector<double>> features;
};

FastNmsParams example_params(float iou, int32_t per_anchor) {
  return {.iou = iou, .score_threshold = 100, .per_anchor = per_anchor, .output_background = 0, .background = 0};
}

Detections run_variant(const Variant& v, const FastNmsParams& params, uint32_t rows = 4,
                       const std::vector<double>& boxes = kBoxes, const std::vector<double>& codes = kCodes,
                       const std::vector<double>& feature_rows = {}) {
  const auto anchors = static_cast<uint32_t>(boxes.size() / 4);
  GraphWriter graph;
  const TensorId box_in = graph.constant(HostTensor::from_values({"ff", {1, 1, anchors, 4}}, boxes));
  const TensorId score_in =
      graph.preset(HostTensor::from_codes({v.score_type, {1, 1, anchors, uint32_t(codes.size()) / anchors}}, codes));
  std::vector<FastNmsFeature> features;
  if (!feature_rows.empty()) {
    const TensorId in = graph.constant(HostTensor::from_values({"ff", {1, anchors, 1, 2}}, feature_rows));
    features.push_back({in, {"ff", {1, rows, 1, 2}}});
  }
  const FastNmsShape shape{rows, v.class_type, v.form == Form::kDetectionOut || v.form == Form::kSelectDetectionPost};
  const FastNmsResult result = v.form == Form::kFull || v.form == Form::kDetectionOut
                                   ? fast_nms(graph, box_in, score_in, params, shape, features)
                                   : select_then_fast_nms(graph, box_in, score_in, params, shape, features);
  const Inspection run = inspect(graph);
  if (run.status != 0) return {run.status, {}, {}, {}, {}, {}};
  Detections d{0,
               run[result.boxes].values(),
               run[result.scores].values(),
               run[result.classes].values(),
               run[result.counts].values(),
               {}};
  for (const TensorId id : result.features) d.features.push_back(run[id].values());
  return d;
}

std::string name_of(const Variant& v) {
  const char* forms[] = {"full", "detection-out", "select + post", "select + detection post"};
  return std::string(forms[int(v.form)]) + " " + v.score_type + " " + v.class_type;
}

TEST(MultiClassNmsFast, KeepsTheBestAnchorsWhateverTheirClass) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name_of(v));
    // a1 is dropped by a0 although its best class differs.
    const Detections strict = run_variant(v, example_params(0.49f, 1));
    ASSERT_EQ(strict.status, 0);
    EXPECT_THAT(strict.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(strict.scores, ElementsAre(200, 0, 0, 0));
    EXPECT_THAT(strict.classes, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(strict.counts, ElementsAre(1));

    const Detections loose = run_variant(v, example_params(0.5f, 1));
    EXPECT_THAT(loose.boxes, ElementsAre(0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(loose.scores, ElementsAre(200, 160, 0, 0));
    EXPECT_THAT(loose.classes, ElementsAre(0, 1, 0, 0));
    EXPECT_THAT(loose.counts, ElementsAre(2));

    // Two classes of each kept anchor, best first; the count is of anchors.
    const Detections two = run_variant(v, example_params(0.5f, 2));
    EXPECT_THAT(two.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 1, 3, 0, 1, 1, 4, 0, 1, 1, 4));
    EXPECT_THAT(two.scores, ElementsAre(200, 50, 160, 150));
    EXPECT_THAT(two.classes, ElementsAre(0, 1, 1, 0));
    EXPECT_THAT(two.counts, ElementsAre(2));

    // With the background output and every class ranked, a1's best is class 2 and a2 (best 30) stays out.
    FastNmsParams all = example_params(0.5f, -1);
    all.output_background = 1;
    const Detections every = run_variant(v, all, 6);
    EXPECT_THAT(every.classes, ElementsAre(1, 2, 0, 2, 1, 0));
    EXPECT_THAT(every.scores, ElementsAre(200, 50, 10, 160, 150, 10));
    // With every class asked for, K is the classes from the first class on: from class 1 of three, two, though a
    // background index of -2 ranks all three.
    FastNmsParams from_first = example_params(0.5f, -1);
    from_first.background = -2;
    from_first.first_class = 1;
    EXPECT_THAT(run_variant(v, from_first, 4).classes, ElementsAre(1, 2, 2, 1));
    // The rows stop at the room of each batch while the count stays that of the anchors.
    const Detections cut = run_variant(v, all, 5);
    EXPECT_THAT(cut.classes, ElementsAre(1, 2, 0, 2, 1));
    EXPECT_THAT(cut.counts, ElementsAre(2));

    // Share-location 0.0: anchor a ranks its classes by the list of anchor a / Cr, here a0's for both.
    FastNmsParams divided = example_params(0.5f, 2);
    divided.share_location = 0.0f;
    const Detections by_first = run_variant(v, divided);
    EXPECT_THAT(by_first.classes, ElementsAre(0, 1, 0, 1));
    EXPECT_THAT(by_first.scores, ElementsAre(200, 50, 150, 160));
  }
}

// The overlap test through every fast form: boxes given as corners in either order, of one class or of two. The
// second box meets the first alone, or with fifteen boxes apart kept between them, so that it meets the kept boxes
// several at a time.
TEST(MultiClassNmsFast, OverlapTest) {
  struct Case {
    std::vector<double> second;  // beside (0, 0, 2, 2)
    float iou;
    double kept;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{0, 0, 2, 2}, 0.99f, 1}, {{0, 0, 2, 2}, 1.0f, 2},   // identical boxes suppress below 1 only
      {{2, 2, 0, 0}, 0.99f, 1},                            // reversed corners act like ordered ones
      {{2, 0, 4, 2}, 0.0f, 2},  {{0, 2, 2, 4}, 0.0f, 2},   // boxes that only touch never suppress
      {{1, 0, 1, 2}, 0.0f, 2},                             // nor does a box of zero width
      {{1, 0, 3, 2}, 0.0f, 1},  {{1, 0, 3, 2}, -0.0f, 1},  // any overlap at threshold 0 or -0
      {{1, 0, 3, 2}, 0.33f, 1}, {{1, 0, 3, 2}, 0.34f, 2},  // IoU 1/3
      {{1, 0, 3, 2}, nan, 2},                              // a NaN threshold suppresses nothing
  };
  for (const Case& c : cases) {
    for (const uint32_t apart : {0u, 15u}) {
      // Best classes 0 and 1: the fast forms suppress across classes.
      std::vector<double> boxes = {0, 0, 2, 2}, codes = {200, 0};
      for (uint32_t i = 0; i < apart; ++i) {
        boxes.insert(boxes.end(), {10.0 + 2 * i, 10, 11.0 + 2 * i, 11});
        codes.insert(codes.end(), {0, 180.0 - i});
      }
      boxes.insert(boxes.end(), c.second.begin(), c.second.end());
      codes.insert(codes.end(), {0, 150});
      for (const Variant& v : kVariants) {
        SCOPED_TRACE(name_of(v) + " " + std::to_string(c.iou) + " " + std::to_string(apart));
        const Detections d = run_variant(v, {.iou = c.iou}, 2 + apart, boxes, codes);
        ASSERT_EQ(d.status, 0);
        EXPECT_THAT(d.counts, ElementsAre(c.kept + apart));
      }
    }
  }
}

TEST(MultiClassNmsFast, ThresholdCodeZeroNeverAdmitsZero) {
  // Only anchor 1 has a nonzero code; with threshold 0 it alone is kept.
  const std::vector<double> boxes = {0, 0, 1, 1, 2, 2, 3, 3};
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name_of(v));
    const Detections d = run_variant(v, {.score_threshold = 0}, 2, boxes, {0, 0, 0, 7});
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.counts, ElementsAre(1));
    EXPECT_THAT(d.boxes, ElementsAre(2, 2, 3, 3, 0, 0, 0, 0));
    EXPECT_THAT(d.classes, ElementsAre(1, 0));
    // A best code equal to the threshold code is a candidate; 100.5 rounds away from zero, to 101.
    EXPECT_THAT(run_variant(v, {.score_threshold = 100}, 2, boxes, {0, 0, 0, 100}).counts, ElementsAre(1));
    EXPECT_THAT(run_variant(v, {.score_threshold = 100.5f}, 2, boxes, {0, 0, 0, 100}).counts, ElementsAre(0));
  }
}

// Rows of 40 ranked classes, whole vectors of codes: each anchor's best class is the first of its largest codes, at
// ranked position 0 for the first anchor and 32 for the second.
TEST(MultiClassNmsFast, TheBestClassOfAWideRow) {
  const std::vector<double> boxes = {0, 0, 1, 1, 2, 2, 3, 3};
  std::vector<double> codes(2 * 41, 50);
  codes[0] = codes[41] = 250;  // the background, which is not ranked
  codes[1] = 200;
  codes[41 + 33] = codes[41 + 40] = 210;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name_of(v));
    const Detections d = run_variant(v, example_params(0.5f, 1), 2, boxes, codes);
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.classes, ElementsAre(32, 0));
    EXPECT_THAT(d.scores, ElementsAre(210, 200));
  }
}

// Equal best codes keep ascending anchor order, so a0 is kept and a1, nearly its twin, is dropped; max detections
// caps the rows.
TEST(MultiClassNmsFast, EqualCodesKeepAnchorOrder) {
  const std::vector<double> boxes = {0, 0, 2, 2, 0, 0, 2, 2.1, 5, 5, 6, 6, 8, 8, 9, 9};
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name_of(v));
    const Detections d = run_variant(v, {.iou = 0.5f}, 3, boxes, {90, 90, 80, 95});
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.boxes, ElementsAre(8, 8, 9, 9, 0, 0, 2, 2, 5, 5, 6, 6));
    EXPECT_THAT(d.scores, ElementsAre(95, 90, 80));
    EXPECT_THAT(d.counts, ElementsAre(3));
    const Detections capped = run_variant(v, {.iou = 0.5f}, 2, boxes, {90, 90, 80, 95});
    EXPECT_THAT(capped.scores, ElementsAre(95, 90));
    EXPECT_THAT(capped.counts, ElementsAre(2));
  }
}

// Each detection's feature row is its anchor's; the rows after the kept ones are zero. With K = 2 both rows of a kept
// anchor carry its features.
TEST(MultiClassNmsFast, CarriesFeatureRows) {
  const std::vector<double> features = {1, 2, 3, 4, 5, 6};
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name_of(v));
    const Detections one = run_variant(v, example_params(0.5f, 1), 4, kBoxes, kCodes, features);
    ASSERT_EQ(one.status, 0);
    EXPECT_THAT(one.features.at(0), ElementsAre(1, 2, 3, 4, 0, 0, 0, 0));
    const Detections two = run_variant(v, example_params(0.49f, 2), 4, kBoxes, kCodes, features);
    EXPECT_THAT(two.features.at(0), ElementsAre(1, 2, 1, 2, 0, 0, 0, 0));
  }
}

TEST(MultiClassNmsFast, RefusesBeforeWriting) {
  struct Case {
    FastNmsParams params;
    const char* full_line;
    const char* post_line;
  };
  const Case cases[] = {
      {{.iou = -0.5f},
       "non_max_supression:290::ERROR:IOU threshold must be >=0",
       "non_max_supression:423::ERROR:IOU threshold must be >=0"},
      {{.sigma = 0.5f},
       "non_max_supression:303::ERROR:Currently do not support soft nms",
       "non_max_supression:428::ERROR:Currently do not support soft nms"},
      {{.per_anchor = 0},
       "non_max_supression:324::ERROR:FastNMS: Expected at least 1 category per anchor",
       "nms_score_filter:948::ERROR:FastNMS: Expected at least 1 category per anchor"},
      {{.output_background = 0, .background = 2},
       "non_max_supression:324::ERROR:FastNMS",
       "nms_score_filter:948::ERROR:FastNMS"},
  };
  for (const Case& c : cases) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(name_of(v) + " " + c.full_line);
      const LogCapture log;
      EXPECT_EQ(run_variant(v, c.params).status, kRefused);
      const bool post = v.form == Form::kSelectPost || v.form == Form::kSelectDetectionPost;
      EXPECT_TRUE(log.contains(post ? c.post_line : c.full_line)) << log.text();
    }
  }
  // The outputs of a refused op keep their poison.
  const LogCapture log;
  const OpRun run = run_op(
      "MultiClassNms.fast@ff.fB.fi*2.t*.ff.fB.ff*2.t*9",
      {{"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes), HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {100}),
       HostTensor::scalar(1), HostTensor::scalar(1), HostTensor::scalar(0), HostTensor::scalar(0),
       HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0.5f), HostTensor::scalar(0)},
      {.variadic = true});
  EXPECT_EQ(run.status, kRefused);
  EXPECT_TRUE(std::ranges::all_of(run.outputs, [](const HostTensor& t) {
    return std::ranges::all_of(t.storage(), [](uint8_t byte) { return byte == kPoison; });
  }));
}

// ScoreSelect.fast's four lists as stored: ranking words (code << 24) | position, or the positions best first; the
// candidates ascending with their order; the best codes and the candidates' codes; the count.
TEST(ScoreSelectFast, WritesTheListsOfThePostForms) {
  for (const int32_t k : {1, 2}) {
    SCOPED_TRACE(k);
    GraphWriter graph;
    const TensorId boxes = graph.constant(HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes));
    const TensorId scores = graph.constant(HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes));
    const FastSelection lists = score_select_fast(graph, boxes, scores, example_params(0.5f, k));
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    const std::vector<int32_t> ranking = run[lists.ranking].storage_as<int32_t>();
    if (k == 1) {
      EXPECT_THAT(std::vector<int32_t>(ranking.begin(), ranking.begin() + 3),
                  ElementsAre(200 << 24 | 0, int32_t(160u << 24 | 1u), 30 << 24 | 0));
    } else {
      EXPECT_THAT(std::vector<int32_t>(ranking.begin(), ranking.begin() + 6), ElementsAre(0, 1, 1, 0, 0, 1));
    }
    const std::vector<int32_t> candidates = run[lists.candidates].storage_as<int32_t>();
    EXPECT_THAT(std::vector<int32_t>(candidates.begin(), candidates.begin() + 2), ElementsAre(0, 1));
    EXPECT_THAT(std::vector<int32_t>(candidates.begin() + 3, candidates.begin() + 5), ElementsAre(0, 1));
    const std::vector<double> codes = run[lists.codes].codes();
    EXPECT_THAT(std::vector<double>(codes.begin(), codes.begin() + 5), ElementsAre(200, 160, 30, 200, 160));
    EXPECT_THAT(run[lists.counts].values(), ElementsAre(2));
  }
}

// A feature output without an input is logged, and stays zero while the detections are written.
TEST(MultiClassNmsFast, FeatureOutputWithoutInputStaysZero) {
  const LogCapture log;
  const OpRun run = run_op(
      "MultiClassNms.fast@ff.fB.fi*2.t*.ff.fB.ff*2.t*9",
      {{"ff", {1, 1, 2, 4}}, {"fB", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 1}}, {"ff", {1, 2, 1, 3}}},
      {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes), HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {100}),
       HostTensor::scalar(1), HostTensor::scalar(0), HostTensor::scalar(0), HostTensor::scalar(0),
       HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0)},
      {.variadic = true});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[3].values(), ElementsAre(2));
  EXPECT_THAT(run.outputs[4].values(), ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(log.contains("non_max_supression:136::ERROR:Must have same number of in/out features")) << log.text();
}

// The post form makes its own check of the classes an anchor, after a selection that passed.
TEST(NmsFastPost, RefusesTooFewClassesAnAnchor) {
  for (const bool detection_out : {false, true}) {
    GraphWriter graph;
    const TensorId boxes = graph.constant(HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes));
    const TensorId scores = graph.constant(HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes));
    const FastSelection lists = score_select_fast(graph, boxes, scores, example_params(0.5f, 1));
    fast_nms_post(graph, boxes, scores, lists, example_params(0.5f, 0), {4, "fi", detection_out});
    const LogCapture log;
    EXPECT_EQ(inspect(graph).status, kRefused);
    EXPECT_TRUE(log.contains("non_max_supression:450::ERROR:FastNMS: Expected at least 1 category per anchor"))
        << log.text();
  }
}

// Lists that another op wrote: a count beyond its row, an anchor beyond the boxes, a position beyond the count or a
// ranked class beyond the ranked ones is refused.
TEST(NmsFastPost, RefusesListsOutsideTheirTensors) {
  struct Case {
    std::vector<double> ranking, lists, count;
  };
  // Three anchors, three classes with the background output: ranking words (code << 24) | position.
  const double good_word = double(200u << 24 | 1u), bad_word = double(200u << 24 | 3u);
  const Case cases[] = {
      {{good_word, good_word, good_word}, {0, 1, 2, 0, 1, 2}, {4}},
      {{good_word, good_word, good_word}, {0, 3, 2, 0, 1, 2}, {3}},
      {{good_word, good_word, good_word}, {0, 1, 2, 0, 3, 2}, {3}},
      {{good_word, bad_word, good_word}, {0, 1, 2, 0, 1, 2}, {3}},
      {{good_word, good_word, good_word}, {0, 1, 2, 0, 1, 2}, {-1}},
  };
  for (const Case& c : cases) {
    std::vector<double> ranking = c.ranking;
    for (double& word : ranking) word = double(int32_t(uint32_t(word)));
    const OpRun run = run_op(
        "nms.fast.post@ff.fB.fi*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t",
        {{"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}},
        {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes), HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes),
         HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::scalar(1), HostTensor::scalar(1),
         HostTensor::scalar(0), HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f),
         HostTensor::scalar(0), HostTensor::from_values({"fi", {1, 1, 1, 3}}, ranking),
         HostTensor::from_values({"fi", {1, 1, 2, 3}}, c.lists),
         HostTensor::from_codes({"fB", {1, 1, 2, 3}}, std::vector<double>(6, 0)),
         HostTensor::from_values({"fi", {1, 1, 1, 1}}, c.count)},
        {.variadic = true});
    EXPECT_EQ(run.status, kRefused);
  }
}

// Boxes of no batch, with scores or candidate lists of sizes alone that claim a billion rows or half a billion words:
// there is nothing to run, and nothing is planned for them, where tens of gigabytes were once asked for.
TEST(MultiClassNmsFast, InputsWithoutElementsArePlannedNoRoom) {
  const std::vector<TensorSpec> outputs = {
      {"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}};
  const HostTensor no_boxes({"ff", {1, 0, 3, 4}});
  const HostTensor iou = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5});
  const OpRun full = run_op(
      "MultiClassNms.fast@ff.fB.fi*2.t*.ff.fB.ff*2.t*9", outputs,
      {no_boxes, HostTensor({"fB", {1, 0, 1u << 30, 1}}), iou, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {100}),
       HostTensor::scalar(1), HostTensor::scalar(1), HostTensor::scalar(0), HostTensor::scalar(0),
       HostTensor::scalar(1.0f), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0)},
      {.variadic = true});
  EXPECT_EQ(full.status, 0);
  const OpRun post = run_op(
      "nms.fast.post@ff.fB.fi*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t", outputs,
      {no_boxes, HostTensor::from_codes({"fB", {1, 1, 3, 3}}, kCodes), iou, HostTensor::scalar(1),
       HostTensor::scalar(1), HostTensor::scalar(0), HostTensor::scalar(1.0f), HostTensor::scalar(1.0f),
       HostTensor::scalar(0.0f), HostTensor::scalar(0), HostTensor::from_values({"fi", {1, 1, 1, 3}}, {0, 0, 0}),
       HostTensor({"fi", {1, 0, 2, 1u << 28}}), HostTensor::from_codes({"fB", {1, 1, 2, 3}}, std::vector<double>(6, 0)),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0})},
      {.variadic = true});
  EXPECT_EQ(post.status, 0);
}

// The threshold decays by eta after each comparison that does not suppress, while it is above 0.5: 0.6 becomes 0.54
// when B meets A, 0.486 when C meets B, and stays there when C meets A. D overlaps C by an IoU of 0.4898, which only
// the decayed threshold suppresses. Their best classes differ, which the fast forms ignore.
TEST(MultiClassNmsFast, EtaDecaysTheThreshold) {
  const std::vector<double> boxes = {0, 0, 4, 1, 3, 0, 7, 1, 4.25, 0, 8.25, 1, 5.62, 0, 9.62, 1};
  const std::vector<double> codes = {200, 0, 0, 190, 180, 0, 0, 170};
  for (const auto& [eta, kept] : {std::pair{0.9f, 3.0}, std::pair{1.0f, 4.0}}) {
    SCOPED_TRACE(eta);
    const Detections d = run_variant(kVariants[0], {.iou = 0.6f, .eta = eta}, 4, boxes, codes);
    ASSERT_EQ(d.status, 0);
    EXPECT_THAT(d.counts, ElementsAre(kept));
  }
}

// A plain model of the one-class-an-anchor path: the first largest ranked code of each anchor, the anchors that reach
// the threshold in a stable order by that code, and a greedy pass in which every kept box takes part.
struct ModelRow {
  std::vector<double> box;
  int cls;
  int score;
};

bool model_suppresses(const std::vector<double>& kept, const std::vector<double>& candidate, float t) {
  const auto ordered = [](const std::vector<double>& b) {
    return std::array<float, 4>{std::min(float(b[0]), float(b[2])), std::max(float(b[0]), float(b[2])),
                                std::min(float(b[1]), float(b[3])), std::max(float(b[1]), float(b[3]))};
  };
  const auto a = ordered(candidate), k = ordered(kept);
  const float lo0 = std::max(a[0], k[0]), hi0 = std::min(a[1], k[1]), lo1 = std::max(a[2], k[2]),
              hi1 = std::min(a[3], k[3]);
  const float area_a = (a[1] - a[0]) * (a[3] - a[2]), area_k = (k[1] - k[0]) * (k[3] - k[2]);
  if (lo0 >= hi0 || lo1 >= hi1 || area_a <= 0 || area_k <= 0) return false;
  const float inter = (hi0 - lo0) * (hi1 - lo1);
  return inter > t * ((area_a + area_k) - inter);
}

std::vector<ModelRow> model_fast_nms(const std::vector<double>& boxes, const std::vector<double>& codes, size_t classes,
                                     size_t first, int q, float t, size_t limit) {
  const size_t anchors = boxes.size() / 4;
  std::vector<std::pair<int, size_t>> candidates;  // (code, anchor)
  std::vector<int> best_class(anchors);
  for (size_t a = 0; a < anchors; ++a) {
    int best = -1;
    for (size_t c = first; c < classes; ++c) {
      if (int(codes[a * classes + c]) > best) best = int(codes[a * classes + c]), best_class[a] = int(c - first);
    }
    if (best >= q && !(best == 0 && q == 0)) candidates.emplace_back(best, a);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::vector<ModelRow> kept;
  for (const auto& [code, a] : candidates) {
    if (kept.size() == limit) break;
    const std::vector<double> box(boxes.begin() + long(a) * 4, boxes.begin() + long(a) * 4 + 4);
    if (std::none_of(kept.begin(), kept.end(), [&](const ModelRow& k) { return model_suppresses(k.box, box, t); })) {
      kept.push_back({box, best_class[a], code});
    }
  }
  return kept;
}

// Rows long enough for whole vectors, a background column that often passes, overlapping, empty and reversed boxes:
// the full form, the selection with its post form, and the model agree.
TEST(MultiClassNmsFast, AgreesWithAPlainModelOnLongRows) {
  constexpr size_t kAnchors = 700, kClasses = 91;
  std::vector<double> codes(kAnchors * kClasses), boxes(kAnchors * 4);
  uint32_t state = 12345;
  const auto next = [&state](uint32_t range) { return ((state = state * 1664525u + 1013904223u) >> 8) % range; };
  for (size_t a = 0; a < kAnchors; ++a) {
    for (size_t c = 0; c < kClasses; ++c) codes[a * kClasses + c] = next(120);
    codes[a * kClasses] = 250;  // the background, which is not ranked
    if (a % 9 == 0) codes[a * kClasses + 1 + next(90)] = 130 + next(120);
    if (a % 31 == 0) codes[a * kClasses + kClasses - 1] = 200;  // the last column, ties across anchors
    const double x = double(next(1000)) / 100, y = double(next(1000)) / 100;
    const double w = a % 23 == 0 ? 0 : 0.5 + double(next(300)) / 100;
    boxes[a * 4] = x, boxes[a * 4 + 1] = y, boxes[a * 4 + 2] = x + w, boxes[a * 4 + 3] = y + 1.5;
    if (a % 5 == 0) std::swap(boxes[a * 4], boxes[a * 4 + 2]);
  }
  for (const float iou : {0.3f, 0.6f}) {
    SCOPED_TRACE(iou);
    const std::vector<ModelRow> model = model_fast_nms(boxes, codes, kClasses, 1, 128, iou, 60);
    ASSERT_GT(model.size(), 10u);
    std::vector<double> want_boxes(60 * 4, 0), want_classes(60, 0), want_scores(60, 0);
    for (size_t r = 0; r < model.size(); ++r) {
      for (size_t i = 0; i < 4; ++i) want_boxes[r * 4 + i] = float(model[r].box[i]);
      want_classes[r] = model[r].cls, want_scores[r] = model[r].score;
    }
    const FastNmsParams params{
        .iou = iou, .score_threshold = 128, .per_anchor = 1, .output_background = 0, .background = 0};
    for (const Variant& v : {kVariants[0], kVariants[5]}) {
      SCOPED_TRACE(name_of(v));
      const Detections d = run_variant(v, params, 60, boxes, codes);
      ASSERT_EQ(d.status, 0);
      EXPECT_THAT(d.counts, ElementsAre(double(model.size())));
      EXPECT_EQ(d.boxes, want_boxes);
      EXPECT_EQ(d.classes, want_classes);
      EXPECT_EQ(d.scores, want_scores);
    }
  }
}

}  // namespace
}  // namespace fast_nms_test
}  // namespace vrek::testing

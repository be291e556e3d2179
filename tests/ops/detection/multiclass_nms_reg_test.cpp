// The regular multi-class NMS: MultiClassNms.reg, DetectionOut.NMS.reg, d.nms.reg.noheap and nms.reg.post, through
// every score type and both table forms, on three boxes whose overlaps are worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kernels/float16.h"
#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace regular_nms_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

// The record of an op that takes lists counts its operands.
OpRun run_nms(const std::string& signature, const std::vector<TensorSpec>& outputs,
              const std::vector<HostTensor>& inputs) {
  return run_op(signature, outputs, inputs, {.variadic = true});
}

// b0 = (0, 0, 1, 3), b1 = (0, 1, 1, 4) overlaps it by 2 with a union of 4, b2 is b0 again.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 1, 3};

enum class Kind { k8, k16, kHalfToFloat, kHalf };

struct Variant {
  const char* signature;
  Kind kind;
  bool detection_out;  // the score output comes first
  const char* class_type;
  bool noheap = false;  // four work outputs follow the count
};

const Variant kVariants[] = {
    {"MultiClassNms.reg@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10", Kind::k8, false, "fi"},
    {"MultiClassNms.reg.tcm@ff.fB.ff*2.t*.ff.fs.fi*2.ff.fB.t*10", Kind::k8, false, "ff"},
    {"MultiClassNms.reg@ff.fH.fi*2.t*.ff.fs.fi*2.ff.fH.t*10", Kind::k16, false, "fi"},
    {"MultiClassNms.reg@ff*2.fi*2.t*.ff.fi*3.ff.fe.t*10", Kind::kHalfToFloat, false, "fi"},
    {"MultiClassNms.reg@ff.fe.fi*2.t*.ff.fi*3.ff.fe.t*10", Kind::kHalf, false, "fi"},
    {"DetectionOut.NMS.reg@fB.ff.fi*2.t*.ff.fs.fi*2.ff.fB.fi.t*9", Kind::k8, true, "fi"},
    {"DetectionOut.NMS.reg@fB.ff*3.t*.ff.fs.fi*2.ff.fB.fi.t*9", Kind::k8, true, "ff"},
    {"DetectionOut.NMS.reg@ff*2.fi*2.t*.ff.fi*3.ff.fe.fi.t*9", Kind::kHalfToFloat, true, "fi"},
    {"d.nms.reg.noheap@fB.ff.fi*2.ff*4.t*.ff.fs.fi*2.ff.fB.fi.t*9", Kind::k8, true, "fi", true},
    {"d.nms.reg.noheap.tcm@fB.ff*7.t*.ff.fs.fi*2.ff.fB.fi.t*9", Kind::k8, true, "ff", true},
    {"d.nms.reg.noheap@fH.ff.Fi*2.ff*4.t*.ff.fs.fi*2.ff.fH.fi.t*9", Kind::k16, true, "Fi", true},
    {"d.nms.reg.noheap@ff*2.fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9", Kind::kHalfToFloat, true, "fi", true},
    {"d.nms.reg.noheap@fe.ff.fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9", Kind::kHalf, true, "fi", true},
};

const char* score_code(Kind kind) {
  switch (kind) {
    case Kind::k8:
      return "fB";
    case Kind::k16:
      return "fH";
    case Kind::kHalfToFloat:
      return "ff";
    case Kind::kHalf:
      return "fe";
  }
  return "";
}

const char* input_score_code(Kind kind) { return kind == Kind::k8 ? "fB" : kind == Kind::k16 ? "fH" : "fe"; }

uint32_t score_bits(Kind kind, double code) {
  return kind == Kind::k8 || kind == Kind::k16 ? uint32_t(code) : kivra::Float16(float(code / 256)).bits();
}

uint32_t shift_of(Kind kind) { return kind == Kind::k8 ? 8 : 16; }

// The score that a code stands for in the outputs.
double score_value(Kind kind, double code) { return kind == Kind::k8 || kind == Kind::k16 ? code : code / 256; }

struct Settings {
  float iou = 0.49f;
  bool dense = true;
  double per_class = -1;
  double output_background = 1;
  double background = 0;
  double use_background = 1;
  double sigma = 0;
};

// Class 0 scores [200, 150, 0] and class 1 [0, 0, 180]; the compact lists hold the same candidates.
std::vector<HostTensor> inputs_for(const Variant& v, const Settings& s) {
  std::vector<double> words(6, 0), counts = {0, 0};
  const double codes[2][3] = {{200, 150, 0}, {0, 0, 180}};
  for (int c = 0; c < 2; ++c) {
    int kept = 0;
    for (int k = 0; k < 3; ++k) {
      if (s.dense) {
        words[c * 3 + k] = score_bits(v.kind, codes[c][k]);
      } else if (codes[c][k] != 0) {
        words[c * 3 + kept++] = nms_compact_word(k, score_bits(v.kind, codes[c][k]), shift_of(v.kind));
      }
    }
    counts[c] = kept;
  }
  const bool halves = v.kind == Kind::kHalfToFloat || v.kind == Kind::kHalf;
  const auto scalar = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  const HostTensor threshold = halves ? HostTensor::from_values({"fe", {1, 1, 1, 1}}, {100.0 / 256})
                                      : HostTensor::from_codes({input_score_code(v.kind), {1, 1, 1, 1}}, {100});
  return {HostTensor::from_values({"ff", {1, 1, 3, 4}}, kBoxes),
          HostTensor::from_codes({halves ? "fi" : "fs", {1, 1, 2, 3}}, words),
          HostTensor::from_values({"fi", {1, 1, 1, 2}}, counts),
          HostTensor::from_values({"fi", {1, 1, 1, 1}}, {s.dense ? 1.0 : 0.0}),
          HostTensor::from_values({"ff", {1, 1, 1, 1}}, {s.iou}),
          threshold,
          v.detection_out ? HostTensor::from_values({"fi", {1, 1, 1, 1}}, {s.per_class}) : scalar(s.per_class),
          scalar(s.output_background),
          scalar(s.background),
          scalar(s.use_background),
          scalar(1),  // one box per anchor
          scalar(1),  // eta
          scalar(s.sigma),
          scalar(0),    // first class row
          scalar(-1)};  // count row: the batch's own
}

struct Detections {
  int32_t status;
  std::vector<double> boxes, scores, classes, count;
};

// Four rows of boxes, scores and classes, and a count; `box_rows` more than max detections spill.
std::vector<TensorSpec> outputs_for(const Variant& v, uint32_t box_rows = 4) {
  const TensorSpec box_spec{"ff", {1, 1, box_rows, 4}}, score_spec{score_code(v.kind), {1, 1, 1, 4}};
  std::vector<TensorSpec> outputs = {box_spec, score_spec, {v.class_type, {1, 1, 1, 4}}, {v.class_type, {1, 1, 1, 1}}};
  if (v.detection_out) std::swap(outputs[0], outputs[1]);
  if (v.noheap) {
    // Room for six candidates: 16-byte records, or keys gathered from word 12 and ranked from word 0.
    outputs.insert(outputs.end(),
                   {{"ff", {1, 1, 2, 12}}, {"ff", {1, 1, 4, 4}}, {"ff", {1, 1, 1, 2}}, {"ff", {1, 1, 1, 1}}});
  }
  return outputs;
}

Detections run_variant(const Variant& v, const Settings& s) {
  const OpRun run = run_nms(v.signature, outputs_for(v), inputs_for(v, s));
  if (run.status != 0) return {run.status, {}, {}, {}, {}};
  const int box = v.detection_out ? 1 : 0;
  return {0, run.outputs[box].values(), run.outputs[1 - box].values(), run.outputs[2].values(),
          run.outputs[3].values()};
}

TEST(MultiClassNmsReg, KeepsTheBestBoxesOfEveryClass) {
  for (const Variant& v : kVariants) {
    for (const bool dense : {true, false}) {
      SCOPED_TRACE(std::string(v.signature) + (dense ? " dense" : " compact"));
      const auto score = [&](double code) { return score_value(v.kind, code); };
      const Detections strict = run_variant(v, {.iou = 0.49f, .dense = dense});
      ASSERT_EQ(strict.status, 0);
      EXPECT_THAT(strict.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0));
      EXPECT_THAT(strict.scores, ElementsAre(score(200), score(180), 0, 0));
      EXPECT_THAT(strict.classes, ElementsAre(0, 1, 0, 0));
      EXPECT_THAT(strict.count, ElementsAre(2));

      const Detections loose = run_variant(v, {.iou = 0.5f, .dense = dense});
      EXPECT_THAT(loose.boxes, ElementsAre(0, 0, 1, 3, 0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 0, 0));
      EXPECT_THAT(loose.scores, ElementsAre(score(200), score(180), score(150), 0));
      EXPECT_THAT(loose.count, ElementsAre(3));

      // Label offset: with the background not output, class c is reported as c - 1.
      EXPECT_THAT(run_variant(v, {.iou = 0.5f, .dense = dense, .output_background = 0}).classes,
                  ElementsAre(-1, 0, -1, 0));
      // One box of a class at most.
      EXPECT_THAT(run_variant(v, {.iou = 0.5f, .dense = dense, .per_class = 1}).count, ElementsAre(2));
      // The background class takes no part.
      const Detections no_background = run_variant(v, {.iou = 0.5f, .dense = dense, .use_background = 0});
      EXPECT_THAT(no_background.classes, ElementsAre(1, 0, 0, 0));
      EXPECT_THAT(no_background.count, ElementsAre(1));
    }
  }
}

TEST(MultiClassNmsReg, RefusesBeforeWriting) {
  struct Case {
    Settings settings;
    const char* full_line;
    const char* noheap_line;
  };
  const Case cases[] = {
      {{.iou = -0.5f},
       "non_max_supression:1129::ERROR:IOU threshold must be >=0",
       "non_max_supression:1006::ERROR:IOU threshold must be >=0"},
      {{.per_class = 0},
       "non_max_supression:1160::ERROR:RegularNMS: Expected at least 1 detection per class",
       "non_max_supression:1036::ERROR:RegularNMS: Expected at least 1 detection per class"},
      {{.sigma = 0.5},
       "bbox_utils:229::ERROR:Currently do not support soft nms",
       "bbox_utils:229::ERROR:Currently do not support soft nms"},
  };
  for (const Variant& v : {kVariants[0], kVariants[std::size(kVariants) - 5]}) {
    for (const Case& c : cases) {
      const char* line = v.noheap ? c.noheap_line : c.full_line;
      SCOPED_TRACE(std::string(v.signature) + ": " + line);
      const LogCapture log;
      const OpRun run = run_nms(v.signature, outputs_for(v), inputs_for(v, c.settings));
      EXPECT_EQ(run.status, kRefused);
      EXPECT_TRUE(std::ranges::all_of(run.outputs, [](const HostTensor& t) {
        return std::ranges::all_of(t.storage(), [](uint8_t byte) { return byte == kPoison; });
      }));
      EXPECT_TRUE(log.contains(line)) << log.text();
    }
    // More box rows than max detections would spill into the next batch's rows.
    EXPECT_EQ(run_nms(v.signature, outputs_for(v, 5), inputs_for(v, {})).status, kRefused);
  }
}

// A compact list whose count runs past its row, or whose word names a box beyond the boxes, is refused.
TEST(MultiClassNmsReg, RefusesCompactListsOutsideTheirTensors) {
  const Variant& v = kVariants[0];
  for (const auto& [counts, words] : {std::pair<std::vector<double>, std::vector<double>>{{4, 0}, {0, 0, 0, 0, 0, 0}},
                                      {{-1, 0}, {0, 0, 0, 0, 0, 0}},
                                      {{1, 0}, {double(nms_compact_word(3, 200, 8)), 0, 0, 0, 0, 0}}}) {
    std::vector<HostTensor> inputs = inputs_for(v, {.dense = false});
    inputs[1] = HostTensor::from_codes({"fs", {1, 1, 2, 3}}, words);
    inputs[2] = HostTensor::from_values({"fi", {1, 1, 1, 2}}, counts);
    const OpRun run = run_nms(
        v.signature, {{"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}}, inputs);
    EXPECT_EQ(run.status, kRefused);
  }
}

// Boxes of no batch, with a table and ordered lists of sizes alone that claim half a billion words: there is nothing to
// run, and nothing is planned for them, where 16 bytes a claimed word were once asked for.
TEST(MultiClassNmsReg, ListsWithoutElementsArePlannedNoRoom) {
  const HostTensor claims({"fs", {1, 0, 1u << 19, 1u << 10}});
  const std::vector<TensorSpec> outputs = {
      {"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}};
  std::vector<HostTensor> inputs = inputs_for(kVariants[0], {});
  inputs[0] = HostTensor({"ff", {1, 0, 3, 4}});
  inputs[1] = claims;
  EXPECT_EQ(run_nms(kVariants[0].signature, outputs, inputs).status, 0);

  inputs = inputs_for(kVariants[0], {});
  inputs[0] = HostTensor({"ff", {1, 0, 3, 4}});
  inputs.push_back(HostTensor({"fi", {1, 0, 1u << 19, 1u << 10}}));
  inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}));
  EXPECT_EQ(run_nms("nms.reg.post@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*9.fi*2.t", outputs, inputs).status, 0);
}

// With a box per anchor and class (share-location 0), K = 3: a kept candidate of anchor 5 and class 2 copies box row
// 17 and its feature row, while its overlap tests used row 5.
TEST(MultiClassNmsReg, ClassBoxesAndFeaturesComeFromTheDetectionsOwnRow) {
  std::vector<double> boxes(18 * 4, 0);
  for (size_t i = 0; i < boxes.size(); ++i) boxes[i] = double(i);
  std::vector<double> words(3 * 6, 0);
  words[2 * 6 + 5] = 200;  // class 2, anchor 5
  std::vector<double> features(18 * 2);
  for (size_t i = 0; i < features.size(); ++i) features[i] = 1000 + double(i);
  const auto scalar = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  const OpRun run = run_nms(
      "MultiClassNms.reg@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10",
      {{"ff", {1, 1, 2, 4}}, {"fB", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 1}}, {"ff", {1, 2, 1, 2}}},
      {HostTensor::from_values({"ff", {1, 1, 18, 4}}, boxes), HostTensor::from_codes({"fs", {1, 1, 3, 6}}, words),
       HostTensor::from_values({"fi", {1, 1, 1, 3}}, {0, 0, 0}), HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {100}),
       scalar(-1), scalar(1), scalar(0), scalar(1), scalar(0), scalar(1), scalar(0), scalar(0), scalar(-1),
       HostTensor::from_values({"ff", {1, 18, 1, 2}}, features)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].values(), ElementsAre(68, 69, 70, 71, 0, 0, 0, 0));
  EXPECT_THAT(run.outputs[2].values(), ElementsAre(2, 0));
  EXPECT_THAT(run.outputs[4].storage_as<float>(), ElementsAre(1034, 1035, ::testing::_, ::testing::_));
}

// A dense 8-bit table of four boxes, one row of codes a class, through MultiClassNms.reg with every box reported.
OpRun run_dense(const std::vector<double>& boxes, const std::vector<double>& codes, float iou, double eta,
                const HostTensor& threshold) {
  const auto scalar = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  const auto classes = static_cast<uint32_t>(codes.size() / 4);
  return run_nms(
      "MultiClassNms.reg@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10",
      {{"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 4, 4}}, boxes), HostTensor::from_codes({"fs", {1, 1, classes, 4}}, codes),
       HostTensor::from_values({"fi", {1, 1, 1, classes}}, std::vector<double>(classes, 0)),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {iou}),
       threshold, scalar(-1), scalar(1), scalar(0), scalar(1), scalar(1), scalar(eta), scalar(0), scalar(0),
       scalar(-1)});
}

HostTensor threshold_code(double code) { return HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {code}); }

// The threshold decays by eta after each comparison that does not suppress, while it is above 0.5. In the first case
// 0.6 becomes 0.54 when B meets A, 0.486 when C meets B, and stays there when C meets A; D overlaps C by an IoU of
// 0.4898, which only the decayed threshold suppresses. In the others A and B lie apart and C overlaps A alone: C meets
// B before A, newest first, so that 0.9 has decayed to 0.72 and then to 0.576 when C meets A at an IoU of 2/3; and 0.5
// never decays, so that an IoU of 0.4 never suppresses.
TEST(MultiClassNmsReg, EtaDecaysTheThreshold) {
  struct Case {
    std::vector<double> boxes, codes;
    float iou;
    double eta, kept;
  };
  const std::vector<double> chain = {0, 0, 4, 1, 3, 0, 7, 1, 4.25, 0, 8.25, 1, 5.62, 0, 9.62, 1};
  const std::vector<double> newest_first = {0, 0, 1, 1, 5, 5, 6, 6, 0, 0, 1, 1.5, 9, 9, 9.5, 9.5};
  const std::vector<double> at_half = {0, 0, 1, 1, 5, 5, 6, 6, 0, 0, 1, 2.5, 9, 9, 9.5, 9.5};
  const Case cases[] = {
      {chain, {200, 190, 180, 170}, 0.6f, 0.9, 3},
      {chain, {200, 190, 180, 170}, 0.6f, 1.0, 4},
      {newest_first, {200, 190, 180, 0}, 0.9f, 0.8, 2},
      {at_half, {200, 190, 180, 0}, 0.5f, 0.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const OpRun run = run_dense(c.boxes, c.codes, c.iou, c.eta, threshold_code(1));
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[3].values(), ElementsAre(c.kept));
  }
}

// Boxes that lie apart, so that every passing code is kept. A code passes when it reaches the threshold, its
// quantized value truncated (100.5 gives 100), and a zero code never passes a threshold of 0. Equal scores of two
// classes rank the lower class first.
TEST(MultiClassNmsReg, TheThresholdCodeAndEqualScores) {
  const std::vector<double> apart = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
  const OpRun at_zero = run_dense(apart, {200, 0, 0, 0}, 0.5f, 1, threshold_code(0));
  ASSERT_EQ(at_zero.status, 0);
  EXPECT_THAT(at_zero.outputs[3].values(), ElementsAre(1));
  const HostTensor half_code = HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 0.5f}}, {201});
  const OpRun truncated = run_dense(apart, {100, 99, 0, 0}, 0.5f, 1, half_code);
  ASSERT_EQ(truncated.status, 0);
  EXPECT_THAT(truncated.outputs[3].values(), ElementsAre(1));
  EXPECT_THAT(truncated.outputs[0].values(), ElementsAre(0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));

  const OpRun ties = run_dense(apart, {0, 0, 0, 200, 0, 0, 200, 0}, 0.5f, 1, threshold_code(100));
  ASSERT_EQ(ties.status, 0);
  EXPECT_THAT(ties.outputs[0].values(), ElementsAre(6, 6, 7, 7, 4, 4, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(ties.outputs[2].values(), ElementsAre(0, 1, 0, 0));
}

// d.nms.reg.noheap checks the room of its work outputs for every batch's candidates before it writes: three dense
// candidates need 48 bytes of records and three kept ones, three compact 8-bit ones D = 3 and six words of keys, and
// two classes two counters.
TEST(NmsRegNoheap, RefusesWorkOutputsTooSmall) {
  struct Case {
    const char* why;
    bool dense;
    Dims candidates, kept, counters;
    bool refused;
  };
  const Case cases[] = {
      {"records fit", true, {1, 1, 1, 12}, {1, 1, 3, 4}, {1, 1, 1, 2}, false},
      {"records", true, {1, 1, 1, 11}, {1, 1, 3, 4}, {1, 1, 1, 2}, true},
      {"kept list", true, {1, 1, 1, 12}, {1, 1, 1, 11}, {1, 1, 1, 2}, true},
      {"counters", true, {1, 1, 1, 12}, {1, 1, 3, 4}, {1, 1, 1, 1}, true},
      {"keys fit", false, {1, 1, 2, 3}, {1, 1, 3, 4}, {1, 1, 1, 2}, false},
      {"keys before D", false, {1, 1, 3, 2}, {1, 1, 3, 4}, {1, 1, 1, 2}, true},
      {"keys after D", false, {1, 1, 1, 5}, {1, 1, 3, 4}, {1, 1, 1, 2}, true},
  };
  const Variant& v = kVariants[std::size(kVariants) - 5];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const OpRun run = run_nms(v.signature,
                              {{"fB", {1, 1, 1, 4}},
                               {"ff", {1, 1, 4, 4}},
                               {"fi", {1, 1, 1, 4}},
                               {"fi", {1, 1, 1, 1}},
                               {"ff", c.candidates},
                               {"ff", c.kept},
                               {"ff", c.counters},
                               {"ff", {1, 1, 1, 1}}},
                              inputs_for(v, {.iou = 0.5f, .dense = c.dense}));
    EXPECT_EQ(run.status, c.refused ? kRefused : 0);
    if (c.refused) {
      EXPECT_TRUE(std::ranges::all_of(run.outputs, [](const HostTensor& t) {
        return std::ranges::all_of(t.storage(), [](uint8_t byte) { return byte == kPoison; });
      }));
    } else {
      EXPECT_THAT(run.outputs[3].values(), ElementsAre(3));
    }
  }
}

// A float16 score output receives each kept score's pattern unchanged, a signalling NaN and a negative zero too; the
// NaN ties with the zero, so the earlier position comes first.
TEST(MultiClassNmsReg, Float16ScoresComeOutBitForBit) {
  for (const Variant& v : kVariants) {
    if (v.kind != Kind::kHalf) continue;
    SCOPED_TRACE(v.signature);
    std::vector<HostTensor> inputs = inputs_for(v, {.iou = 0.5f, .dense = false});
    inputs[1] = HostTensor::from_codes({"fi", {1, 1, 2, 3}}, {double(nms_compact_word(0, 0x7C01, 16)),
                                                              double(nms_compact_word(1, 0x8000, 16)), 0, 0, 0, 0});
    inputs[2] = HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 0});
    const OpRun run = run_nms(v.signature, outputs_for(v), inputs);
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[v.detection_out ? 0 : 1].storage_as<uint16_t>(), ElementsAre(0x7C01, 0x8000, 0, 0));
  }
}

// nms.reg.post selects over the records or 8-bit keys that a selection op stored, in their order.
TEST(NmsRegPost, SelectsOverStoredRecordsAndKeys) {
  using Score = NmsCandidate::Score;
  const std::vector<NmsCandidate> records = {
      {.box = 0, .position = 0, .class_index = 0, .kind = Score::kU8, .score = 200},
      {.box = 2, .position = 0, .class_index = 1, .kind = Score::kU8, .score = 180},
      {.box = 1, .position = 1, .class_index = 0, .kind = Score::kU8, .score = 150}};
  const std::vector<uint8_t> bytes = candidate_records(records);
  std::vector<double> record_words(bytes.size() / 4);
  for (size_t i = 0; i < record_words.size(); ++i) {
    int32_t word;
    std::memcpy(&word, &bytes[i * 4], 4);
    record_words[i] = word;
  }
  // Keys are words: the score byte makes them negative as int32.
  const auto key = [](uint32_t score, uint32_t cls, uint32_t position) {
    return double(static_cast<int32_t>(nms_sort_key(score, cls, position)));
  };
  const std::vector<double> keys = {key(200, 0, 0), key(180, 1, 2), key(150, 0, 1), 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const bool use_keys : {false, true}) {
    SCOPED_TRACE(use_keys ? "keys" : "records");
    const Variant v{"nms.reg.post@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*9.fi*2.t", Kind::k8, false, "fi"};
    std::vector<HostTensor> inputs = inputs_for(v, {.iou = 0.49f, .dense = !use_keys});
    inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 12}}, use_keys ? keys : record_words));
    inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {3}));
    if (!use_keys) inputs[3] = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1});
    // The key form reads box and score back from the dense table's words.
    if (use_keys) inputs[1] = HostTensor::from_codes({"fs", {1, 1, 2, 3}}, {200, 1 << 8 | 150, 0, 0, 0, 2 << 8 | 180});
    const OpRun run = run_nms(
        v.signature, {{"ff", {1, 1, 4, 4}}, {"fB", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 1}}}, inputs);
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[1].values(), ElementsAre(200, 180, 0, 0));
    EXPECT_THAT(run.outputs[2].values(), ElementsAre(0, 1, 0, 0));
    EXPECT_THAT(run.outputs[3].values(), ElementsAre(2));
  }
}

}  // namespace
}  // namespace regular_nms_test
}  // namespace vrek::testing

// The suppressions whose score output is quantized: they keep boxes whose scores are codes and write each kept score
// as the code that the scores hold, so the output must encode codes as the scores do. Each row runs every registered
// variant on a small scene, worked out below in double precision: with the scores' own encoding at steps from 2^-20
// to 2^20 and zero points at both ends, the kept codes; with an output of another step or zero, the refusal.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ops_framework/op_registry.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/requantizing/encoding_grid.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace detection_rows {

using encoding_grid::Encodings;
using encoding_grid::largest_code;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

// The codes of a signature's operands, outputs first; a list of any length ("t*") stays one entry.
std::vector<std::string> operand_codes(const std::string& signature) {
  std::vector<std::string> codes;
  std::istringstream parts(signature.substr(signature.find('@') + 1));
  for (std::string part; std::getline(parts, part, '.');) {
    const size_t star = part.find('*');
    if (star == part.npos || star + 1 == part.size()) {
      codes.push_back(part);
    } else {
      codes.insert(codes.end(), std::stoul(part.substr(star + 1)), part.substr(0, star));
    }
  }
  return codes;
}

std::vector<std::string> signatures_matching(const char* pattern) {
  const std::regex wanted(pattern);
  std::vector<std::string> found;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    if (std::regex_match(signature, wanted)) found.push_back(signature);
  }
  return found;
}

// A typed operand; "any tensor" takes a float.
HostTensor scalar(const std::string& code, double value) {
  const std::string type = code == "t" ? "ff" : code;
  return HostTensor::from_values({type, {1, 1, 1, 1}}, {value});
}

// ---- The scene

// Boxes as (y1, x1, y2, x2): a0 and a1 overlap by 2 of a union of 4 (IoU 1/2), a2 lies apart.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 5, 5, 6, 6};
constexpr uint32_t kAnchors = 3, kRows = 4;

double iou(size_t a, size_t b) {
  const double* p = &kBoxes[4 * a];
  const double* q = &kBoxes[4 * b];
  const double h = std::max(0.0, std::min(p[2], q[2]) - std::max(p[0], q[0]));
  const double w = std::max(0.0, std::min(p[3], q[3]) - std::max(p[1], q[1]));
  const double area_p = (p[2] - p[0]) * (p[3] - p[1]), area_q = (q[2] - q[0]) * (q[3] - q[1]);
  return h * w / (area_p + area_q - h * w);
}

struct Candidate {
  double code;
  size_t box;
};

// The greedy suppression: best code first (the earlier box of equal codes), each dropped where its IoU with one
// already kept exceeds the threshold, among the candidates of one group.
std::vector<Candidate> suppress(std::vector<Candidate> candidates, double threshold) {
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.code > b.code; });
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    if (std::ranges::none_of(kept, [&](const Candidate& k) { return iou(k.box, c.box) > threshold; })) {
      kept.push_back(c);
    }
  }
  return kept;
}

// The score rows that a batch writes: the kept codes, then code 0.
std::vector<double> score_rows(const std::vector<Candidate>& kept) {
  std::vector<double> rows(kRows, 0);
  for (size_t r = 0; r < std::min<size_t>(kept.size(), kRows); ++r) rows[r] = kept[r].code;
  return rows;
}

// Anchor-major scores of three classes, class 0 the background, over the whole range of the codes: a0's best is the
// largest code, a1's the next (a1 is then dropped by a0 at an IoU threshold below 1/2), a2's the smallest above 0.
std::vector<double> anchor_scores(double top) { return {10, top, 50, 10, 150, top - 1, 0, 0, 1}; }

// Class-agnostic: every anchor's best class after the background, if it reaches the threshold code.
std::vector<double> fast_rows(const std::vector<double>& scores, double threshold_code, double iou_threshold) {
  std::vector<Candidate> candidates;
  for (size_t a = 0; a < kAnchors; ++a) {
    const double best = std::max(scores[3 * a + 1], scores[3 * a + 2]);
    if (best >= threshold_code) candidates.push_back({best, a});
  }
  return score_rows(suppress(candidates, iou_threshold));
}

// ---- The rows

struct DetectionRow {
  const char* name;
  const char* pattern;
  // The run's status, and its score rows where it succeeds.
  OpRun (*run)(const std::vector<std::string>& codes, const std::string& signature, const Encodings& encodings);
  // What the scene gives, for the largest code of the scores.
  std::vector<double> (*expected)(double top);
  // Whether the boxes are the first output and the scores the second, as in the forms that are not named for the
  // detection output.
  bool boxes_first = false;
};

size_t score_output(const std::vector<std::string>& codes) { return codes[0].back() == 'f' ? 1 : 0; }

constexpr float kIouThreshold = 0.49f;
// A real threshold that every code reaches, whatever the step.
constexpr double kEveryScore = -3e38;

std::vector<TensorSpec> fast_outputs(const std::vector<std::string>& codes, Quantization out) {
  std::vector<TensorSpec> outputs = {{codes[0], {1, 1, 1, kRows}, out},
                                     {codes[1], {1, 1, kRows, 4}},
                                     {codes[2], {1, 1, 1, kRows}},
                                     {codes[3], {1, 1, 1, 1}}};
  if (score_output(codes) == 1) {
    outputs[0] = {codes[0], {1, 1, kRows, 4}};
    outputs[1] = {codes[1], {1, 1, 1, kRows}, out};
  }
  return outputs;
}

// Per anchor 1, no background output, background class 0, share location, eta 1, no soft suppression, class 0 first.
std::vector<HostTensor> fast_scalars(const std::vector<std::string>& codes, size_t first, bool with_unread) {
  std::vector<double> values = {0, 0, 1, 1, 0, 0};
  if (with_unread) values.insert(values.begin() + 2, 0);
  std::vector<HostTensor> scalars;
  for (size_t i = 0; i < values.size(); ++i) scalars.push_back(scalar(codes[first + i], values[i]));
  return scalars;
}

// DetectionOut.NMS.fast: scores, boxes, classes, counts; from boxes, scores, IoU, threshold, per anchor, seven scalars.
// MultiClassNms.fast takes the same inputs and gives boxes before scores.
OpRun run_fast(const std::vector<std::string>& codes, const std::string& signature, const Encodings& e) {
  const double top = largest_code(codes[6]);
  std::vector<HostTensor> inputs = {HostTensor::from_values({codes[5], {1, 1, kAnchors, 4}}, kBoxes),
                                    HostTensor::from_codes({codes[6], {1, 1, kAnchors, 3}, e.in}, anchor_scores(top)),
                                    scalar(codes[7], kIouThreshold), scalar(codes[8], kEveryScore),
                                    scalar(codes[9], 1)};
  std::ranges::move(fast_scalars(codes, 10, true), std::back_inserter(inputs));
  return run_op(signature, fast_outputs(codes, e.out), inputs, {.variadic = true});
}

// d.nms.fast.post, over the lists of ScoreSelect.fast laid out in the variant's own memory; nms.fast.post the same,
// boxes before scores. Either form of the selection makes the lists; a status of kSelectionsDiffer says that they
// differ.
constexpr int32_t kSelectionsDiffer = -12345;

OpRun run_fast_post(const std::vector<std::string>& codes, const std::string& signature, const Encodings& e) {
  const std::string score_code = std::string("f") + codes[6].back();
  const double top = largest_code(score_code);
  const HostTensor boxes = HostTensor::from_values({"ff", {1, 1, kAnchors, 4}}, kBoxes);
  const HostTensor scores = HostTensor::from_codes({score_code, {1, 1, kAnchors, 3}, e.in}, anchor_scores(top));
  const auto select = [&](const std::string& name) {
    return run_op(
        name + "@fi*2." + score_code + ".fi.ff." + score_code + ".ff.t*4",
        {{"fi", {1, 1, 1, kAnchors * 3 + 32}},
         {"fi", {1, 1, 2, kAnchors}},
         {score_code, {1, 1, 2, kAnchors}, e.in},
         {"fi", {1, 1, 1, 1}}},
        {boxes, scores, scalar("ff", kEveryScore), scalar("t", 1), scalar("t", 0), scalar("t", 0), scalar("t", 0)});
  };
  // Both forms of the selection give the same lists, and the suppression goes on from them.
  const OpRun selection = select("ScoreSelect.fast");
  if (selection.status != 0) return selection;
  const OpRun selection_in_vtcm = select("ScoreSelect.fast.tcm");
  for (size_t i = 0; i < selection.outputs.size(); ++i) {
    if (selection_in_vtcm.status != 0 || selection_in_vtcm.outputs[i].codes() != selection.outputs[i].codes()) {
      return {kSelectionsDiffer};
    }
  }
  std::vector<HostTensor> inputs = {HostTensor::from_values({codes[5], {1, 1, kAnchors, 4}}, kBoxes),
                                    HostTensor::from_codes({codes[6], {1, 1, kAnchors, 3}, e.in}, anchor_scores(top)),
                                    scalar(codes[7], kIouThreshold), scalar(codes[8], 1)};
  std::ranges::move(fast_scalars(codes, 9, false), std::back_inserter(inputs));
  for (size_t i = 0; i < 4; ++i) {
    const HostTensor& list = selection.outputs[i];
    const TensorSpec placed{codes[15 + i], list.dims(), list.spec().quant};
    inputs.push_back(i == 2 ? HostTensor::from_codes(placed, list.codes())
                            : HostTensor::from_values(placed, list.values()));
  }
  return run_op(signature, fast_outputs(codes, e.out), inputs, {.variadic = true});
}

std::vector<double> fast_expected(double top) { return fast_rows(anchor_scores(top), 0, kIouThreshold); }

// Class-major 8-bit scores of two classes over the three anchors, each marked in the leaf mask where it is not 0: in
// class 0, a1 falls to a0; class 1 keeps a1 and a2.
const std::vector<double> kClassScores = {255, 200, 7, 0, 254, 1};

// d.nms.reg.noheap.mask.sorvikcoarse: scores, boxes, classes, counts and four work areas; from boxes, scores, leaf and
// coarse masks, IoU, per class and eight scalars (the background taking part).
OpRun run_masked(const std::vector<std::string>& codes, const std::string& signature, const Encodings& e) {
  std::vector<TensorSpec> outputs = fast_outputs(codes, e.out);
  outputs.push_back({codes[4], {1, 1, 2, 16}});
  outputs.push_back({codes[5], {1, 1, kRows, 4}});
  outputs.push_back({codes[6], {1, 1, 1, 2}});
  outputs.push_back({codes[7], {1, 1, 1, 1}});
  std::vector<HostTensor> inputs = {HostTensor::from_values({codes[9], {1, 1, kAnchors, 4}}, kBoxes),
                                    HostTensor::from_codes({codes[10], {1, 1, 2, kAnchors}, e.in}, kClassScores),
                                    HostTensor::from_values({codes[11], {1, 1, 2, 1}}, {0b111, 0b110}),
                                    HostTensor::from_values({codes[12], {1, 1, 2, 1}}, {1, 1}),
                                    scalar(codes[13], kIouThreshold),
                                    scalar(codes[14], -1)};
  for (const double value : {1, 0, 1, 1, 1, 0, 0, 0}) inputs.push_back(scalar("t", value));
  return run_op(signature, outputs, inputs, {.variadic = true});
}

// Per class, then every kept candidate by its code.
std::vector<double> masked_expected(double) {
  std::vector<Candidate> kept;
  for (size_t c = 0; c < 2; ++c) {
    std::vector<Candidate> candidates;
    for (size_t a = 0; a < kAnchors; ++a) {
      if (kClassScores[c * kAnchors + a] != 0) candidates.push_back({kClassScores[c * kAnchors + a], a});
    }
    std::ranges::move(suppress(candidates, kIouThreshold), std::back_inserter(kept));
  }
  std::ranges::stable_sort(kept, [](const Candidate& a, const Candidate& b) { return a.code > b.code; });
  return score_rows(kept);
}

const DetectionRow kDetectionRows[] = {
    {"FastDetectionOut", "DetectionOut\\.NMS\\.fast(\\.tcm)?@[fF][BH]\\..*", run_fast, fast_expected},
    {"FastDetectionOutAfterSelection", "d\\.nms\\.fast\\.post@[fF][BH]\\..*", run_fast_post, fast_expected},
    {"MaskedDetectionOut", "d\\.nms\\.reg\\.noheap\\.mask\\.sorvikcoarse(\\.tcm[?]?)?@.*", run_masked, masked_expected},
    {"FastMultiClassNms", "MultiClassNms\\.fast(\\.tcm)?@[fF]f\\.[fF][BH]\\..*", run_fast, fast_expected, true},
    {"FastNmsAfterSelection", "nms\\.fast\\.post@[fF]f\\.[fF][BH]\\..*", run_fast_post, fast_expected, true},
};
const TableRows kDetectionTableRows(kDetectionRows);
// The selections that the rows after selection run, in the scores' encodings that those rows take.
const TableRows kSelectionRows{"ScoreSelect\\.fast(\\.tcm)?@fi\\*2\\.f[BH]\\.fi\\.ff\\.f[BH]\\.ff\\.t\\*4"};

// The scores' own encodings, and outputs that differ from them in step or in zero.
std::vector<Encodings> encodings_for(double top) {
  const auto z = static_cast<int32_t>(top);
  return {{{0, 0x1p-20f}, {0, 0x1p-20f}}, {{z, 0.77f * 0x1p18f}, {z, 0.77f * 0x1p18f}},
          {{0, 1}, {0, 0x1p-20f}},        {{z, 0.5f}, {z, 0.5f * 1.37f}},
          {{0, 0x1p-20f}, {0, 1}},        {{0, 0.5f}, {z, 0.5f}}};
}

class DetectionScores : public ::testing::TestWithParam<const DetectionRow*> {};

TEST_P(DetectionScores, KeepTheirCodesInTheScoresEncodingOrRefuseAnother) {
  const DetectionRow& row = *GetParam();
  const std::vector<std::string> signatures = signatures_matching(row.pattern);
  ASSERT_FALSE(signatures.empty()) << row.pattern << " matches nothing";
  for (const std::string& signature : signatures) {
    const std::vector<std::string> codes = operand_codes(signature);
    const size_t scores = score_output(codes);
    EXPECT_EQ(scores == 1, row.boxes_first) << signature;
    const double top = largest_code(codes[scores]);
    for (const Encodings& e : encodings_for(top)) {
      const LogCapture log;
      const OpRun run = row.run(codes, signature, e);
      SCOPED_TRACE(signature + " " + encoding_grid::describe(e));
      if (!e.same()) {
        EXPECT_EQ(run.status, kRefused);
        EXPECT_TRUE(log.contains("the score output must share the scores' encoding"));
        continue;
      }
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.outputs[scores].codes(), row.expected(top));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suppressions, DetectionScores, ::testing::ValuesIn(each_row(kDetectionRows)), RowName{});

}  // namespace detection_rows
}  // namespace vrek::testing

// The score filter of a detection network: 90 classes of 2,000 anchors of 8-bit scores that change from run to run,
// about 2 % of which pass, packed into candidate rows, against a memcpy of the score bytes; the regular NMS on those
// lists against a plain scalar selection written here; and the fast multi-class suppression of 2,000 anchors of 90
// classes, one class reported for each, against the same memcpy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "bench/timed_ops.h"
#include "testing/layers/detection.h"
#include "testing/layers/fast_nms.h"
#include "testing/records/host_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kClasses = 90;
constexpr uint32_t kAnchors = 2000;

// Real scores change at every inference, so each run of the filter reads other scores: a window of one table that
// starts a different number of codes in, which lines the passing codes up with other vector lanes and other rows. The
// windows overlap, so the table stays about as small as one set of scores. Run after run on one set would let the
// branch predictor learn where the passing codes are.
constexpr uint32_t kScoreWindows = 32;
constexpr uint32_t kWindowStep = 969;  // codes; no two windows line their codes up within 9 lanes of a whole group

Contest compact_filter() {
  constexpr uint32_t kCodes = kClasses * kAnchors, kTableCodes = kCodes + (kScoreWindows - 1) * kWindowStep;
  const TensorSpec scores{"FB", {1, 1, kClasses, kAnchors}, {0, 1.0f / 255}};
  // Codes 0 to 255, uniform: 250 and above is about 2 %.
  const HostTensor table = HostTensor::random({"FB", {1, 1, 1, kTableCodes}, {0, 1.0f / 255}}, 5, 0.0, 1.0);
  const float threshold = 250.0f / 255;
  GraphWriter graph;
  const TensorId all_scores = graph.preset(table);
  std::vector<TensorId> windows;
  for (uint32_t w = 0; w < kScoreWindows; ++w) {
    windows.push_back(graph.variable(scores, {.alias_of = all_scores, .alias_offset = w * kWindowStep}));
  }
  const std::vector<TensorId> outs =
      graph.op_with_outputs("ScoreFilter@Fs.fi*2.fB.FB.ff",
                            {TensorSpec{"Fs", {1, 1, kClasses, kAnchors}}, TensorSpec{"fi", {1, 1, 1, kClasses}},
                             TensorSpec{"fi", {1, 1, kClasses, 1}}, TensorSpec{"fB", {1, 1, 1, 1}}},
                            {windows[0], graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {threshold}))});
  // The last repeat reads the first window again, and its counts are checked.
  const auto inputs_of_repeat = [windows](int repeat, std::vector<TensorId> inputs) {
    inputs[0] = windows[size_t(repeat + 1) % kScoreWindows];
    return inputs;
  };
  const auto check = [&, table](const Inspection& run) {
    const std::vector<double> codes = table.codes();
    const std::vector<int32_t> counts = run[outs[1]].storage_as<int32_t>();
    for (uint32_t c = 0; c < kClasses; ++c) {
      int32_t passing = 0;
      for (uint32_t a = 0; a < kAnchors; ++a) passing += codes[c * kAnchors + a] >= 250;
      require(counts[c] == passing, "a count per class of the passing codes");
    }
  };
  return {time_ops(graph, check, 1, {}, int(kScoreWindows), inputs_of_repeat), time_memcpy(kCodes)};
}

// The compact lists of 8-bit codes at least 250, and boxes that often overlap.
struct CompactScene {
  std::vector<double> words, counts, boxes;
};

CompactScene compact_scene() {
  const HostTensor codes = HostTensor::random({"fB", {1, 1, kClasses, kAnchors}}, 5, 0.0, 255.0);
  const std::vector<double> values = codes.codes();
  CompactScene scene{std::vector<double>(size_t{kClasses} * kAnchors, 0), std::vector<double>(kClasses, 0),
                     std::vector<double>(size_t{kAnchors} * 4)};
  for (uint32_t c = 0; c < kClasses; ++c) {
    for (uint32_t a = 0; a < kAnchors; ++a) {
      const double code = values[size_t{c} * kAnchors + a];
      if (code >= 250) {
        scene.words[size_t{c} * kAnchors + size_t(scene.counts[c]++)] = nms_compact_word(a, uint32_t(code), 8);
      }
    }
  }
  uint32_t state = 12345;
  const auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (uint32_t a = 0; a < kAnchors; ++a) {
    const double y = next() % 100, x = next() % 100, h = 5 + next() % 20, w = 5 + next() % 20;
    std::copy_n(std::vector<double>{y, x, y + h, x + w}.begin(), 4, scene.boxes.begin() + 4 * a);
  }
  return scene;
}

// The same selection, plainly: every candidate as a record, a std::sort by score and class, then a greedy pass that
// compares each candidate with the kept boxes of its class.
class PlainSelection {
 public:
  PlainSelection(const CompactScene& scene, size_t limit) : limit_(limit), kept_(kClasses) {
    for (const double value : scene.boxes) boxes_.push_back(float(value));
    for (uint32_t c = 0; c < kClasses; ++c) {
      for (int32_t k = 0; k < int32_t(scene.counts[c]); ++k) {
        lists_.push_back(uint32_t(scene.words[size_t{c} * kAnchors + size_t(k)]));
        classes_.push_back(c);
      }
    }
    records_.reserve(lists_.size());
    for (auto& kept : kept_) kept.reserve(limit);
  }

  size_t run() {
    records_.clear();
    for (size_t i = 0; i < lists_.size(); ++i) records_.push_back({lists_[i] >> 8, classes_[i], lists_[i] & 0xFF});
    std::sort(records_.begin(), records_.end(),
              [](const Record& a, const Record& b) { return a.score != b.score ? a.score > b.score : a.cls < b.cls; });
    for (auto& kept : kept_) kept.clear();
    size_t count = 0;
    for (const Record& r : records_) {
      if (count == limit_) break;
      std::vector<uint32_t>& same = kept_[r.cls];
      if (std::none_of(same.rbegin(), same.rend(), [&](uint32_t box) { return overlaps(box, r.box); })) {
        same.push_back(r.box);
        ++count;
      }
    }
    return count;
  }

 private:
  struct Record {
    uint32_t box, cls, score;
  };

  bool overlaps(uint32_t kept, uint32_t candidate) const {
    const float* a = &boxes_[size_t{candidate} * 4];
    const float* b = &boxes_[size_t{kept} * 4];
    const float lo0 = std::max(std::min(a[0], a[2]), std::min(b[0], b[2]));
    const float hi0 = std::min(std::max(a[0], a[2]), std::max(b[0], b[2]));
    const float lo1 = std::max(std::min(a[1], a[3]), std::min(b[1], b[3]));
    const float hi1 = std::min(std::max(a[1], a[3]), std::max(b[1], b[3]));
    if (lo0 >= hi0 || lo1 >= hi1) return false;
    const float area_a = (std::max(a[0], a[2]) - std::min(a[0], a[2])) * (std::max(a[1], a[3]) - std::min(a[1], a[3]));
    const float area_b = (std::max(b[0], b[2]) - std::min(b[0], b[2])) * (std::max(b[1], b[3]) - std::min(b[1], b[3]));
    if (area_a <= 0 || area_b <= 0) return false;
    const float inter = (hi0 - lo0) * (hi1 - lo1);
    return inter > 0.5f * ((area_a + area_b) - inter);
  }

  size_t limit_;
  std::vector<float> boxes_;
  std::vector<uint32_t> lists_, classes_;
  std::vector<Record> records_;
  std::vector<std::vector<uint32_t>> kept_;
};

Contest regular_nms_on_lists() {
  constexpr uint32_t kDetections = 100;
  const CompactScene scene = compact_scene();
  GraphWriter graph;
  const NmsCandidates lists{graph.preset(HostTensor::from_codes({"fs", {1, 1, kClasses, kAnchors}}, scene.words)),
                            graph.preset(HostTensor::from_values({"fi", {1, 1, 1, kClasses}}, scene.counts)),
                            graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}))};
  const TensorId boxes = graph.preset(HostTensor::from_values({"ff", {1, 1, kAnchors, 4}}, scene.boxes));
  const Detections found =
      regular_nms(graph, boxes, lists, 0, {.iou = 0.5f, .rows = kDetections, .max_detections = kDetections});
  const auto plain = std::make_shared<PlainSelection>(scene, kDetections);
  const size_t expected = plain->run();
  const auto check = [found, expected](const Inspection& run) {
    require(run[found.counts].values()[0] == double(expected), "as many detections as the plain selection");
  };
  return {time_ops(graph, check), {[plain] { benchmark::DoNotOptimize(plain->run()); }}};
}

const RowGroup kRows(80,
                     {
                         {"compact ScoreFilter 8-bit 90x2000, 2% passing", "memcpy of the scores", 1.0, compact_filter},
                         {"MultiClassNms.reg on compact 8-bit lists 90x2000, 100 detections", "plain scalar selection",
                          1.0, regular_nms_on_lists},
                     });

// Low codes everywhere, and about 2 % of the anchors with one class well above the threshold, on scattered boxes.
Contest fast_nms_k1() {
  const TensorSpec scores{"FB", {1, 1, kAnchors, kClasses}, {0, 1.0f / 255}};
  std::vector<double> codes = HostTensor::random(scores, 7, 0.0, 100.0 / 255).codes();
  for (uint32_t a = 0; a < kAnchors; a += 50) codes[a * kClasses + (a * 7) % kClasses] = 200 + a % 50;
  const HostTensor in = HostTensor::from_codes(scores, codes);
  std::vector<double> corners(kAnchors * 4);
  for (uint32_t a = 0; a < kAnchors; ++a) {
    const double x = (a % 50) * 0.02, y = (a / 50) * 0.025;
    corners[a * 4] = x, corners[a * 4 + 1] = y, corners[a * 4 + 2] = x + 0.03, corners[a * 4 + 3] = y + 0.03;
  }
  GraphWriter graph;
  const TensorId boxes = graph.constant(HostTensor::from_values({"ff", {1, 1, kAnchors, 4}}, corners));
  const FastNmsResult out =
      fast_nms(graph, boxes, graph.preset(in), {.iou = 0.5f, .score_threshold = 0.5f}, {.rows = 100});
  const double best = *std::max_element(codes.begin(), codes.end());
  const auto check = [out, best](const Inspection& run) {
    const std::vector<double> counts = run[out.counts].values(), kept = run[out.scores].codes();
    require(counts[0] == 40 && kept[0] == best && std::is_sorted(kept.begin(), kept.begin() + 40, std::greater<>()),
            "every high anchor kept, best first");
  };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kFastRows(81, {
                                 {"MultiClassNms.fast 8-bit K=1 2000x90", "memcpy of the scores", 1.5, fast_nms_k1},
                             });

}  // namespace
}  // namespace vrek::bench

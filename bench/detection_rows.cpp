// The score filter of a detection network: 90 classes of 2,000 anchors of 8-bit scores, about 2 % of which pass,
// packed into candidate rows, against a memcpy of the score bytes. And the fast multi-class suppression of 2,000
// anchors of 90 classes, one class reported for each, against the same memcpy.

#include <algorithm>

#include "bench/timed_ops.h"
#include "testing/layers/fast_nms.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kClasses = 90;
constexpr uint32_t kAnchors = 2000;

Contest compact_filter() {
  const TensorSpec scores{"FB", {1, 1, kClasses, kAnchors}, {0, 1.0f / 255}};
  // Codes 0 to 255, uniform: 250 and above is about 2 %.
  const HostTensor in = HostTensor::random(scores, 5, 0.0, 1.0);
  const float threshold = 250.0f / 255;
  GraphWriter graph;
  const std::vector<TensorId> outs = graph.op_with_outputs(
      "ScoreFilter@Fs.fi*2.fB.FB.ff",
      {TensorSpec{"Fs", {1, 1, kClasses, kAnchors}}, TensorSpec{"fi", {1, 1, 1, kClasses}},
       TensorSpec{"fi", {1, 1, kClasses, 1}}, TensorSpec{"fB", {1, 1, 1, 1}}},
      {graph.preset(in), graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {threshold}))});
  const auto check = [&, in](const Inspection& run) {
    const std::vector<double> codes = in.codes();
    const std::vector<int32_t> counts = run[outs[1]].storage_as<int32_t>();
    for (uint32_t c = 0; c < kClasses; ++c) {
      int32_t passing = 0;
      for (uint32_t a = 0; a < kAnchors; ++a) passing += codes[c * kAnchors + a] >= 250;
      require(counts[c] == passing, "a count per class of the passing codes");
    }
  };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kRows(80,
                     {
                         {"compact ScoreFilter 8-bit 90x2000, 2% passing", "memcpy of the scores", 1.0, compact_filter},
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

// The score filter of a detection network: 90 classes of 2,000 anchors of 8-bit scores, about 2 % of which pass,
// packed into candidate rows, against a memcpy of the score bytes.

#include "bench/timed_ops.h"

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

}  // namespace
}  // namespace vrek::bench

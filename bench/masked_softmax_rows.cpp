// The masked softmax of attention scores, with the ops that prepare its mask, against oneDNN's softmax of as many
// float rows.

#include <cmath>

#include "bench/onednn.h"
#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kHeads = 8;
constexpr uint32_t kPositions = 128;
constexpr uint32_t kChannels = 128;

// A causal mask: position w sees the channels up to w. Codes at the zero offset mark what takes part.
Contest masked_softmax_16() {
  const Dims dims = {1, kHeads, kPositions, kChannels};
  const TensorSpec spec{"CH", dims, {32768, 1.0f / 2048}};
  const auto scores = HostTensor::random(spec, 9, -4, 4);
  HostTensor mask({"CH", dims});
  for_each_index(dims, [&](const Index& i) { mask.set_code(i, i[3] <= i[2] ? 0 : 1); });
  GraphWriter graph;
  const TensorId translated = graph.op("MaskTranslate_zero_valid@CH*2", {"CH", dims}, {graph.preset(mask)});
  const TensorId lists = graph.op("MaskProcess@CH*2", {"CH", {1, kHeads, kPositions, 32}}, {translated});
  const TensorId out = graph.op("MaskedSoftmax_Crouton@CH*4.t", {"CH", dims, {0, 1.0f / 32768}},
                                {graph.preset(scores), translated, lists, graph.scalar(1.0f)});
  const auto check = [&](const Inspection& run) {
    const HostTensor result = run[out];
    bool right = true;
    Dims rows = dims;
    rows[3] = 1;
    for_each_index(rows, [&](Index i) {
      const int kept = i[2] + 1;
      double largest = -INFINITY, sum = 0;
      for (i[3] = 0; i[3] < kept; ++i[3]) largest = std::max(largest, scores.value(i));
      for (i[3] = 0; i[3] < kept; ++i[3]) sum += std::exp(scores.value(i) - largest);
      for (i[3] = 0; i[3] < static_cast<int>(kChannels); ++i[3]) {
        const double expected = i[3] < kept ? std::exp(scores.value(i) - largest) / sum * 32768 : 0;
        right = right && std::abs(result.code(i) - expected) <= 8;
      }
    });
    require(right, "masked probabilities");
  };
  const dnnl::memory rows = dnnl_operand(dnnl_activations(kHeads, kPositions, kChannels, dnnl::memory::data_type::f32));
  return {time_ops(graph, check, 3), time_dnnl({dnnl_softmax(rows)})};
}

const RowGroup kRows(36, {
                             {"masked softmax 8x128x128, 16-bit, causal, with its mask ops", "oneDNN", 1.0,
                              masked_softmax_16},
                         });

}  // namespace
}  // namespace vrek::bench

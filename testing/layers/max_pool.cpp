/*
 * Adds one pooling op, with a name that depends on the input's memory and sizes that count whole
 * windows.
 */
#include "testing/layers/max_pool.h"

namespace vrek::testing {

TensorId max_pool(GraphWriter& graph, TensorId input, uint32_t window, uint32_t stride) {
  const TensorSpec in = graph.spec(input);
  // Size 7 with window 3 and stride 2 gives 4 / 2 + 1 = 3.
  const auto pooled = [&](uint32_t size) { return (size - window) / stride + 1; };
  const TensorSpec out{in.type, {in.dims[0], pooled(in.dims[1]), pooled(in.dims[2]), in.dims[3]}, in.quant};
  const char* name = Geometry(in).is_in_vtcm() ? "MaxPool_valid.tcm" : "MaxPool_valid";
  return graph.op(signature(name, {out.type, in.type, "s4", "s4"}), out,
                  {input, graph.shape({1, window, window, 1}), graph.shape({1, stride, stride, 1})});
}

}  // namespace vrek::testing

/*
 * Adds one softmax op, whose variant depends on the input's layout: a blocked input keeps its type
 * but gets a fixed output quantization with offset 0, and others give floats.
 */
#include "testing/layers/softmax.h"

namespace vrek::testing {

TensorId softmax(GraphWriter& graph, TensorId input, float beta) {
  const TensorSpec in = graph.spec(input);
  const Geometry geometry(in);
  const bool is_blocked = geometry.kind() == Geometry::Kind::kBlocked;
  const float step = geometry.element_bytes() == 1 ? 0x1p-8f : 0x1p-16f;
  const TensorSpec out = is_blocked ? TensorSpec{in.type, in.dims, {0, step}} : TensorSpec{"ff", in.dims};
  return graph.op(signature(is_blocked ? "Softmax_Crouton" : "Softmax", {out.type, in.type, "t"}), out,
                  {input, graph.scalar(beta)});
}

}  // namespace vrek::testing

// Rectifiers as ops of their own. The result has the type and quantization of the input.
#pragma once

#include <limits>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

inline TensorId clamp(GraphWriter& graph, TensorId in, float low, float high, const OpOptions& options = {}) {
  const TensorSpec spec = graph.spec(in);
  return graph.op(signature("ReluMinMax", {spec.type, spec.type, "t", "t"}), spec,
                  {in, graph.scalar(low), graph.scalar(high)}, options);
}

inline TensorId relu(GraphWriter& graph, TensorId in, const OpOptions& options = {}) {
  return clamp(graph, in, 0, std::numeric_limits<float>::infinity(), options);
}

}  // namespace vrek::testing

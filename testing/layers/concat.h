// A concatenation of tensors that have one type and one quantization. The graph needs the module ops_concat.
#pragma once

#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

inline TensorId concat(GraphWriter& graph, std::vector<TensorId> parts, int32_t axis, OpOptions options = {}) {
  const TensorSpec first = graph.spec(parts.front());
  TensorSpec out{first.type, first.dims, first.quant};
  for (size_t i = 1; i < parts.size(); ++i) out.dims[axis] += graph.spec(parts[i]).dims[axis];
  parts.insert(parts.begin(), graph.scalar(axis));
  options.variadic = true;
  return graph.op(signature("Concat", {out.type, "t", out.type, out.type}), out, std::move(parts), options);
}

}  // namespace vrek::testing

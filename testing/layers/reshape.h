// The elements of a blocked tensor under other sizes, in row-major order. The graph needs the module ops_reshape.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// The result has the type of the input: "cB", "CB" or "CH".
inline TensorId reshape(GraphWriter& graph, TensorId input, Dims dims, const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const char* name = in.type.back() == 'B' ? "Reshape.hw" : "Reshape";
  return graph.op(signature(name, {in.type, in.type}), {in.type, std::move(dims), in.quant}, {input}, options);
}

// The result is flat and in main memory, with each batch in one pixel.
inline TensorId flatten(GraphWriter& graph, TensorId input, const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec out{{'f', in.type.back()}, {in.dims[0], 1, 1, in.dims[1] * in.dims[2] * in.dims[3]}, in.quant};
  return graph.op(signature("Flatten", {out.type, in.type}), out, {input}, options);
}

}  // namespace vrek::testing

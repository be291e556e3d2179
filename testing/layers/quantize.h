// The way into and out of a quantized network.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// From flat floats, 8-bit codes can only be made flat.
inline TensorId quantize(GraphWriter& graph, TensorId in, const TensorSpec& out, const OpOptions& options = {}) {
  return graph.op(signature("Quantize", {out.type, graph.spec(in).type}), out, {in}, options);
}

// The floats are flat, and lie in the same kind of memory as the codes.
inline TensorId dequantize(GraphWriter& graph, TensorId in, const OpOptions& options = {}) {
  const TensorSpec codes = graph.spec(in);
  const TensorSpec out{Geometry(codes).is_in_vtcm() ? "Ff" : "ff", codes.dims};
  return graph.op(signature("Dequantize", {out.type, codes.type}), out, {in}, options);
}

}  // namespace vrek::testing

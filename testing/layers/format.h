// Conversions between the flat and the blocked layouts. The graph needs the module ops_reshape.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// From a flat tensor to blocks in VTCM, where the convolutions want them.
inline TensorId to_blocks(GraphWriter& graph, TensorId input, const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec out{{'C', in.type.back()}, in.dims, in.quant};
  return graph.op(signature("ForceFormat_Crouton", {out.type, in.type}), out, {input}, options);
}

// From blocks to a flat tensor in main memory.
inline TensorId to_flat(GraphWriter& graph, TensorId input, const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec out{{'f', in.type.back()}, in.dims, in.quant};
  return graph.op(signature("ForceFormat_Flat", {out.type, in.type}), out, {input}, options);
}

}  // namespace vrek::testing

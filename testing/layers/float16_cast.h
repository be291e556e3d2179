// Casts into and out of float16. Their names are this library's own: a host that wants them in a graph writes these.
// The graph needs the module ops_float16.
#pragma once

#include <stdexcept>
#include <string>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// From float32, int32 or 8-bit booleans to float16, into a tensor of `out_type` ("fe", "Ce", ...). Booleans come in
// blocks and go into blocks; int32 and the reference form of the float32 cast go from flat to flat, in one memory.
inline TensorId to_float16(GraphWriter& graph, TensorId input, const std::string& out_type, bool reference = false,
                           const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec out{out_type, in.dims};
  const std::string name = in.type.back() == 'f'   ? (reference ? "Cast_fp32_to_fp16.ref" : "Cast_fp32_to_fp16")
                           : in.type.back() == 'i' ? "Cast_int32_to_fp16"
                           : in.type.back() == 'B' ? "Cast_bool8_to_fp16"
                                                   : throw std::invalid_argument("no cast to float16 from " + in.type);
  return graph.op(signature(name, {out.type, in.type}), out, {input}, options);
}

// From float16 to float32 in a tensor of `out_type` ("ff" or "Ff"). Flat inputs go by the plain name when they share
// the output's memory, as the host's casts do.
inline TensorId to_float(GraphWriter& graph, TensorId input, const std::string& out_type,
                         const OpOptions& options = {}) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec out{out_type, in.dims};
  const bool flat_twins = (in.type == "fe" && out_type == "ff") || (in.type == "Fe" && out_type == "Ff");
  return graph.op(signature(flat_twins ? "Cast" : "Cast_fp16_to_fp32", {out.type, in.type}), out, {input}, options);
}

}  // namespace vrek::testing

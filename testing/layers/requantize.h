// Unsigned codes into another quantization or width, by the linear clip op.
#pragma once

#include <limits>

#include "testing/layers/parameter_record.h"

namespace vrek::testing {

// The real values that the result is limited to.
struct ClipRange {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
};

// The record of all the "linearclip" variants. Those that cannot clip ignore the range.
HostTensor linear_clip_record(const TensorSpec& in, const TensorSpec& out, ClipRange range = {});

inline TensorId requantize(GraphWriter& graph, TensorId in, const TensorSpec& out, ClipRange range = {},
                           const OpOptions& options = {}) {
  const TensorId record = graph.constant(linear_clip_record(graph.spec(in), out, range));
  return graph.op(signature("linearclip", {out.type, graph.spec(in).type, "fi"}), out, {in, record}, options);
}

// From 8 bits to 8 bits: ((start + gain * code) * multiplier / 2^15 + offset) / 2^shift.
struct ByteMap {
  int start;
  int gain;
  double multiplier;
  int offset;
  int shift;
};

ByteMap byte_map(const TensorSpec& in, const TensorSpec& out);

}  // namespace vrek::testing

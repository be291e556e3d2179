// Quantized products of 8-bit or 16-bit tensors, flat or blocked. Either input may be broadcast.
#pragma once

#include "testing/layers/parameter_record.h"

namespace vrek::testing {

// The record of a "mul_op".
HostTensor multiply_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out);

inline TensorId multiply(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out,
                         const OpOptions& options = {}) {
  return binary_op(graph, "mul_op", a, b, multiply_record(graph.spec(a), graph.spec(b), out), out, options);
}

}  // namespace vrek::testing

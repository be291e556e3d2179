// What flattening and reshaping share: both keep the row-major order of the elements, under the output's own sizes.
#pragma once

#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "platform/graph_status.h"

namespace kivra {

// Moves the elements as they are stored.
inline GraphStatus reorder_bits(Tensor& out, const Tensor& in) {
  if (out.element_count() != in.element_count()) return GraphStatus::ShapeMismatch;
  copy_reshaped(out, in);
  return GraphStatus::Ok;
}

// The same where the host may have given the output another quantization: that is reported, and then the values are
// moved instead of the bits. `op` names the op in the two messages, which take `line` and the line after it.
GraphStatus reorder_bits_reporting(Tensor& out, const Tensor& in, const char* source, int line, const char* op);

// Moves the values that they stand for.
inline GraphStatus reorder_values(Tensor& out, const Tensor& in) {
  if (out.element_count() != in.element_count()) return GraphStatus::ShapeMismatch;
  reshape_values(out, in);
  return GraphStatus::Ok;
}

}  // namespace kivra

// Copies between tensors of any types that keep the real values: each element goes through a float, unless both have
// one encoding, where the bits are copied.
#pragma once

#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

// Both tensors are walked in row-major order, so `out` may have any shape. Throws unless `in` has rank 4 and `out` has
// room for it.
void convert_in_order(Tensor& out, const Tensor& in);

// Every element keeps its coordinates. Answers ShapeMismatch if `out` is smaller than `in` along any axis.
[[nodiscard]] GraphStatus convert_at_coordinates(Tensor& out, const Tensor& in);

}  // namespace kivra

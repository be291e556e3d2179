// The float reductions that the quantized sums fall back to where they have no kernel of their own.
#pragma once

#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

// Over the axes that the axes operand lists, through the tensors' interfaces; the output takes the reduced sizes.
GraphStatus reference_sum(Tensor& out, const Tensor& in, const Tensor& axes);
GraphStatus reference_mean(Tensor& out, const Tensor& in, const Tensor& axes);

}  // namespace kivra

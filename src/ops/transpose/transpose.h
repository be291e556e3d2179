// The transposes of this family that others run too.
#pragma once

#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

// Output axis k takes input axis perm[k], for four axes of any layout, element by element through the values. The
// output must already have the permuted sizes.
GraphStatus transpose_reference(Tensor& out, const Tensor& in, const Tensor& permutation);

}  // namespace kivra

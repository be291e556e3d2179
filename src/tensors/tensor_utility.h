// Routines for any pair of tensors, whatever their types.
#pragma once

#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

// Logs how the ranks or the sizes differ, if they do.
GraphStatus check_dims(const Tensor& lhs, const Tensor& rhs);

// Converts the elements of `source` through their real values into those of `destination`, both in row-major order,
// so the destination may have any shape. Throws unless the source has rank 4 and the destination has room for it.
void tensor_copy_4d(Tensor& destination, const Tensor& source);

}  // namespace kivra

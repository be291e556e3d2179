// The smaller or the larger of two unsigned quantized tensors, each with a quantization of its own.
#pragma once

#include "testing/layers/parameter_record.h"

namespace vrek::testing {

// The record of a "minimax_op".
HostTensor min_max_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out, bool keeps_minimum);

}  // namespace vrek::testing

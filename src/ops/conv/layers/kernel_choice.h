// Which kind of kernel a convolution asks for, and that kernel's record. The kind need not exist.
#pragma once

#include "ops/conv/layers/conv_job.h"

namespace kivra {

matrix::KernelKind choose_kernel(const ConvRequest& request);
dulmar_params setup_conv_params(const ConvRequest& request, matrix::KernelKind kind);

}  // namespace kivra

// The named convolution kernels of the matrix unit, all of them entries to one engine. conv_kernel_list.inc lists them.
//
// A kernel convolves one image and answers 0. Those that are absent, because they belong to a later generation of the
// unit or read compressed weights, write nothing and answer -1.
#pragma once

#include "kernels/matrix/engine.h"

namespace kivra {

using ConvKernel = int(const crouton_desc* out, const crouton_desc* in, const int8_t* weights, const uint32_t* table,
                       const dulmar_params* params, const dulmar_cvt_controls* controls);

#define DULMAR_KERNEL(name, ...) ConvKernel name;
#define DULMAR_ABSENT_KERNEL(name) ConvKernel name;
#include "kernels/matrix/conv_kernel_list.inc"

namespace matrix {

// Null if no working kernel is of that kind.
ConvKernel* find_kernel(KernelKind kind);

}  // namespace matrix
}  // namespace kivra

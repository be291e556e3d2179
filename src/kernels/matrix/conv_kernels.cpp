/*
 * Expands one kernel list twice, first into functions that pass their kind to matrix::convolve,
 * then into the table that find_kernel searches. The list must leave both macros undefined, since
 * each is defined anew before the next include.
 */
#include "kernels/matrix/conv_kernels.h"

namespace kivra {

using enum matrix::Generation;
using enum matrix::Elements;
using enum matrix::Window;

// The descriptors and params are dereferenced here and must not be null, while controls goes on as
// a pointer.
#define DULMAR_KERNEL(name, ...)                                                                          \
  int name(const crouton_desc* out, const crouton_desc* in, const int8_t* weights, const uint32_t* table, \
           const dulmar_params* params, const dulmar_cvt_controls* controls) {                            \
    matrix::convolve({__VA_ARGS__}, *out, *in, weights, table, *params, controls);                        \
    return 0;                                                                                             \
  }
#define DULMAR_ABSENT_KERNEL(name)                                                                         \
  int name(const crouton_desc*, const crouton_desc*, const int8_t*, const uint32_t*, const dulmar_params*, \
           const dulmar_cvt_controls*) {                                                                   \
    return -1;                                                                                             \
  }
#include "kernels/matrix/conv_kernel_list.inc"

// Absent kernels expand to nothing in this table, so their kinds are not found through them. If
// two entries had equal kinds, the earlier in the list would win.
ConvKernel* matrix::find_kernel(KernelKind kind) {
  static constexpr struct {
    ConvKernel* entry;
    KernelKind kind;
  } kKernels[] = {
#define DULMAR_KERNEL(name, ...) {name, {__VA_ARGS__}},
#define DULMAR_ABSENT_KERNEL(name)
#include "kernels/matrix/conv_kernel_list.inc"
  };
  for (const auto& kernel : kKernels) {
    if (kernel.kind == kind) return kernel.entry;
  }
  return nullptr;
}

}  // namespace kivra

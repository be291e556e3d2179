/*
 * Binds the dwconv template to plain functions that take untyped block descriptors, fixing block
 * format, filter size and stride at compile time. Both macros expand to a call of convolve, which
 * builds typed images over the descriptors and runs dwconv; they differ only in whether the edge
 * code comes from the caller or from two constants in the table. The body of dwconv lives in
 * depthwise.cpp, so a new entry whose format, size and stride are not instantiated there compiles
 * but fails to link.
 */
#include "kernels/depthwise/depthwise_kernels.h"

namespace kivra {
namespace {

template <BlockFormat kInput, size_t kSize, size_t kStride>
void convolve(const crouton_desc& out, const crouton_desc& in, const DepthwiseFilter& filter, uint32_t edge) {
  using Input = CroutonImage<kInput>;
  // The output's type follows from the input's code alone, so entries that read kCrouton2x2 still
  // write the ordinary layout for that code. Only the input takes an edge.
  dwconv<kInput, kSize, kStride>(ImageOf<typename Input::Code>(out), Input::at_edge(in, edge), filter);
}

}  // namespace

#define ANY_EDGE_KERNEL(name, format, size, stride)                                                          \
  void name(const crouton_desc& out, const crouton_desc& in, const DepthwiseFilter& filter, uint32_t edge) { \
    convolve<format, size, stride>(out, in, filter, edge);                                                   \
  }

// Given edge_code(2, 2) as its argument, this entry does the same work as dwconvbbb3x3t_stride1_22
// below.
ANY_EDGE_KERNEL(dwconvbbb3x3t_stride1, kCrouton8, 3, 1)
ANY_EDGE_KERNEL(dwconvbbb3x3t_stride2, kCrouton8, 3, 2)
ANY_EDGE_KERNEL(dwconvhbh2x2t_stride2, kCrouton16, 2, 2)
ANY_EDGE_KERNEL(dwconvhbh3x3t_stride1, kCrouton16, 3, 1)
ANY_EDGE_KERNEL(dwconvhbh3x3t_stride2, kCrouton16, 3, 2)
ANY_EDGE_KERNEL(dwconvhbh5x5t_stride2, kCrouton16, 5, 2)

#define ONE_EDGE_KERNEL(name, format, size, stride, edge_rows, edge_columns)                                   \
  void name(const crouton_desc& out, const crouton_desc& in, const DepthwiseFilter& filter) {                  \
    convolve<format, size, stride>(out, in, filter, CroutonImage<format>::edge_code(edge_rows, edge_columns)); \
  }

ONE_EDGE_KERNEL(dwconvbbb3x3t_stride1_00, kCrouton8, 3, 1, 0, 0)
ONE_EDGE_KERNEL(dwconvbbb3x3t_stride1_22, kCrouton8, 3, 1, 2, 2)
ONE_EDGE_KERNEL(dwconvbbb3x3t_stride2_01, kCrouton8, 3, 2, 0, 1)
ONE_EDGE_KERNEL(dwconvbbb3x3t_stride2_10, kCrouton8, 3, 2, 1, 0)
ONE_EDGE_KERNEL(dwconvbbb3x3t_stride2_11, kCrouton8, 3, 2, 1, 1)
ONE_EDGE_KERNEL(dwconvbbb5x5t_stride1_00, kCrouton2x2, 5, 1, 0, 0)
ONE_EDGE_KERNEL(dwconvbbb5x5t_stride2_00, kCrouton2x2, 5, 2, 0, 0)
ONE_EDGE_KERNEL(dwconvbbb7x7wt_stride2_00, kCrouton2x2, 7, 2, 0, 0)
ONE_EDGE_KERNEL(dwconvhbh2x2t_stride2_00, kCrouton16, 2, 2, 0, 0)
ONE_EDGE_KERNEL(dwconvhbh3x3t_stride1_00, kCrouton16, 3, 1, 0, 0)
ONE_EDGE_KERNEL(dwconvhbh3x3t_stride1_22, kCrouton16, 3, 1, 2, 2)
ONE_EDGE_KERNEL(dwconvhbh3x3t_stride2_11, kCrouton16, 3, 2, 1, 1)
ONE_EDGE_KERNEL(dwconvhbh5x5t_stride1_22, kCrouton16, 5, 1, 2, 2)
ONE_EDGE_KERNEL(dwconvhbh5x5t_stride2_11, kCrouton16, 5, 2, 1, 1)
ONE_EDGE_KERNEL(dwconvhbh5x5t_stride2_22, kCrouton16, 5, 2, 2, 2)
ONE_EDGE_KERNEL(dwconvhbh7x7t_stride2_33, kCrouton16, 7, 2, 3, 3)

}  // namespace kivra

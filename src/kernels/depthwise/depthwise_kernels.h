// The named entries for depthwise convolution: dwconv for one filter and stride each.
//
// A name gives the widths of input, weights and output (b for 8 bits, h for 16), the filter and the stride. The 8-bit
// entries for 5 x 5 and 7 x 7 read blocks that interleave 2 x 2 pixels. The input's edge, as crouton_image.h describes
// it, is either an argument, which may be any code, or the last two digits of the name.
#pragma once

#include "kernels/depthwise/depthwise.h"

namespace kivra {

using AnyEdgeDepthwiseKernel = void(const crouton_desc& out, const crouton_desc& in, const DepthwiseFilter& filter,
                                    uint32_t edge);
AnyEdgeDepthwiseKernel dwconvbbb3x3t_stride1, dwconvbbb3x3t_stride2;
AnyEdgeDepthwiseKernel dwconvhbh2x2t_stride2, dwconvhbh3x3t_stride1, dwconvhbh3x3t_stride2, dwconvhbh5x5t_stride2;

using OneEdgeDepthwiseKernel = void(const crouton_desc& out, const crouton_desc& in, const DepthwiseFilter& filter);
OneEdgeDepthwiseKernel dwconvbbb3x3t_stride1_00, dwconvbbb3x3t_stride1_22;
OneEdgeDepthwiseKernel dwconvbbb3x3t_stride2_01, dwconvbbb3x3t_stride2_10, dwconvbbb3x3t_stride2_11;
OneEdgeDepthwiseKernel dwconvbbb5x5t_stride1_00, dwconvbbb5x5t_stride2_00, dwconvbbb7x7wt_stride2_00;
OneEdgeDepthwiseKernel dwconvhbh2x2t_stride2_00;
OneEdgeDepthwiseKernel dwconvhbh3x3t_stride1_00, dwconvhbh3x3t_stride1_22, dwconvhbh3x3t_stride2_11;
OneEdgeDepthwiseKernel dwconvhbh5x5t_stride1_22, dwconvhbh5x5t_stride2_11, dwconvhbh5x5t_stride2_22;
OneEdgeDepthwiseKernel dwconvhbh7x7t_stride2_33;

}  // namespace kivra

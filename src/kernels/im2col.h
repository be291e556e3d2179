// im2col turns one flat batch into a blocked one in which every pixel holds a whole convolution patch as its channels,
// so that a convolution over few input channels becomes a 1 x 1 convolution.
//
// Channel (i * window width + j) * depth + c of output pixel (y, x) is in(y * stride + i, x * stride + j, c), and the
// rest of the last depth block is zero. The output's height and width come from its descriptor. Every window must fit
// the input's width; rows below the input repeat its last one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

struct Im2colShape {
  size_t height;  // of the input
  size_t width;
  size_t depth;
  size_t window_height = 1;
  size_t window_width = 1;
  size_t stride_height = 1;
  size_t stride_width = 1;
};

// These serve every window, depth and stride, and patches of any number of depth blocks.
void im2col_u8(const crouton_desc& out, const uint8_t* in, const Im2colShape& shape);
void im2col_u16(const crouton_desc& out, const uint16_t* in, const Im2colShape& shape);
void im2col_u8_och_gt_32(const crouton_desc& out, const uint8_t* in, const Im2colShape& shape);

// Entries for one shape each, whose names give the width of the elements, the window, the depth and the stride. `pitch`
// is the number of elements in a row of the input, which has all the rows that the windows reach.
template <typename Element>
using Im2colKernel = void(const crouton_desc& out, const Element* in, size_t pitch);
Im2colKernel<uint8_t> im2col_b_2x2x3_stride2, im2col_b_3x3x1_stride2, im2col_b_3x3x3_stride1, im2col_b_3x3x3_stride2;
Im2colKernel<uint8_t> im2col_b_8x8x1_stride8;
Im2colKernel<uint16_t> im2col_h_2x2x1_stride2, im2col_h_3x3x1_stride1, im2col_h_3x3x3_stride1, im2col_h_3x3x3_stride2;
Im2colKernel<uint16_t> im2col_h_4x4x1_stride4, im2col_h_8x8x1_stride8;

void im2col_b_4x4xn_stride4(const crouton_desc& out, const uint8_t* in, size_t pitch, size_t depth);

// The input has the output's height and width.
void im2col_h_1x1x2_stride1(const crouton_desc& out, const uint16_t* in);
void im2col_h_1x1x3_stride1(const crouton_desc& out, const uint16_t* in);
void im2col_h_1x1x4_stride1(const crouton_desc& out, const uint16_t* in);

}  // namespace kivra

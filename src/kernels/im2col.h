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

}  // namespace kivra

// Space to depth folds neighbouring pixels into the channels of one, so that a strided convolution becomes one of
// stride 1. Each call folds one image.
//
// Every depth block of the input becomes as many consecutive depth blocks of the output as the fold has phases. The
// input's descriptor gives the sizes, and the output's limits them unless it has none; an output position for which the
// input has none is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

// `in_offset` is the number of the input's first pixel in its block: row * 8 + column for the 8-bit kernels (b), and
// row * 4 + column for the 16-bit ones (h). With `column_parity`, the odd phase lags by a column and starts with zeros.
using FoldKernel = void(const crouton_desc& out, const crouton_desc& in, uint32_t in_offset, bool column_parity);

// Phase 2i + j of output (y, x) is input (2y + i, 2x + j).
FoldKernel space2x2todepth_b_stride2, space2x2todepth_h_stride2, space2x2todepth_h_stride2_align;
// The same with the two columns in the other order.
FoldKernel space2x2todepth_b_stride2_wtile, space2x2todepth_h_stride2_wtile;
// Phase j is input (y, 2x + j).
FoldKernel space1x2wtTodepth_b_stride2, space1x2todepth_h_stride2;
// Phase i is input (2y + i, x).
FoldKernel space2x1wtTodepth_b_stride2, space2x1todepth_h_stride2;
// Phase 3i + j is input (4y + i, 4x + j).
FoldKernel space3x3todepth_b_stride4, space3x3todepth_h_stride4;

// The usual space to depth of a flat image of up to 4 channels, in blocks of 4 x 4: channel (4i + j) * depth + c of
// output (y, x) is input (4y + i, 4x + j, c). Of up to 2 channels every row is folded, of 3 or 4 those from `first_row`
// to `end_row`. Any other depth or block size writes nothing.
void s2d_shortd_crtout_u8(const uint8_t* in, const crouton_desc& out, size_t block_size, size_t first_row,
                          size_t end_row);
void s2d_shortd_crtout_u16(const uint16_t* in, const crouton_desc& out, size_t block_size);

}  // namespace kivra

// The named entries for average pooling: average_pool for one shape of window each, on one batch whose data starts at
// the beginning of its first block.
//
// A name gives the width of the codes (b for 8 bits, h for 16), the window and the stride, and ends with the rows of
// padding above and the columns of padding to the left. The scale includes the division by the pixels of the smallest
// window: a whole one where windows are never clipped, else 9 for 5 x 5, 6 for "_01" and 4 for the other 3 x 3.
#pragma once

#include "kernels/pooling/pool_kernel.h"

namespace kivra {

PoolKernel avgpoolb2x2t_stride2_00;
PoolKernel avgpoolb3x3t_stride2x2_00;
PoolKernel avgpoolb8x8t_stride1_00;
PoolKernel avgpoolh2x2t_stride2_00;
PoolKernel avgpoolh3x3t_stride2x2_00;

// For a band of a larger image. The first window begins at `start_row`, or in the padding if that is 0.
using BandAverageKernel = void(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                               uint32_t start_row);
BandAverageKernel avgpoolb3x3t_slice_stride1x1_11;
BandAverageKernel avgpoolb3x3t_stride2_01;
BandAverageKernel avgpoolb3x3t_stride2_11;
BandAverageKernel avgpoolb5x5t_stride1_22;
BandAverageKernel avgpoolb5x5t_stride2_11;
BandAverageKernel avgpoolb5x5t_stride2_22;
BandAverageKernel avgpoolh3x3t_slice_stride1x1_11;

// The "wt" entries take blocks of any shape that average_pool_in_blocks_of does.
void avgpoolb3x3wt_slice_stride1_11(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                    uint32_t start_row, uint32_t block_rows);
void avgpoolb3x3wt_stride2_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                              uint32_t block_rows);

// Windows of any size, all of them inside the input.
using BlockAverageKernel = void(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                const PoolWindow& window);
BlockAverageKernel blockAvgb;
BlockAverageKernel blockAvgh;

// One pixel from the first `rows` x `columns` of the input, as far as it has them.
void avgpoolb_NxMto1x1(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows, uint32_t columns, uint32_t block_rows);
void avgpoolh_NxMto1x1(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows, uint32_t columns);

}  // namespace kivra

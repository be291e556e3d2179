// The named entries for maximum pooling: max_pool for one kind of window each, on one batch. Their names are read like
// those of the averages, but the last two digits are the input's edge, as crouton_image.h describes it.
#pragma once

#include "kernels/pooling/pool_kernel.h"

namespace kivra {

// These pool only the first chunk of channels.
PoolKernel maxpoolb2x2t_slice_stride2x2_00;
PoolKernel maxpoolb3x3t_slice_stride1x1_11;
PoolKernel maxpoolb3x3t_slice_stride2x2_00;
PoolKernel maxpoolb3x3t_slice_stride2x2_11;
PoolKernel maxpoolb5x5t_slice_stride1x1_22;
PoolKernel maxpoolb7x7t_slice_stride4x4_00;
PoolKernel maxpoolb7x7t_slice_stride4x4_22;
PoolKernel maxpoolh2x2t_slice_stride2x2_00;
PoolKernel maxpoolh3x3t_slice_stride2x2_00;
PoolKernel maxpoolh3x3t_slice_stride2x2_11;
PoolKernel maxpoolh7x7t_slice_stride3x3_00;
void maxpoolb5x5t_slice_stride2x2(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                  uint32_t edge);

// All the others pool the whole depth.
PoolKernel maxpoolb3x3t_stride1x2_11;

using SquareMaxKernel = void(const crouton_desc& out, const crouton_desc& in, uint32_t size, uint32_t stride,
                             ZeroPair zeros, PackedScale scale, uint32_t edge);
SquareMaxKernel maxpool_b_special;
SquareMaxKernel maxpool_h_special;

using DenseMaxKernel = void(const crouton_desc& out, const crouton_desc& in, uint32_t rows, uint32_t columns,
                            ZeroPair zeros, PackedScale scale, uint32_t edge);
DenseMaxKernel maxpoolNxM_b_stride1;
DenseMaxKernel maxpoolNxM_h_stride1;

using GeneralMaxKernel = void(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window, ZeroPair zeros,
                              PackedScale scale, uint32_t edge);
GeneralMaxKernel maxpool_b_general;
GeneralMaxKernel maxpool_h_general;

// These copy the largest code as it is.
void maxpoolb1x2t_slice_stride1x2_00(const crouton_desc& out, const crouton_desc& in);
void maxpoolb2x1t_slice_stride2x1_00(const crouton_desc& out, const crouton_desc& in);
void maxpoolh2x1t_slice_stride2x1_00(const crouton_desc& out, const crouton_desc& in);
void maxpoolb2x2t_slice_stride4n_00(const crouton_desc& out, const crouton_desc& in, uint32_t stride_down,
                                    uint32_t stride_across);

}  // namespace kivra

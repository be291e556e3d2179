// Arithmetic and activations on whole blocks of float16.
#pragma once

#include "kernels/elementwise/block_table.h"
#include "kernels/float16.h"

namespace kivra {

// a - factor * b, rounded once. A factor of -1 adds.
void addsub_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks, Float16 factor);
void addsub_relu_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks, Float16 factor);

void mul_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks);

// x / 6 * clamp(x + 3, 0, 6), with every step rounded to float16.
void hard_swish_fp16_block(BlockTable out, BlockTable in, size_t blocks);

void relu_minmax_fp16_block(BlockTable out, BlockTable in, size_t blocks, Float16 low, Float16 high);

// x where it is positive, and slope * x elsewhere.
void prelu_crouton_scalar_fp16_block(BlockTable out, BlockTable in, size_t blocks, Float16 slope);

struct prelu_crouton_desc {
  BlockTable block_table;
  uint32_t depth_blocks;
  uint32_t row_gap;  // entries between the end of one row of blocks and the start of the next
  uint32_t width;
  uint32_t height;
  uint32_t depth;
};

// The same with a slope for each channel.
void prelu_crouton_d(const prelu_crouton_desc& out, const prelu_crouton_desc& in, const Float16* slopes);

}  // namespace kivra

// PRelu on blocks of quantized codes, with a slope for each channel. `positions` counts the blocks of one depth block.
#pragma once

#include "kernels/elementwise/block_table.h"

namespace kivra {

struct PreluZeros {
  uint8_t in;
  uint8_t slope;
  int16_t out;
};

struct PreluShifts {
  uint16_t negative;
  uint16_t positive;
};

// The slopes are quantized codes, for whole depth blocks. Each side has a left shift and then a Q31 multiplier.
void sorvik_prelu_u8(BlockTable out, BlockTable in, const uint8_t* slopes, size_t positions, size_t depth_blocks,
                     PreluZeros zeros, int32_t negative_multiplier, int32_t positive_multiplier, PreluShifts shifts);

// The slopes, again for whole depth blocks, are Q15 multipliers of 128 * (code - zero), like that of the positive side.
void sorvik_prelu_u8_scaled(BlockTable out, BlockTable in, const int16_t* slopes, size_t positions, size_t depth_blocks,
                            PreluZeros zeros, int16_t positive_multiplier, int shift);

// Multipliers of the distance from the zero code, so that a rising negative side has a negative one.
struct PreluScales {
  uint16_t positive;
  int16_t negative;
};

void prelu_h_111d(BlockTable out, BlockTable in, const PreluScales* scales, int shift, size_t depth, size_t positions,
                  uint16_t in_zero, uint16_t out_zero, size_t in_depth_blocks, size_t out_depth_blocks);

}  // namespace kivra

// The named entries for quantized sums: the rules of sum.h on flat arrays and on block tables.
//
// In their names, "111d" is a second input with one value for each channel, "1111" a single value, and "bhw1" a first
// input with one value for each pixel.
#pragma once

#include "kernels/elementwise/block_table.h"

namespace kivra {

void elementwise_add_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count, int32_t a_multiplier,
                             int32_t b_multiplier, int shift, int32_t offset);

// At a height of 1, only the first row of each block.
void elementwise_add_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t a_multiplier,
                                int32_t b_multiplier, int shift, int32_t offset, size_t height);

// These two take the parts of the split multipliers as pairs of bytes, that of `a` in the lowest.
void elementwise_add111d_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, size_t depth_blocks,
                                    int32_t offset, int shift, uint32_t low_parts, uint32_t high_parts, size_t vectors);

// `b` holds whole depth blocks. At a width of 4 or less, only the first vector of each row is computed.
void elementwise_addflat111d_crouton_u8(BlockTable out, BlockTable a, const uint8_t* b, size_t blocks,
                                        size_t depth_blocks, int32_t offset, int shift, uint32_t low_parts,
                                        uint32_t high_parts, size_t height, size_t width);

void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, uint16_t a_multiplier,
                              uint16_t b_multiplier, int shift, int32_t offset);
void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, uint16_t a_multiplier,
                              uint16_t b_multiplier, int shift, int32_t offset);

void elementwise_add_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, uint16_t a_multiplier,
                                 uint16_t b_multiplier, int shift, int32_t offset);
void elementwise_addsub_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, uint16_t a_multiplier,
                                    uint16_t b_multiplier, int shift, int32_t offset, uint16_t b_mask, size_t vectors);
void elementwise_add111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, size_t depth_blocks,
                                     int32_t offset, int shift, uint16_t a_multiplier, uint16_t b_multiplier,
                                     uint16_t a_mask, uint16_t b_mask);
void elementwise_add_bhw1_111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks,
                                           size_t depth_blocks, int32_t offset, int shift, uint16_t a_multiplier,
                                           uint16_t b_multiplier, uint16_t a_mask, uint16_t b_mask, size_t vectors);
void elementwise_add1111_crouton_u16(BlockTable out, BlockTable a, uint16_t b, size_t blocks, uint16_t a_multiplier,
                                     uint16_t b_multiplier, int shift, int32_t offset, uint16_t b_mask);

}  // namespace kivra

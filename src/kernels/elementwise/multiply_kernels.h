// The named entries for quantized products: the rules of product.h on flat arrays and on block tables.
//
// In their names, "111d" is a second input with one value for each channel, "1111" a single value, and "bcd1" one value
// for each pixel. `positions` counts the blocks of one depth block. The 8-bit entries take both zeros in one word, that
// of `b` in the lowest byte and that of `a` in the next; those named "rsh0" round early, and are meant for a shift of
// 0.
#pragma once

#include "kernels/elementwise/block_table.h"

namespace kivra {

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count, int16_t multiplier,
                             uint32_t zeros, int32_t zero_product, int16_t offset, int shift);
void elementwise_mul_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int16_t multiplier,
                                uint32_t zeros, int32_t zero_product, int16_t offset, int shift);
void elementwise_mul_crouton_u8_rsh0(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int16_t multiplier,
                                     uint32_t zeros, int32_t zero_product, int16_t offset, int shift);
void elementwise_mul111d_crouton_u8(BlockTable out, BlockTable a, BlockTable b, size_t positions, int16_t multiplier,
                                    uint32_t zeros, int32_t zero_product, int16_t offset, int shift,
                                    size_t depth_blocks, size_t vectors);
void elementwise_mul111d_crouton_u8_rsh0(BlockTable out, BlockTable a, BlockTable b, size_t positions,
                                         int16_t multiplier, uint32_t zeros, int32_t zero_product, int16_t offset,
                                         int shift, size_t depth_blocks, size_t vectors);

void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t count, int32_t multiplier,
                              uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset);
void elementwise_mul1111_flat_u16(uint16_t* out, const uint16_t* a, uint16_t b, size_t count, int32_t multiplier,
                                  uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset);

// Starts each block at its pair of rows number `first_row_pair`.
void elementwise_mul_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t multiplier,
                                 uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset, size_t vectors,
                                 size_t first_row_pair);
void elementwise_mul111d_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t positions, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset,
                                     size_t depth_blocks, size_t vectors);
void elementwise_mul1111_crouton_u16(BlockTable out, BlockTable a, uint16_t b, size_t blocks, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset);
void elementwise_mulbcd1_crouton_u16(BlockTable out, BlockTable a, BlockTable b, size_t blocks, int32_t multiplier,
                                     uint16_t a_zero, uint16_t b_zero, int32_t zero_product, int32_t offset,
                                     size_t depth_blocks, size_t height);

// Where the factors of mul_op_bcast_d_impl_asm lie in a flat array. The array covers whole blocks.
struct PixelFactorWalk {
  size_t depth_blocks;
  size_t column_blocks;
  size_t positions;
  size_t row_length;
  ptrdiff_t column_block_step;
  ptrdiff_t row_end_step;  // in addition, after the last column block
  size_t first_block = 0;
  size_t first_column_block = 0;
  size_t first_factor = 0;
};

struct Product16;

// Multiplies all channels of every pixel by that pixel's factor.
void mul_op_bcast_d_impl_asm(BlockTable out, BlockTable a, const uint16_t* factors, const Product16& rule,
                             const PixelFactorWalk& walk);

}  // namespace kivra

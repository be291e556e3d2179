// The named entries that change the quantization or the width of codes: the rules of rescale.h on flat arrays, on block
// tables, and between two formats of blocks. Those that take descriptors go by the sizes of the input, and write no
// padding.
#pragma once

#include "kernels/crouton.h"
#include "kernels/elementwise/block_table.h"
#include "kernels/scale_formats.h"

namespace kivra {

void requantize_flat_u8(uint8_t* out, const uint8_t* in, size_t count, PackedScale scale, ZeroPair zeros);
void requantize_flat_u16(uint16_t* out, const uint16_t* in, size_t bytes, PackedScale scale, ZeroPair zeros);
void requantize_crouton_u8(BlockTable out, BlockTable in, size_t blocks, PackedScale scale, ZeroPair zeros);
void requantize_crouton_u16(BlockTable out, BlockTable in, size_t blocks, PackedScale scale, ZeroPair zeros,
                            int32_t zero_factor);

// Slice 0 converts the first half of the depth blocks, rounded up, and any other slice the rest.
void requantize_s16_to_u8_crouton(const crouton_desc& out, const crouton_desc& in, int16_t multiplier, int shift,
                                  int16_t offset, uint32_t slice);

// `bounds` has the highest code in its lowest byte, and the lowest code in its third.
void linearclip_u16tou8_flat(uint8_t* out, const uint16_t* in, int16_t multiplier, int shift, int16_t offset,
                             uint32_t bounds, size_t count);
void linearclip_u16tou8_crouton(const crouton_desc& out, const crouton_desc& in, int16_t multiplier, int shift,
                                int16_t offset, uint32_t bounds);

// From and to blocks of bytes (b), of 16-bit codes (h), and of 16-bit codes in single wide rows (wh).
void convert_b_h_same_quant(const crouton_desc& out, const crouton_desc& in);
void convert_b_h_x256(const crouton_desc& out, const crouton_desc& in);
void convert_h_b_same_quant(const crouton_desc& out, const crouton_desc& in);
void convert_h_b_div_256(const crouton_desc& out, const crouton_desc& in);
void convert_wh_b_div_256(const crouton_desc& out, const crouton_desc& in);

// Blocks of float16 to rows of `row_length` floats.
void convert_cast_from_crouton_h_17to32(float* out, const crouton_desc& in, size_t row_length);

}  // namespace kivra

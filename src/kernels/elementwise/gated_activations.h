// Activations of 16-bit codes that multiply x by a gate between 0 and 1: swish, hard swish and GELU.
#pragma once

#include <array>

#include "kernels/elementwise/block_table.h"
#include "kernels/scale_formats.h"

namespace kivra {

// Cubics for tanh(|x| / 2) in 16 segments, as pairs of coefficients of rank 3 and 1, then pairs of rank 2 and 0.
using SwishTable = std::array<int16_t, 64>;
extern const SwishTable kSwishTable;

// The cubic of the segment that `position` falls in, at its fraction: in Q15, tanh(z) for
// position = (65535 - 12288 z)^2 / 65536 with z between 0.25 and 5.
int16_t segment_cubic(const SwishTable& table, uint16_t position);

// tanh in Q15 of an argument in 12288ths, from the cubic of the segment that (65535 - argument)^2 / 2^16 falls in.
int16_t half_tanh(const SwishTable& table, uint16_t argument);

// |code - in_zero| * argument_multiplier / 2^argument_shift is |x| in 65536ths of 32/3. The result is
// (((code - in_zero) * sigmoid * 2^16 + bias) * out_multiplier / 2^31 + out_offset) / 8, with nothing wrapped on the
// way: the product saturates to 32 bits before the offset is added, and the result to the codes.
void swish_u16_crouton(BlockTable out, BlockTable in, const SwishTable& table, size_t blocks, size_t height,
                       uint16_t in_zero, uint16_t argument_multiplier, int argument_shift, int32_t bias,
                       int32_t out_multiplier, int32_t out_offset);
// The same for every code, into results[0 .. 65535], and the codes of blocks through such results.
void swish_u16_codes(uint16_t* results, const SwishTable& table, uint16_t in_zero, uint16_t argument_multiplier,
                     int argument_shift, int32_t bias, int32_t out_multiplier, int32_t out_offset);
void lookup_u16_crouton(BlockTable out, BlockTable in, const uint16_t* results, size_t blocks, size_t height);

// Swish by way of an exponential. Times 2^-(16 + shift), the one multiplier turns a distance from the zero code into
// 65536ths of |x| / ln 2, and the other into steps of the output.
void swish16b_h(uint16_t* out, const uint16_t* in, size_t count, uint32_t exponent_multiplier, uint16_t in_zero,
                uint32_t out_multiplier, uint16_t out_zero, int shift);

// `out_scale` is the ratio of the steps, and `gate_scale` the input's step times 65536 / 6.
void sorvik_hardswish_flat_u16(const uint16_t* in, uint16_t* out, size_t count, uint16_t in_zero, uint16_t out_zero,
                               PackedScale out_scale, PackedScale gate_scale);
void sorvik_hardswish_crouton_u16(BlockTable out, BlockTable in, size_t blocks, uint16_t in_zero, uint16_t out_zero,
                                  PackedScale out_scale, PackedScale gate_scale, size_t vectors);

// `out_scale` is the ratio of the steps, and `argument_scale` the input's step times 32768 / sqrt(2).
void gelu_u16_flat(uint16_t* out, const uint16_t* in, size_t count, PackedScale out_scale, PackedScale argument_scale,
                   uint16_t in_zero, uint16_t out_zero);
void gelu_u16_crouton(BlockTable out, BlockTable in, size_t blocks, size_t height, PackedScale out_scale,
                      PackedScale argument_scale, uint16_t in_zero, uint16_t out_zero);

}  // namespace kivra

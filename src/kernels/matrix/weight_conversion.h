// Converts the host's filters, which are unsigned and in the order [row][column][input][output], to the layouts of
// weight_layout.h. A weight loses its zero offset and is multiplied by its output channel's factor, rounding halves up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/matrix/weight_layout.h"

namespace kivra {

namespace matrix {

inline constexpr int32_t kUnitFactor = 1 << 16;

struct Rearrangement {
  FilterTaps taps;
  size_t inputs;
  size_t outputs;
  WeightLayout layout;
  // The rows of the layout to write. Channels beyond the filter's are zero.
  size_t first_row = 0;
  size_t end_row = layout.rows();
};

// A 16-bit weight is 256 * high + low with both bytes signed, so the largest is 32639. Beyond it:
enum class Int16Overflow : uint8_t {
  Largest,        // that one
  SaturatedPair,  // the bytes of 32767, which stand for 32511
};

int8_t signed_weight(int32_t centred, int32_t factor);

}  // namespace matrix

void rearrange_weights_u8(const uint8_t* from, int8_t* to, const matrix::Rearrangement& how, int32_t zero,
                          const int32_t* factors);
void rearrange_weights_u16(const uint16_t* from, int8_t* to, const matrix::Rearrangement& how, int32_t zero,
                           const int32_t* factors, matrix::Int16Overflow overflow = matrix::Int16Overflow::Largest);
// Float16 and bfloat16 weights move as they are. A row holds two input channels, and a chunk 16 rows.
void rearrange_weights_f16(const uint16_t* from, uint16_t* to, const matrix::Rearrangement& how);

// 1 x 1 filters with inputs in fours and outputs in 32s, to the shuffled layout with `block_mode`, else to the packed.
void convert_u8_weights_for_conv_fast(const uint8_t* from, int8_t* to, size_t inputs, size_t outputs, uint8_t zero,
                                      const int32_t* factors, bool block_mode);
// The same for the deep layout, of which it writes the first 32 outputs of every 64.
void convert_u8_weights_for_conv_actdp_fast(const uint8_t* from, int8_t* to, size_t inputs, size_t outputs,
                                            uint8_t zero, const int32_t* factors, bool block_mode);
// Without factors, a weight is only centred, modulo 2^16.
void convert_u16_weights_for_conv1x1_sorvik(const uint16_t* from, int8_t* to, const int32_t* factors, size_t inputs,
                                            size_t outputs, uint16_t zero, bool block_mode);

// Weights with zero offset 128 in the order [output][input]: 32 outputs of 128 inputs become four chunks.
void weights_signed_trivial_and_shuffled_transpose_128x32b_flat(int8_t* to, const uint8_t* from, size_t to_stride,
                                                                size_t from_stride);
// Eight rows of four runs of 32 such weights each become rows in which the runs are interleaved.
void weights_signed_trivial_and_shuffled_transpose_8x4x32_crt(int8_t* to, const uint8_t* from, size_t to_stride,
                                                              size_t from_stride);

// The least of `rows` codes for each of `columns` columns, then the greatest, at 128 bytes from the least. Rows lie
// `stride` codes apart, and the columns fit 128 bytes.
void weight_range_u8(uint8_t* to, const uint8_t* from, size_t columns, size_t rows, size_t stride);
void weight_range_u16(uint16_t* to, const uint16_t* from, size_t columns, size_t rows, size_t stride);

}  // namespace kivra

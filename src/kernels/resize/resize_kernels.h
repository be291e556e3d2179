// The library's named resize kernels. Each takes one batch of blocks as descriptors (word 5 of the output's is the
// depth to produce) or, for the flat ones, plain arrays; none allocates or keeps state. They are thin entries over
// the rules of fixed_resize.h, which ops call directly when their ratios are not fixed ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

// Bilinear by integer factors, asymmetric: output row y reads row r0 + y / k, column x column c0 + x / k.
void resizebilin_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizebilin_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizebilin_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizebilin_h_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizebilin_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);
void resizebilin_h_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);

// The same with half-pixel centres; r0 and c0 are the upper and left taps of the first output (-1 at the edge).
void resizebilin_b_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);
void resizebilin_h_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);
void resizebilin_b_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);
void resizebilin_h_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);
void resizebilin_h_hpc_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);

// The mean of each 2 x 2 box from row r0.
void resizebilin_b_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t unused);
void resizebilin_h_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t unused);

// Every output pixel is the single input pixel.
void resizebilin_b_1x1toNxM(const crouton_desc& out, const crouton_desc& in, int32_t unused = 0);
void resizebilin_h_1x1toNxM(const crouton_desc& out, const crouton_desc& in);

// Nearest neighbour: output (y, x) copies input (r0 + y / k, c0 + x / k).
void resizenear_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizenear_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizenear_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0);
void resizenear_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0);

// Anti-aliased reduction by 2, 4 and 8: 2F taps a row and a column from byte tables of 2F weights per output.
void resizebilin_aa_b_xhalf_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                const uint8_t* column_weights, int32_t unused_row, int32_t unused_column);
void resizebilin_aa_b_xqtr_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                               const uint8_t* column_weights, int32_t unused_row, int32_t unused_column);
void resizebilin_aa_b_xEighth_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                  const uint8_t* column_weights, int32_t unused_row, int32_t unused_column);

// 65 to 513 columns (8-bit) and 128 to 513 (16-bit), rows by the step that the height parameters give.
void resizebilin_b_65to513(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, int32_t r0,
                           uint32_t step_low, uint32_t step_high);
void resizebilin_h_128to513(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, int32_t r0,
                            uint32_t step_low, uint32_t step_high);
// Half-pixel centres on both axes; rows are numbered in the image: the input's row 0 is image row `input_row_base`,
// the slice's first output row is image row `output_row_base`.
void resizebilin_h_128to513_hpc(const crouton_desc& out, const crouton_desc& in, uint32_t unused, int32_t start_row,
                                int32_t input_row_base, int32_t output_row_base);

// Flat 8-bit images of d channels: batch images of in_h x in_w to out_h x out_w.
void resizebilin_b_hpc_x2_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                               int32_t in_h, int32_t in_w, int32_t depth, int32_t r0);
void resizebilin_b_x4_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w, int32_t in_h,
                           int32_t in_w, int32_t depth, int32_t r0);
// Pixels of 4 bytes in, the first 3 of each out, packed.
void resizebilin_b_x4_flat_pack3(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                                 int32_t in_h, int32_t in_w, int32_t depth, int32_t r0);

// One output row of float16 blocks between two input rows, in single precision rounded once.
struct HighPrecisionRow {
  int32_t in_width;
  int32_t upper_row;  // in the image, so that its place in the upper block row is known
  int32_t lower_row;
  float vertical_weight;  // 1 + the weight of the lower row
  int64_t start;          // of the first column, 32.32
  int64_t step;
  int32_t out_row;
};
void resizeBL_highprecision_row(void* const* out_cursor, void* const* upper_blocks, void* const* lower_blocks,
                                size_t out_stride, size_t depth_chunks, size_t count, const HighPrecisionRow& row);

}  // namespace kivra

// Conversions of one batch between the flat layout and the blocked ones, and from one blocked layout to another.
//
// Unless a kernel takes an offset, a blocked tensor's data starts at the beginning of its first block. The suffixes
// b, h and w stand for elements of one, two and four bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

// Blocked to flat. Rows of the output are `row_stride` elements apart, and nothing between them is written.
void convert_from_crouton_b(uint8_t* out, const crouton_desc& in, size_t row_stride);
void convert_from_crouton_h(uint16_t* out, const crouton_desc& in, size_t row_stride);
void convert_from_crouton_w(uint32_t* out, const crouton_desc& in, size_t row_stride);
void convert_from_h1wide_crouton_h(uint16_t* out, const crouton_desc& in, size_t row_stride);

// The same for all batches of a tensor that is one pixel large and has no more blocks than its depth needs.
void flatten_crouton_b_1x1(uint8_t* out, void* const* block_table, size_t depth, size_t batches);

// Flat to blocked. In the rows that hold data, the rest of the last depth block and of the last 128 bytes of columns
// becomes zero.
void convert_to_crouton_b(const crouton_desc& out, const uint8_t* in);
void convert_to_crouton_h(const crouton_desc& out, const uint16_t* in);
void convert_to_h1wide_crouton_h(const crouton_desc& out, const uint16_t* in);

// Entries that are named for the alignments and depths which the DSP treats apart. Here each serves all of them.
void convert_from_crouton_b_wrapper(uint8_t* out, const crouton_desc& in, size_t row_stride);
void convert_from_crouton_b_align(uint8_t* out, const crouton_desc& in, size_t row_stride);
void convert_to_crouton_h_wrapper(const crouton_desc& out, const uint16_t* in);
void convert_to_crouton_h_dEQ1(const crouton_desc& out, const uint16_t* in);
void convert_to_crouton_h_dEQ4to16(const crouton_desc& out, const uint16_t* in);
void convert_to_crouton_h_dEQ64m(const crouton_desc& out, const uint16_t* in);

// Writes the zeros of a conversion to blocks alone, for kernels that then store the first `channels` of every pixel.
void clear_crouton_slack(const crouton_desc& out, const BlockFormat& format, size_t channels);

// Where the data starts in the first block of an input.
struct BlockOffset {
  uint32_t rows = 0;
  uint32_t columns = 0;
};

// out(h, w, d) = in(h + offset.rows, w + offset.columns, d). The sizes are those of `out`, extended to whole blocks in
// depth and, as far as the input has blocks, in width.
void align_crouton_b(const crouton_desc& out, const crouton_desc& in, BlockOffset offset);
void align_crouton_h(const crouton_desc& out, const crouton_desc& in, BlockOffset offset);

// The same from ordinary 8-bit blocks into blocks whose 2 x 2 pixels are interleaved. Whole blocks are written.
void crouton_cm_to_sm2x2(const crouton_desc& out, const crouton_desc& in, BlockOffset offset);

// The batched layout splits 16-bit elements into a batch of low bytes and, `plane_offset` entries further on, a batch
// of high bytes. Its blocks interleave four columns.
void convert_u16_to_batched(const crouton_desc& out, const crouton_desc& in, size_t plane_offset);
void convert_u16_from_batched(const crouton_desc& out, const crouton_desc& in, size_t plane_offset);

}  // namespace kivra

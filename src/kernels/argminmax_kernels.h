// The first position of the largest or the smallest code along a line, as arg-max and arg-min search it, and the
// library's entries for each shape and layout. Codes are compared as unsigned integers; among equal ones the first
// wins. `find_max` is nonzero for the largest, zero for the smallest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/address_map.h"
#include "kernels/crouton.h"

namespace kivra {

// Among `count` codes `stride` elements apart; 0 for none.
template <typename Code>
uint32_t first_extreme_index(const Code* first, size_t count, ptrdiff_t stride, bool find_max);

// One word per row for the codes start .. start + count - 1 of each: the absolute index, with the extreme code in the
// top byte (8 bits) or half (16 bits) when `with_value` is set. Rows lie `row_stride` bytes (8 bits) or elements (16
// bits) apart. A count of 0 or less gives the index 0xFFFFFF (0xFFFF) and, with the value, the top part of the
// largest code for a minimum search and 0 for a maximum search. Indices keep their low 24 (16) bits.
void sorvik_find_max_and_index_in_depth_b(uint32_t* out, const uint8_t* in, int32_t rows, int32_t row_stride,
                                          int32_t start, int32_t count, int32_t find_max, int32_t with_value);
void sorvik_find_max_and_index_in_depth_h(uint32_t* out, const uint16_t* in, int32_t rows, int32_t row_stride,
                                          int32_t start, int32_t count, int32_t find_max, int32_t with_value);

// b * h * w rows of d contiguous codes, one index each.
void sorvik_argminmax_depth_flat_h(uint32_t* out, const uint16_t* in, int32_t find_max, int32_t b, int32_t h, int32_t w,
                                   int32_t d);

// The index along the channels of each pixel of one batch, at out[y * W + x]. Every caller's blocks hold eight rows.
void sorvik_argminmax_depth_crouton_b(uint32_t* out, const crouton_desc& desc, int32_t block_height, int32_t find_max);
void sorvik_argminmax_depth_dLE32_crouton_b(uint32_t* out, const crouton_desc& desc, int32_t block_height,
                                            int32_t find_max);
void sorvik_argminmax_depth_crouton_h(uint32_t* out, const crouton_desc& desc, int32_t find_max);

// For each of `block_count` blocks of 8-bit codes, one output block whose channel 0 holds, at each pixel, the index
// among the first `depth` (at most 32) channels; its other channels are zero.
void sorvik_argminmax_depth_short_b(void* const* out_blocks, const void* const* in_blocks, int32_t depth,
                                    int32_t block_count, int32_t find_max);

// `count` contiguous codes, each searched over n positions `stride` elements apart: count indices.
void sorvik_argminmax_axis_flat_b(const uint8_t* in, int32_t n, int32_t count, int32_t stride, uint32_t* out,
                                  int32_t find_max);
void sorvik_argminmax_axis_flat_h(const uint16_t* in, int32_t n, int32_t count, int32_t stride, uint32_t* out,
                                  int32_t find_max);

// Where a blocked input lies, and where a flat int32 result goes: maps that locate (b, h, w, d), and the sizes.
struct AxisSearch {
  AddressMap in;
  Index4 in_sizes;
  int32_t* out;
  Index4 out_sizes;
};

// Along axis 0, 1 or 2 of a blocked input from (b, h, w, d_start), with the searched coordinate 0, for d_count
// channels (1 to 32): the indices go to the output at the same coordinates. On axes 0 and 1 the 16-bit form also
// serves column w + 1 where there is one, since a vector of its blocks holds two columns.
void sorvik_argminmax_axis_crouton_b(const AxisSearch& tensors, int32_t axis, int32_t b, int32_t h, int32_t w,
                                     int32_t d_start, int32_t d_count, int32_t find_max);
void sorvik_argminmax_axis_crouton_h(const AxisSearch& tensors, int32_t axis, int32_t b, int32_t h, int32_t w,
                                     int32_t d_start, int32_t d_count, int32_t find_max);

}  // namespace kivra

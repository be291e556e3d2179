// Copies and fills of bytes in one, two and three dimensions.
//
// Each writes exactly the bytes that it names, at any alignment. A size of 0 or less writes nothing. Strides are byte
// distances between the starts of rows and may be zero or negative. Where source and destination overlap, each row
// moves as memmove would move it, but the rows move in no particular order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

void vmemcpy_h(void* dst, const void* src, ptrdiff_t length);

// Sets every byte to the low byte of `value`.
void vmemset_h(void* dst, uint32_t value, ptrdiff_t length);

void vmemcpy_2d_general_asm(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                            ptrdiff_t src_stride);

// The entries for whole-vector strides and for short rows are the same copy on a CPU.
void vmemcpy_2d_asm(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                    ptrdiff_t src_stride);
void vmemcpy_2d_short_general(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                              ptrdiff_t src_stride);

void vmemcpy_3d_short_general(void* dst, const void* src, ptrdiff_t dst_plane_stride, ptrdiff_t src_plane_stride,
                              ptrdiff_t dst_row_stride, ptrdiff_t src_row_stride, ptrdiff_t planes, ptrdiff_t rows,
                              ptrdiff_t width);

// Packs the first `width` bytes of every row.
void vmemcpy_2d_gather_asm(ptrdiff_t width, ptrdiff_t rows, void* dst, const void* src, ptrdiff_t src_stride);

// Byte j of every row receives byte j mod 4 of `value`. The width counts bytes.
void vmemset_32_2d_general_asm(void* dst, uint32_t value, ptrdiff_t width, ptrdiff_t height, ptrdiff_t stride);
void vmemset_32_2d_asm(void* dst, uint32_t value, ptrdiff_t width, ptrdiff_t height, ptrdiff_t stride);

// Fills rows of elements, which stride and width count. Any element size other than 2 and 4 is taken as 1.
void vmemset_2d_h(void* dst, uint32_t value, ptrdiff_t stride, ptrdiff_t width, ptrdiff_t height, int elem_size);

// Widens groups of three bytes to four, the last being the low byte of `fill`, and back.
void copy3to4(void* dst, const void* src, ptrdiff_t out_length, uint32_t fill);
void slice4to3(void* dst, const void* src, ptrdiff_t in_length);

// The number of set bits among the `bit_count` that start at `bit_offset`, counted from the low bit of words[0].
uint32_t count_bits_in_range(const uint32_t* words, uint32_t bit_offset, uint32_t bit_count);

}  // namespace kivra

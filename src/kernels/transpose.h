// Transposes of two-dimensional arrays whose elements have 1, 2, 4, 8 or 16 bytes.
#pragma once

#include <cstdint>

namespace kivra {

// Element (r, c) of each source plane becomes element (c, r) of the destination plane. Strides are in bytes.
struct sorvik_transpose_2d_args {
  uint32_t planes;
  uint32_t rows;
  uint32_t cols;
  uint32_t elem_bytes;
  uint32_t src_row_stride;
  uint32_t src_plane_stride;
  uint32_t dst_row_stride;
  uint32_t dst_plane_stride;
};

// The two sides are separate memory of any alignment. False, with nothing written, for another element size.
bool transpose_planes(void* dst, const void* src, const sorvik_transpose_2d_args& args);

// The same for callers that bring a scratch buffer, which this machine does not need: answers 0, or -1 for another
// element size. With a null `scratch` it only answers how large one must be.
int sorvik_transpose_2d(void* dst, const void* src, void* scratch, const sorvik_transpose_2d_args* args);

// Transposes in place a tile whose rows lie 128 bytes apart, and whose rows and columns both fit in that many bytes.
void sorvik_transpose_block(void* tile, unsigned elem_bytes, int rows, int cols);

}  // namespace kivra

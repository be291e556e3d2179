// The one loop nest behind every copy and fill: four loops, each with its own stride on either side.
//
// It recognises what the strides amount to (contiguous rows, a repeated element, rows woven together or taken apart)
// and moves whole vectors where it can.
#pragma once

#include <array>
#include <cstddef>

namespace kivra {

// Strides are in bytes, and may be zero or negative.
struct StridedLoop {
  size_t count = 1;
  ptrdiff_t dst_stride = 0;
  ptrdiff_t src_stride = 0;
};

// Outermost first. Loops that are left out run once.
using StridedLoops = std::array<StridedLoop, 4>;

// Copies elements of 1, 2, 4 or 8 bytes, at any alignment and in no particular order.
void copy_strided(void* dst, const void* src, size_t element_bytes, const StridedLoops& loops);

}  // namespace kivra

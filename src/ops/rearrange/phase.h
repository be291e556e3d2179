// Rearrangements between space, depth, batch and frames are phase copies: for each position inside a block, one copy
// between a stepped window on one side and a slab of depth or batch on the other.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "ops_framework/foundation/tensor_copy.h"

namespace kivra {

// A tensor as four axes; one of lower rank has its missing trailing sizes taken as 1.
inline Region four_axes(const Tensor& tensor) {
  if (tensor.rank() >= Index4::kAxes) return Region(tensor);
  IndexN sizes = IndexN::filled(Index4::kAxes, 1);
  for (size_t k = 0; k < tensor.rank(); ++k) sizes[k] = tensor.dim(k);
  return Region::all_axes(tensor).reshaped(sizes);
}

// A real value as a signed 32-bit integer, truncated toward zero: a NaN reads as -1, and values beyond the range
// saturate.
inline int32_t truncated_int32(float value) {
  if (std::isnan(value)) return -1;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// How many of first, first + step, first + 2 step, ... lie below `size` (step at least 1).
inline ptrdiff_t phase_count(ptrdiff_t size, ptrdiff_t first, ptrdiff_t step) {
  return first >= size ? 0 : (size - first + step - 1) / step;
}

// Every element of one window takes the value of its counterpart in the other; equal encodings move bits.
inline void copy_phase(const Tensor& out, const Region& to, const Tensor& in, const Region& from) {
  copy_values(Reals(out, to), Reals(in, from));
}

}  // namespace kivra

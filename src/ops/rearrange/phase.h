// Rearrangements between space, depth, batch and frames are phase copies: for each position inside a block, one copy
// between a stepped window on one side and a slab of depth or batch on the other.
#pragma once

#include <cstddef>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/tensor_copy.h"

namespace kivra {

// How many of first, first + step, first + 2 step, ... lie below `size` (step at least 1).
inline ptrdiff_t phase_count(ptrdiff_t size, ptrdiff_t first, ptrdiff_t step) {
  return first >= size ? 0 : (size - first + step - 1) / step;
}

// Every element of one window takes the value of its counterpart in the other; equal encodings move bits.
inline void copy_phase(const Tensor& out, const Region& to, const Tensor& in, const Region& from) {
  copy_values(Reals(out, to), Reals(in, from));
}

}  // namespace kivra

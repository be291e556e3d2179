// The walk of the float16 ops that make each output element of the input element at its place.
#pragma once

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"

namespace kivra {

// out = function(in) on vectors of floats, or of the float16 words with Lane uint16_t. The output must have the
// input's sizes.
template <typename Lane = void, typename Function>
GraphStatus map_float16(TensorOf<Float16>& out, const TensorOf<Float16>& in, Function function, OsS slice = {}) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_lanes<Lane>(out, in, function, slice);
}

// Whether two tensors have the same blocks, with their elements at the same places in them: where the DSP can pair
// them block by block instead of walking tiles.
inline bool same_blocks(const Tensor& a, const Tensor& b) {
  return a.pad(kHeight) % 8 == b.pad(kHeight) % 8 && a.pad(kWidth) % 4 == b.pad(kWidth) % 4 &&
         a.pad(kDepth) % 32 == b.pad(kDepth) % 32 && a.block_counts() == b.block_counts();
}

}  // namespace kivra

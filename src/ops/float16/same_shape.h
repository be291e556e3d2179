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

}  // namespace kivra

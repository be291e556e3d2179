// Float16 minimum, maximum and squared difference of two tensors, broadcast by shape: every extent of 1 repeats.
// The mask operand of the DSP's walk is not read.
#include "ops/float16/same_shape.h"
#include "ops/float16/tile_rows.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

template <typename Function>
GraphStatus map_pairs(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                      Function function) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), function);
}

// A NaN operand, a first, gives itself (quiet); of equal values, +0 and -0 included, a.
GraphStatus minimum(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b, const Tensor&) {
  return map_pairs(out, a, b, [](auto x, auto y) {
    return simd::IfThenElse(simd::IsNaN(x), x, simd::IfThenElse(simd::Or(simd::IsNaN(y), y < x), y, x));
  });
}

GraphStatus maximum(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b, const Tensor&) {
  return map_pairs(out, a, b, [](auto x, auto y) {
    return simd::IfThenElse(simd::IsNaN(x), x, simd::IfThenElse(simd::Or(simd::IsNaN(y), y > x), y, x));
  });
}

// (a - b)^2 in float, rounded once.
GraphStatus squared_difference(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                               const Tensor&) {
  return map_pairs(out, a, b, [](auto x, auto y) {
    const auto difference = x - y;
    return difference * difference;
  });
}

// The DSP goes block by block where all three tensors have the same blocks, and otherwise warns and walks tiles; both
// give the same values.
GraphStatus squared_difference_of_blocks(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                                         const Tensor& mask) {
  if (!same_blocks(a, b) || !same_blocks(out, a)) {
    KIVRA_WARNING("fp16_binary_by_tile", 253, "fp16_no_broadcast falling back to tile impl!\n");
  }
  return squared_difference(out, a, b, mask);
}

constexpr uint32_t kFlags = op_flags::kVector;

constexpr OpVariant kVariants[] = {
    FLOAT16_TILE_ROWS(minimum, "Min.fp16"),
    FLOAT16_TILE_ROWS(maximum, "Max.fp16"),
    FLOAT16_TILE_ROWS(squared_difference, "SquaredDifference.fp16"),
    {op<squared_difference_of_blocks>, {"SquaredDifference.fp16_no_bc@{c,C}e*3.fi"}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// Float16 floor division of two tensors of one shape, by the float32 quotient routine.
#include <cmath>

#include "kernels/float16_math.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

GraphStatus floor_divide(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b) {
  if (!same_dims(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), [](auto x, auto y) { return simd::Floor(simd::float32_quotient(x, y)); });
}

constexpr OpVariant kVariants[] = {
    {op<floor_divide>,
     {"ElementwiseFloorDiv.fp16@{f,c}e*3", "ElementwiseFloorDiv.fp16.tcm@{F,C}e*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// The float16 parametric rectifier: x where x is positive, else x times a slope, the product rounded once. The slope
// comes as a tensor broadcast by shape, as one value for each channel, or as one value.
//
// The broadcast form keeps x where x is not negative, so a zero stays as it is; the others multiply every x that is
// not positive, so a zero takes the slope's sign. Either way a NaN stays a NaN, quiet.
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr auto kBelowZero = [](auto x, auto slope) {
  return simd::IfThenElse(x < simd::splat_like(x, 0.0f), x * slope, x);
};
constexpr auto kNotAboveZero = [](auto x, auto slope) {
  return simd::IfThenElse(x <= simd::splat_like(x, 0.0f), x * slope, x);
};

GraphStatus prelu(TensorOf<Float16>& out, const TensorOf<Float16>& x, const TensorOf<Float16>& slope) {
  if (!same_dims(out, x) || !broadcasts_to(slope, x)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(x, slope), kBelowZero);
}

// The slope of channel d is element d of the slope tensor, whatever its shape.
GraphStatus prelu_by_channel(TensorOf<Float16>& out, const TensorOf<Float16>& x, const FlatTensor<Float16>& slope) {
  const uint32_t depth = x.dim(kDepth);
  if (!same_dims(out, x) || slope.element_count() < depth) return GraphStatus::ShapeMismatch;
  if (depth == 0) return GraphStatus::Ok;
  const View<const Float16> slopes(slope.elements().data(), IndexN{1, 1, 1, depth});
  return map_lanes(out, std::tie(x, slopes), kNotAboveZero);
}

GraphStatus prelu_by_scalar(TensorOf<Float16>& out, const TensorOf<Float16>& x, const FlatTensor<Float16>& slope) {
  if (!same_dims(out, x) || slope.element_count() == 0) return GraphStatus::ShapeMismatch;
  const View<const Float16> single(slope.elements().data(), IndexN{1, 1, 1, 1});
  return map_lanes(out, std::tie(x, single), kNotAboveZero);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<prelu>, {"PRelu@ce*3", "PRelu.tcm@Ce*3", "PRelu.opt.tcm@Ce*3"}, kVector},
    {op<prelu_by_channel>, {"PRelu_depth_fp16@ce*2.fe", "PRelu_depth_fp16.tcm@Ce*2.Fe"}, kVector},
    {op<prelu_by_scalar>, {"prelu_crouton_scalar.fp16@{c,C}e*2.fe", "prelu_crouton_scalar.fp16.tcm@Ce*2.fe"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

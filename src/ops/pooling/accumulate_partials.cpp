// The last step of a global average whose sums other ops have formed in parts.
#include <bit>
#include <limits>

#include "kernels/fixed_point.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Unlike a cast, this rounds a half away from zero.
float nearest_float(int32_t value) {
  const uint64_t magnitude = std::abs(int64_t{value});
  const int dropped = std::max<int>(std::bit_width(magnitude) - std::numeric_limits<float>::digits, 0);
  const auto rounded = static_cast<float>(rounding_shift_right(magnitude, dropped) << dropped);
  return value < 0 ? -rounded : rounded;
}

// Rounds a half up, after rounding to the sixteenths that a float has beside 2^19.
template <typename Code>
Code nearest_code(float steps, int32_t zero) {
  constexpr float kBase = 0x1p19f;
  const float raised = steps + (kBase + 0.5f + static_cast<float>(zero));
  return truncate_to<Code>(raised - kBase);
}

// `partials` is batches x parts x 1 x depth. The product of `zero` and `count` is what a sum of zeros would be.
template <typename Code>
GraphStatus avgpool_reduce(CroutonTensor<Code>& out, const FlatTensor<int32_t>& partials, const Tensor& multiplier,
                           const Tensor& zero, const Tensor& count) {
  const Index4 sizes = sizes_of(partials);
  if (sizes.width == 0 || !has_dims(out, {sizes.batch, 1, 1, sizes.depth})) return GraphStatus::ShapeMismatch;
  const float factor = scalar<float>(multiplier);
  const auto sum_of_zeros = truncate_to<int32_t>(scalar<float>(zero) * scalar<float>(count));
  const auto average = [&](Line<Code> result, Line<const int32_t> parts) {
    int32_t sum = wrapping_sub(0, sum_of_zeros);
    for (size_t part = 0; part < parts.size(); ++part) sum = wrapping_add(sum, parts[part]);
    result[0] = nearest_code<Code>(nearest_float(sum) * factor, out.interface_offset());
  };
  // Only the first column of the partials holds sums.
  return map_lines(out, View<const int32_t>(Region(partials).slab(kWidth, 0, 1)), kHeight, average);
}

constexpr OpVariant kVariants[] = {
    {op<avgpool_reduce<uint8_t>>,
     {"AvgPool.AccumPartials@cB.fi.nf.ni*2", "AvgPool.AccumPartials.tcm@CB.{f,F}i.nf.ni*2"},
     op_flags::kVector},
    {op<avgpool_reduce<uint16_t>>,
     {"AvgPool.AccumPartials@cH.fi.nf.ni*2", "AvgPool.AccumPartials.tcm@CH.{f,F}i.nf.ni*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

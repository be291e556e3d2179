// The inclusive cumulative sum of a flat float16 tensor along one axis: CumSum.fp16.
//
// Along the height, width and depth each prefix is rounded to float16 before the next element is added (a float
// addition, narrowed once), so 2048 + 0.75 stays 2048 at every step. Along the batch the sum runs in double and is
// rounded once per element, through float. The first element of each line is copied as it is. Axes -4 to -1 count
// from the end; any other value is refused.

#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

void rounded_prefixes(Line<Float16> out, Line<const Float16> in) {
  if (in.size() == 0) return;
  out[0] = in[0];
  for (size_t i = 1; i < in.size(); ++i) out[i] = Float16(float{out[i - 1]} + float{in[i]});
}

void exact_prefixes(Line<Float16> out, Line<const Float16> in) {
  double sum = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    sum = i == 0 ? double{float{in[i]}} : sum + double{float{in[i]}};
    out[i] = i == 0 ? in[0] : Float16(static_cast<float>(sum));
  }
}

GraphStatus cumulative_sum(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& axis_tensor, OsS slice) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const std::optional<size_t> resolved = axis ? resolve_axis(*axis, Index4::kAxes) : std::nullopt;
  if (!resolved) return GraphStatus::BadParameter;
  if (in.rank() != Index4::kAxes || !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  if (*resolved == kHeight || *resolved == kWidth) {
    KIVRA_INFO("fp16_cumsum", *resolved == kHeight ? 82 : 135, "input shape is %zu %zu %zu %zu\n\n",
               size_t{in.dim(kBatch)}, size_t{in.dim(kHeight)}, size_t{in.dim(kWidth)}, size_t{in.dim(kDepth)});
  }
  if (*resolved == kBatch) return map_lines(out, in, kBatch, exact_prefixes, slice);
  return map_lines(out, in, *resolved, rounded_prefixes, slice);
}

constexpr OpVariant kVariants[] = {
    {op<cumulative_sum>, {"CumSum.fp16@fe*2.fi", "CumSum.fp16.tcm@Fe*2.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

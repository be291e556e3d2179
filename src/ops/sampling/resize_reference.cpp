// Whole-tensor bilinear and trilinear resizes with the sampling flags, in float from the sizes.
#include <cmath>

#include "ops/sampling/resize_records.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/resampler.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The two taps of each output along one axis, by the scale that the flags give.
ResampleAxis flagged_axis(uint32_t outputs, uint32_t inputs, bool corners, bool centres) {
  float scale = static_cast<float>(inputs) / static_cast<float>(outputs);
  // Aligned corners land the last output on the last input: 4 inputs to 7 outputs give 3 / 6 =
  // 0.5, so output 6 reads position 3. A single output would divide by zero, so it keeps the plain
  // ratio, and its position is 0 either way.
  if (corners && outputs > 1) scale = static_cast<float>(inputs - 1) / static_cast<float>(outputs - 1);
  return ResampleAxis::linear(outputs, inputs, [&](size_t o) {
    const float at = static_cast<float>(o);
    // Half-pixel positions can fall before the first input: from 4 to 8, output 0 lies at 0.5 *
    // 0.5 - 0.5 = -0.25.
    return centres ? (at + 0.5f) * scale - 0.5f : at * scale;
  });
}

FlaggedAxes plan_flagged_axes(Tensor& out, const Tensor& in) {
  if (!has_pixels(in) || writes_nothing(out)) return {};
  const uint32_t batches = in.dim(kBatch), out_batches = out.dim(kBatch);
  return FlaggedAxes::of([&](bool corners, bool centres) {
    // Batches are interpolated like rows and columns when their counts differ. Equal counts would
    // give a scale of 1 and position b for batch b under either flag, so the identity loses
    // nothing.
    return ResizeAxes{
        batches == out_batches ? ResampleAxis::identity(batches) : flagged_axis(out_batches, batches, corners, centres),
        flagged_axis(out.dim(kHeight), in.dim(kHeight), corners, centres),
        flagged_axis(out.dim(kWidth), in.dim(kWidth), corners, centres)};
  });
}

GraphStatus resize_bilinear_impl(const FlaggedAxes& ways, Tensor& out, const Tensor& in, const Tensor& align_corners,
                                 const Tensor& half_pixel) {
  const bool corners = scalar<int32_t>(align_corners) != 0, centres = scalar<int32_t>(half_pixel) != 0;
  if (corners && centres) {
    return KIVRA_FAIL(GraphStatus::Failed, "resize_bilinear", 104,
                      "Only one of align corners or half pixel centers may be true simultaneously\n");
  }
  // This comes after the flag check, so conflicting flags fail even for an empty output, and
  // before the lookup, since the plan is then empty.
  if (writes_nothing(out)) return GraphStatus::Ok;
  const ResizeAxes* axes = ways.find(corners, centres);
  if (!has_pixels(in) || !axes) return GraphStatus::ShapeMismatch;
  return resample(out, in, axes->batch, axes->rows, axes->columns);
}

constexpr OpVariant kVariants[] = {
    {compiled_op<resize_bilinear_impl, plan_flagged_axes>, {"ResizeBilinear@t*4", "ResizeTrilinear@t*4"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

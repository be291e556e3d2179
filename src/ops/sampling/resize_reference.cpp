// Whole-tensor bilinear and trilinear resizes with the sampling flags, in float from the sizes.
#include <array>
#include <cmath>
#include <optional>
#include <utility>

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
  if (corners && outputs > 1) scale = static_cast<float>(inputs - 1) / static_cast<float>(outputs - 1);
  return ResampleAxis::linear(outputs, inputs, [&](size_t o) {
    const float at = static_cast<float>(o);
    return centres ? (at + 0.5f) * scale - 0.5f : at * scale;
  });
}

// The taps of the three axes for each way of sampling: plain, by aligned corners or by half-pixel centres. The flags
// are read only as the op runs, so the plan holds all three.
struct FlaggedAxes {
  ResampleAxis batch, rows, columns;
};

struct FlaggedTables {
  std::array<std::optional<FlaggedAxes>, 3> ways;
};

size_t way_of(bool corners, bool centres) { return corners ? 1 : centres ? 2 : 0; }

FlaggedTables plan_flagged_tables(Tensor& out, const Tensor& in) {
  FlaggedTables tables;
  if (!has_pixels(in)) return tables;
  const uint32_t batches = in.dim(kBatch), out_batches = out.dim(kBatch);
  for (const auto& [corners, centres] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    tables.ways[way_of(corners, centres)].emplace(FlaggedAxes{
        batches == out_batches ? ResampleAxis::identity(batches) : flagged_axis(out_batches, batches, corners, centres),
        flagged_axis(out.dim(kHeight), in.dim(kHeight), corners, centres),
        flagged_axis(out.dim(kWidth), in.dim(kWidth), corners, centres)});
  }
  return tables;
}

GraphStatus resize_bilinear_impl(const FlaggedTables& tables, Tensor& out, const Tensor& in,
                                 const Tensor& align_corners, const Tensor& half_pixel) {
  const bool corners = scalar<int32_t>(align_corners) != 0, centres = scalar<int32_t>(half_pixel) != 0;
  if (corners && centres) {
    return KIVRA_FAIL(GraphStatus::Failed, "resize_bilinear", 104,
                      "Only one of align corners or half pixel centers may be true simultaneously\n");
  }
  if (out.dim(kBatch) == 0) return GraphStatus::Ok;
  const std::optional<FlaggedAxes>& axes = tables.ways[way_of(corners, centres)];
  if (!has_pixels(in) || !axes) return GraphStatus::ShapeMismatch;
  return resample(out, in, axes->batch, axes->rows, axes->columns);
}

constexpr OpVariant kVariants[] = {
    {compiled_op<resize_bilinear_impl, plan_flagged_tables>, {"ResizeBilinear@t*4", "ResizeTrilinear@t*4"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// Float16 selection: out = cond ? x : y, where any nonzero byte of the condition is true.
//
// The general form takes a condition tensor and x and y either of its sizes or single values. The constant-mask
// form takes a mask that an op of its own has rearranged, once, into the lane order of a row of float16 blocks, and
// a single value for y; the mask is the same for every row and batch.
#include <cstdint>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr auto kSelect = [](auto condition, auto x, auto y) {
  return simd::IfThenElse(condition == simd::splat_like(condition, 0), y, x);
};

bool is_single(const Tensor& tensor) { return has_dims(tensor, {1, 1, 1, 1}); }

GraphStatus select(TensorOf<Float16>& out, const TensorOf<uint8_t>& condition, const TensorOf<Float16>& x,
                   const TensorOf<Float16>& y) {
  const auto fits = [&](const Tensor& operand) { return is_single(operand) || same_dims(operand, condition); };
  if (!fits(x) || !fits(y)) {
    KIVRA_ERROR("elementwise_select_16", 121,
                "All input dims must match condition or be scalar. Found cond:[%u,%u,%u,%u], x:[%u,%u,%u,%u], "
                "y:[%u,%u,%u,%u]\n",
                condition.dim(kBatch), condition.dim(kHeight), condition.dim(kWidth), condition.dim(kDepth),
                x.dim(kBatch), x.dim(kHeight), x.dim(kWidth), x.dim(kDepth), y.dim(kBatch), y.dim(kHeight),
                y.dim(kWidth), y.dim(kDepth));
    return GraphStatus::ShapeMismatch;
  }
  if (!same_dims(out, condition)) return GraphStatus::ShapeMismatch;
  return map_lanes<uint16_t>(out, std::tie(condition, x, y), kSelect);
}

// ---- The prepared mask

// Chunks of 128 bytes, one for each group of 4 columns and block of 32 channels, groups outer: byte 2j + k of a
// chunk is channel j of column k of the group for k 0 and 1, and byte 64 + 2j + k - 2 the same for k 2 and 3. Bytes
// beyond the mask's width and depth are 0.
struct PreparedMask {
  uint32_t width, depth;

  size_t depth_blocks() const { return (depth + 31) / 32; }
  size_t bytes() const { return (width + 3) / 4 * depth_blocks() * 128; }
  size_t offset(uint32_t w, uint32_t d) const {
    return ((w / 4) * depth_blocks() + d / 32) * 128 + (w % 4) / 2 * 64 + (d % 32) * 2 + w % 2;
  }
};

// The mask's rows are read from its start, column by column: its batch and height do not count.
GraphStatus prepare_mask(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& mask) {
  const PreparedMask prepared{mask.dim(kWidth), mask.dim(kDepth)};
  if (mask.element_count() == 0) return GraphStatus::Ok;
  if (out.element_count() < prepared.bytes()) return GraphStatus::ShapeMismatch;
  const std::span<uint8_t> chunks = out.elements().first(prepared.bytes());
  std::ranges::fill(chunks, 0);
  const std::span<const uint8_t> bytes = mask.elements();
  for (uint32_t w = 0; w < prepared.width; ++w) {
    for (uint32_t d = 0; d < prepared.depth; ++d) chunks[prepared.offset(w, d)] = bytes[size_t{w} * prepared.depth + d];
  }
  return GraphStatus::Ok;
}

// The mask at each column and channel of x, unpacked at every execution, since another op may write it.
struct MaskPlan {
  WorkArea<uint8_t> unpacked;
};

MaskPlan plan_mask(Tensor&, const Tensor&, const Tensor& x, const Tensor&) {
  return {WorkArea<uint8_t>(size_t{x.dim(kWidth)} * x.dim(kDepth))};
}

GraphStatus select_by_mask(const MaskPlan& plan, TensorOf<Float16>& out, const FlatTensor<uint8_t>& mask,
                           const TensorOf<Float16>& x, const TensorOf<Float16>& other) {
  const PreparedMask prepared{x.dim(kWidth), x.dim(kDepth)};
  if (!same_dims(out, x) || mask.element_count() < prepared.bytes() || other.element_count() == 0) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<uint8_t> unpacked = plan.unpacked.part(OsS{});
  const std::span<const uint8_t> chunks = mask.elements();
  for (uint32_t w = 0; w < prepared.width; ++w) {
    for (uint32_t d = 0; d < prepared.depth; ++d)
      unpacked[size_t{w} * prepared.depth + d] = chunks[prepared.offset(w, d)];
  }
  const View<const uint8_t> condition(unpacked.data(), IndexN{1, 1, prepared.width, prepared.depth});
  const View<const Float16> single(Region(other).window({0, 0, 0, 0}, {1, 1, 1, 1}));
  return map_lanes<uint16_t>(out, std::tie(condition, x, single), kSelect);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<select>, {"ElementwiseSelect.fp16{,.tcm}@{c,C}e.{c,C}B.{c,C}e*2"}, kVector},
    {op<prepare_mask>, {"ElementwiseSelect.fp16.constmask_constscalar.mask_prep@fB*2"}, kVector},
    {compiled_op<select_by_mask, plan_mask>,
     {"ElementwiseSelect.fp16.constmask_constscalar{,.tcm}@{c,C}e.{f,F}B.{c,C}e.{f,F}e"},
     kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

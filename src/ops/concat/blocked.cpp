// Concatenation of blocked tensors, and the reference form. The kernels move stored codes, so parts in another
// encoding than the output's take the reference, which requantizes them.

#include <algorithm>
#include <bit>

#include "kernels/concat.h"
#include "ops/concat/concatenation.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// Two equal parts that share one block of channels evenly.
bool is_shallow_pair(const Tensor& out, size_t axis, Inputs parts) {
  const uint32_t depth = out.dim(kDepth);
  return axis == kDepth && parts.size() == 2 && parts[0].dim(kDepth) == parts[1].dim(kDepth) &&
         depth <= kCroutonDepth && std::has_single_bit(depth) && starts_at_block(out) &&
         std::ranges::all_of(parts, starts_at_block);
}

void join_pair(Tensor& out, Inputs parts) {
  const auto kernel = out.element_bytes() == 1 ? concat_depth_crouton_n2_b : concat_depth_crouton_n2_h;
  const BlockGrid to(out), first(parts[0]), second(parts[1]);
  for (Coord b = 0; b < to.sizes().batch; ++b) kernel(to.batch(b), first.batch(b), second.batch(b));
}

// The kernels move whole rows of blocks, padding and all. What they cannot take is copied element for element.
void place_part(Tensor& out, size_t axis, const Tensor& part, uint32_t offset) {
  const BlockGrid to(out), from(part);
  const bool is_8_bit = out.element_bytes() == 1;
  if (axis == kDepth && to.is_aligned() && from.is_aligned()) {
    const auto kernel = is_8_bit ? concat_depth_crouton_b : concat_depth_crouton_h;
    for (Coord b = 0; b < to.sizes().batch; ++b) kernel(to.batch(b), from.batch(b), offset);
  } else if (axis == kHeight && is_8_bit && to.is_aligned() && from.offset().depth == 0) {
    const BlockOffset start{static_cast<uint32_t>(from.offset().height), static_cast<uint32_t>(from.offset().width)};
    for (Coord b = 0; b < to.sizes().batch; ++b) concat_height_crouton_b(to.batch(b), from.batch(b), offset, start);
  } else {
    copy(Region(out).slab(axis, offset, part.dim(axis)), part);
  }
}

GraphStatus concat_croutons(Tensor& out, const Tensor& axis_operand, Inputs parts) {
  const auto axis = checked_axis(out, axis_operand, parts);
  if (!axis) return GraphStatus::ShapeMismatch;
  if (*axis == kBatch || !parts_share_encoding(out, parts)) {
    concat_va_reference(out, *axis, parts);
  } else if (out.element_count() != 0 && is_shallow_pair(out, *axis, parts)) {
    join_pair(out, parts);
  } else {
    for_each_part(*axis, parts, [&](const Tensor& part, uint32_t offset) { place_part(out, *axis, part, offset); });
  }
  return GraphStatus::Ok;
}

// Always along the height.
GraphStatus concat_crouton_single_h(Tensor& out, const Tensor& /*axis*/, Inputs parts) {
  if (!parts_fit(out, kHeight, parts)) return GraphStatus::ShapeMismatch;
  join_values(out, kHeight, parts);
  return GraphStatus::Ok;
}

// The generic form gives its output the joined sizes first, within the storage that the graph gave it.
template <bool kIsGeneric>
GraphStatus concat_values(Tensor& out, const Tensor& axis_operand, Inputs parts) {
  if (kIsGeneric && !take_joined_sizes(out, axis_operand, parts)) return GraphStatus::ShapeMismatch;
  const auto axis = checked_axis(out, axis_operand, parts);
  if (!axis || out.rank() > Index4::kAxes) return GraphStatus::ShapeMismatch;
  concat_va_reference(out, *axis, parts, kIsGeneric);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {variadic_op<concat_croutons>, {"Concat@{c,C}{B,b,H,e,g}.t.$1$2*2"}, op_flags::kVector},
    {variadic_op<concat_crouton_single_h>, {"Concat_1h@{cB,CB,cH,CH,ce,Ce,ci,Ci,w1H,W1H}.t.$1*2"}, op_flags::kVector},
    {variadic_op<concat_values<false>>, {"Concat@{ci,Ci,fl,Fl,w1H,W1H}.t.$1*2"}, op_flags::kVector},
    {variadic_op<concat_values<true>>, {"Concat@t*4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

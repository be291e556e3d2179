// Concatenation and stacking of tensors that lie in one buffer. Stored elements move unchanged where a part's encoding
// is the output's; parts in another are requantized into it.

#include <algorithm>

#include "kernels/concat.h"
#include "kernels/memory_moves.h"
#include "ops/concat/concatenation.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/dma.h"
#include "platform/log.h"

namespace kivra {
namespace {

// A few single channels would make rows of one element each.
bool interleaves(const Tensor& out, size_t axis, Inputs parts) {
  return axis == out.rank() - 1 && parts.size() <= kMaxInterleavedInputs &&
         std::ranges::all_of(parts, [&](const Tensor& part) { return part.dim(axis) == 1; });
}

void interleave(Tensor& out, Inputs parts) {
  std::array<const void*, kMaxInterleavedInputs> channels;
  for (size_t i = 0; i < parts.size(); ++i) channels[i] = parts[i].raw_data();
  concat_depth_interleave(parts.size(), out.element_bytes(), parts[0].element_count(), out.raw_data(), channels.data());
}

// Along any axis, a part is a band of columns in a matrix whose rows count the axes before it.
void move_bands(Tensor& out, size_t axis, Inputs parts) {
  // Short rows cost the DMA engine more than they cost the processor.
  constexpr size_t kShortRowBytes = 256;
  const size_t rows = size_of_axes(out, 0, axis);
  const size_t step_bytes = size_of_axes(out, axis + 1, out.rank()) * out.element_bytes();
  const size_t out_row_bytes = out.dim(axis) * step_bytes;
  OverlappedDMA dma;
  for_each_part(axis, parts, [&](const Tensor& part, uint32_t offset) {
    std::byte* to = static_cast<std::byte*>(out.raw_data()) + offset * step_bytes;
    const size_t width = part.dim(axis) * step_bytes;
    if (width <= kShortRowBytes) {
      vmemcpy_2d_short_general(width, rows, to, out_row_bytes, part.raw_data(), width);
    } else {
      dma.issue_memcpy2d(to, part.raw_data(), width, rows, out_row_bytes, width);
    }
  });
}

GraphStatus concat_flat(Tensor& out, const Tensor& axis_operand, Inputs parts) {
  const auto axis = checked_axis(out, axis_operand, parts);
  if (!axis) return GraphStatus::ShapeMismatch;
  if (!parts_share_encoding(out, parts)) {
    join_values(out, *axis, parts);
  } else if (interleaves(out, *axis, parts)) {
    interleave(out, parts);
  } else {
    move_bands(out, *axis, parts);
  }
  return GraphStatus::Ok;
}

// The host joins packed weights only where that amounts to appending their storage.
GraphStatus concat_packed_weights(Tensor& out, const Tensor& axis_operand, Inputs parts) {
  size_t total_bytes = 0;
  for (const Tensor& part : parts) total_bytes += part.total_storage_bytes();
  if (!checked_axis(out, axis_operand, parts) || total_bytes > out.total_storage_bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  OverlappedDMA dma;
  auto* next = static_cast<std::byte*>(out.raw_data());
  for (const Tensor& part : parts) {
    if (part.total_storage_bytes() != 0) dma.issue_memcpy(next, part.raw_data(), part.total_storage_bytes());
    next += part.total_storage_bytes();
  }
  return GraphStatus::Ok;
}

// Part i becomes index i of the first of the output's five axes. `move` gets its place there, and the part.
template <typename Move>
GraphStatus stack(Tensor& out, Inputs parts, Move move) {
  if (out.rank() != 5 || out.dim(0) != parts.size()) return GraphStatus::ShapeMismatch;
  const Index4 sizes(out.dim(1), out.dim(2), out.dim(3), out.dim(4));
  if (!std::ranges::all_of(parts, [&](const Tensor& part) { return has_dims(part, sizes); })) {
    return GraphStatus::ShapeMismatch;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    move(Reals(out, Region(out).slab(kBatch, i * sizes.batch, sizes.batch)), parts[i]);
  }
  return GraphStatus::Ok;
}

GraphStatus concat_batch_va_impl(Tensor& out, const Tensor& /*axis*/, Inputs parts) {
  return stack(out, parts, copy_values);
}

// The reference gives its output the stacked sizes first, within the storage that the graph gave it.
GraphStatus concat_batch_va_impl_reference(Tensor& out, const Tensor& /*axis*/, Inputs parts) {
  const Index4 part = sizes_of(parts[0]);
  const uint32_t sizes[] = {static_cast<uint32_t>(parts.size()), static_cast<uint32_t>(part.batch),
                            static_cast<uint32_t>(part.height), static_cast<uint32_t>(part.width),
                            static_cast<uint32_t>(part.depth)};
  if (out.rank() != 5 || parts[0].rank() > Index4::kAxes || !out.set_dims(sizes)) return GraphStatus::ShapeMismatch;
  KIVRA_WARNING(kConcatSource, 895,
                "concat_batch using reference.... out: (%u, %u, %u, %u, %u) int concat_batch_va_impl_reference(OutType "
                "&, const Tensor &, const InType &, const Vector<const InType *> &) [OutType = Tensor, InType = "
                "Tensor] \n",
                out.dim(0), out.dim(1), out.dim(2), out.dim(3), out.dim(4));
  return stack(out, parts, copy_values);
}

constexpr OpVariant kVariants[] = {
    {variadic_op<concat_flat>,
     {"Concat@{f,F}{f,i,s,e,g,B,b,H,h}.t.$1$2*2", "Concat@{f5,F5}{B,H,f,e,g}.t.$1$2*2"},
     op_flags::kVector},
    {variadic_op<concat_packed_weights>, {"Concat@Xpe.t.Xpe*2"}, op_flags::kVector},
    {variadic_op<concat_batch_va_impl>,
     {"ConcatDim@f5{B,H,e,g}.t.f$1*2", "ConcatDim@F5{B,H,e,g}.t.F$1*2"},
     op_flags::kVector},
    {variadic_op<concat_batch_va_impl_reference>, {"ConcatDim@t*4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// Edge padding: every new element takes the value of the nearest element of the input, corners the corner's.
//
// The flat and blocked forms move stored bits; the reference forms move values, so that a quantized output may have a
// scale and offset of its own. The blocked forms honour batch and depth pads as well.

#include "ops/pad/margins.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "edgepad";

// The lines of the log, which differ only in their line numbers from form to form.
struct FormLines {
  int warning, extra_warning, name, in_dims, out_dims, pointers, pads;
  const char* warning_text;
  const char* extra_text;
  const char* name_text;
};

constexpr FormLines kFlatLines{
    127, 0, 128, 129, 130, 131, 142, "using pad edge flat", nullptr, "pad_edge_mode_flat_format_impl"};
constexpr FormLines kReferenceLines{20,
                                    21,
                                    22,
                                    23,
                                    24,
                                    25,
                                    36,
                                    "using pad edge reference code",
                                    "using pad_edge_mode_impl_4_loops",
                                    "pad_edge_mode_impl"};
constexpr FormLines kBlocked8Lines{
    226, 0, 227, 228, 229, 230, 241, "using pad edge crouton", nullptr, "pad_edge_mode_crouton_impl_no_bd_8b"};
constexpr FormLines kBlocked16Lines{
    686, 0, 687, 688, 689, 690, 701, "using pad edge crouton 16", nullptr, "pad_edge_mode_crouton_impl_no_bd_16b"};

struct EdgePads {
  Index4 before, after;
};

// A count is read at (0, 0, axis, side) as a real value and truncated; one below zero counts as none.
std::optional<EdgePads> read_pads(const Tensor& pads) {
  if (!Region(pads).contains({}, {1, 1, Index4::kAxes, 2})) return std::nullopt;
  const size_t row = pads.dim(kDepth);
  EdgePads read;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    const auto count = [&](size_t side) { return static_cast<ptrdiff_t>(scalar<uint32_t>(pads, axis * row + side)); };
    read.before[axis] = count(0);
    read.after[axis] = count(1);
  }
  return read;
}

template <bool kMoveValues>
GraphStatus pad_edge(const FormLines& lines, Tensor& out, const Tensor& in, const Tensor& pads) {
  KIVRA_WARNING(kSource, lines.warning, "%s\n", lines.warning_text);
  if (lines.extra_text) KIVRA_WARNING(kSource, lines.extra_warning, "%s\n", lines.extra_text);
  KIVRA_DEBUG(kSource, lines.name, "Pad: %s\n", lines.name_text);
  KIVRA_DEBUG(kSource, lines.in_dims, "pad execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG(kSource, lines.out_dims, "pad execute... out dims=%s\n", dims_text(out).c_str());
  KIVRA_DEBUG(kSource, lines.pointers, "in=%p out=%p paddings=%p\n", static_cast<const void*>(&in),
              static_cast<const void*>(&out), static_cast<const void*>(&pads));
  const std::optional<EdgePads> read = read_pads(pads);
  if (!read) return GraphStatus::BadParameter;
  const auto [before, after] = *read;
  KIVRA_DEBUG(kSource, lines.pads, "paddings: (%zdx%zd), (%zdx%zd), (%zdx%zd), (%zdx%zd)\n", before.batch, after.batch,
              before.height, after.height, before.width, after.width, before.depth, after.depth);

  const Index4 sizes = sizes_of(in);
  if (sizes_of(out) != before + sizes + after) return GraphStatus::ShapeMismatch;
  if (sizes_of(out).empty()) return GraphStatus::Ok;
  // A padded axis needs an element to repeat.
  if (sizes.empty()) return GraphStatus::ShapeMismatch;

  std::array<AxisRuns, Index4::kAxes> runs;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) runs[axis] = edge_runs(sizes[axis], before[axis], after[axis]);
  copy_margin_boxes<kMoveValues>(out, in, runs);
  return GraphStatus::Ok;
}

GraphStatus pad_edge_flat(Tensor& out, const Tensor& in, const Tensor& pads) {
  return pad_edge<false>(kFlatLines, out, in, pads);
}
GraphStatus pad_edge_reference(Tensor& out, const Tensor& in, const Tensor& pads) {
  return pad_edge<true>(kReferenceLines, out, in, pads);
}
GraphStatus pad_edge_blocked8(Tensor& out, const Tensor& in, const Tensor& pads) {
  return pad_edge<false>(kBlocked8Lines, out, in, pads);
}
GraphStatus pad_edge_blocked16(Tensor& out, const Tensor& in, const Tensor& pads) {
  return pad_edge<false>(kBlocked16Lines, out, in, pads);
}

constexpr OpVariant kVariants[] = {
    {op<pad_edge_flat>, {"Pad_edge{,.opt}@f{B,b,H,h,s}*2.t", "Pad_edge@f{e,g}*2.t"}, op_flags::kVector},
    {op<pad_edge_reference>, {"Pad_edge@c{B,H,s,e,g}*2.t", "Pad_edge.opt@f{e,g}*2.t"}, op_flags::kVector},
    {op<pad_edge_blocked8>, {"Pad_edge.opt@{c,C}B*2.t"}, op_flags::kVector},
    {op<pad_edge_blocked16>, {"Pad_edge.opt@{c,C}{H,e,g}*2.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

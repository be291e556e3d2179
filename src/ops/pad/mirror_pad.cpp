// Mirror padding: the new elements mirror those next to the edge. Symmetric padding repeats the edge element itself
// (b a | a b c d | d c); reflection leaves it out (c b | a b c d | c b).
//
// The reference forms move values into the output's quantization; the others move stored bits. The blocked forms pad
// height and width only and refuse batch or depth pads.

#include "ops/pad/margins.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

struct MirrorPads {
  Index4 before, after;
  ptrdiff_t skip_edge = 0;  // 1 to reflect, 0 to repeat the edge
};

// The counts are signed words: axis a has its count before at a * S and after at a * S + 1, S being the last
// dimension of the tensor. A negative count is none. Any mode but 0 reflects.
std::optional<MirrorPads> read_pads(const Tensor& pads, const Tensor& mode) {
  const size_t row = pads.dim(pads.rank() == 0 ? 0 : pads.rank() - 1);
  const auto words = try_parameter_span<int32_t>(pads, 3 * row + 2);
  if (!words || row < 2) return std::nullopt;
  MirrorPads read;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    read.before[axis] = std::max((*words)[axis * row], 0);
    read.after[axis] = std::max((*words)[axis * row + 1], 0);
  }
  const float convention = scalar<float>(mode);
  read.skip_edge = !(convention > -1 && convention < 1);
  return read;
}

// Whether the pads of `axes` stay within what the input can mirror.
bool within_limits(const MirrorPads& pads, const Index4& sizes, std::initializer_list<size_t> axes) {
  for (const size_t axis : axes) {
    const ptrdiff_t limit = std::max<ptrdiff_t>(sizes[axis] - pads.skip_edge, 0);
    if (pads.before[axis] > limit || pads.after[axis] > limit) return false;
  }
  return true;
}

constexpr std::initializer_list<size_t> kAllAxes = {kBatch, kHeight, kWidth, kDepth};

template <bool kMoveValues>
GraphStatus mirror(Tensor& out, const Tensor& in, const MirrorPads& pads) {
  const Index4 sizes = sizes_of(in);
  if (sizes_of(out) != pads.before + sizes + pads.after) return GraphStatus::ShapeMismatch;
  if (sizes_of(out).empty()) return GraphStatus::Ok;
  std::array<AxisRuns, Index4::kAxes> runs;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    runs[axis] = mirror_runs(sizes[axis], pads.before[axis], pads.after[axis], pads.skip_edge);
  }
  copy_margin_boxes<kMoveValues>(out, in, runs);
  return GraphStatus::Ok;
}

template <bool kMoveValues>
GraphStatus mirror_pad(Tensor& out, const Tensor& in, const Tensor& pad_counts, const Tensor& mode) {
  const std::optional<MirrorPads> pads = read_pads(pad_counts, mode);
  if (!pads) return GraphStatus::BadParameter;
  if (!within_limits(*pads, sizes_of(in), kAllAxes)) return GraphStatus::ShapeMismatch;
  return mirror<kMoveValues>(out, in, *pads);
}

bool pads_batch_or_depth(const MirrorPads& pads) {
  return pads.before.batch || pads.after.batch || pads.before.depth || pads.after.depth;
}

GraphStatus mirror_pad_blocks8(Tensor& out, const Tensor& in, const Tensor& pad_counts, const Tensor& mode) {
  const std::optional<MirrorPads> pads = read_pads(pad_counts, mode);
  if (!pads) return GraphStatus::BadParameter;
  if (!within_limits(*pads, sizes_of(in), {kHeight, kWidth})) return GraphStatus::ShapeMismatch;
  if (pads_batch_or_depth(*pads)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "mirrorpad", 310,
                      "mirrorpad_crt_impl batch/depth padding not supported\n");
  }
  return mirror<false>(out, in, *pads);
}

GraphStatus mirror_pad_blocks16(Tensor& out, const Tensor& in, const Tensor& pad_counts, const Tensor& mode) {
  const std::optional<MirrorPads> pads = read_pads(pad_counts, mode);
  if (!pads) return GraphStatus::BadParameter;
  if (!within_limits(*pads, sizes_of(in), kAllAxes)) return GraphStatus::ShapeMismatch;
  if (pads_batch_or_depth(*pads)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "mirror_pad_16", 304,
                      "mirror_pad_sorvik_16b batch/depth padding not supported\n");
  }
  return mirror<false>(out, in, *pads);
}

constexpr OpVariant kVariants[] = {
    {op<mirror_pad<true>>, {"MirrorPad{_ref,.ref}@{t,ff,fB,FB,fH,FH}*2.fi.t"}, op_flags::kVector},
    {op<mirror_pad<false>>,
     {"MirrorPad_free@ff*2.fi.t", "MirrorPad_free@{f,F}{e,g,B,H}*2.fi.t", "MirrorPad.opt@{f,F}{B,H}*2.fi.t"},
     op_flags::kVector},
    {op<mirror_pad_blocks8>, {"MirrorPad.opt@{c,C}B*2.fi.t"}, op_flags::kVector},
    {op<mirror_pad_blocks16>, {"MirrorPad.opt@{c,C}H*2.fi.t"}, op_flags::kVector},
    {op<mirror_pad_blocks16>, {"MirrorPad.fp16@ce*2.fi.t", "MirrorPad.fp16.tcm@Ce*2.fi.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

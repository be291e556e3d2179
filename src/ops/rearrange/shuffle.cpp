// Group shuffles: an axis of A entries splits into G groups of n = A / G, and output entry k G + g takes input entry
// g n + k. Each group is one copy into every G-th entry of the output. The even-odd shuffles are the same on the depth
// with groups of two entries (deal) or two groups (shuffle).

#include <optional>
#include <vector>

#include "kernels/channel_permute.h"

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "chanshuffle";

// The flag words of the shuffle rows, by their number of operands.
constexpr uint32_t kFourOperands = 0x62, kThreeOperands = 0x52, kTwoOperands = 0x42;

// The value of element (0, 0, 0, 0), truncated toward zero.
std::optional<int32_t> first_value(const Tensor& tensor) {
  const Reals values(tensor);
  if (Index4(values.sizes()).empty()) return std::nullopt;
  return truncated_int32(values.read(Index4(0, 0, 0, 0)));
}

GraphStatus shuffle_groups(Tensor& out, const Tensor& in, int64_t groups, size_t axis) {
  const Region from = four_axes(in), to = four_axes(out);
  if (from.sizes() != to.sizes()) return GraphStatus::ShapeMismatch;
  const int64_t size = from.sizes()[axis];
  if (groups < 1 || size % groups != 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 89, "Input axis %d isn't divisible by number of groups %d.\n",
                      int(size), int(groups));
  }
  if (Index4(from.sizes()).empty()) return GraphStatus::Ok;
  const ptrdiff_t entries = ptrdiff_t(size / groups);
  const IndexN sizes = from.sizes().with(axis, entries);
  const IndexN steps = IndexN::filled(Index4::kAxes, 1).with(axis, ptrdiff_t(groups));
  for (ptrdiff_t g = 0; g < groups; ++g) {
    copy_phase(out, to.window(IndexN::filled(Index4::kAxes, 0).with(axis, g), sizes, steps), in,
               from.slab(axis, g * entries, entries));
  }
  return GraphStatus::Ok;
}

GraphStatus axis_shuffle(Tensor& out, const Tensor& in, const Tensor& group_count, const Tensor& axis_operand) {
  const std::optional<int32_t> groups = first_value(group_count), axis = first_value(axis_operand);
  if (!groups || !axis) return GraphStatus::BadParameter;
  if (*axis < -4 || *axis > 3) {
    return KIVRA_FAIL(GraphStatus::BadInput, kSource, 12,
                      "Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", *axis, 4, 4);
  }
  return shuffle_groups(out, in, *groups, size_t((*axis + 4) % 4));
}

GraphStatus channel_shuffle(Tensor& out, const Tensor& in, const Tensor& group_count) {
  const std::optional<int32_t> groups = first_value(group_count);
  if (!groups) return GraphStatus::BadParameter;
  return shuffle_groups(out, in, *groups, kDepth);
}

// 8-bit blocks that start at the origin of their first block shuffle pixel by pixel: each pixel's channels are
// gathered from its depth blocks, permuted and put back. The plan of the permutation depends on the group count,
// which may change from run to run, so each slice plans it afresh in its own area.
struct PixelShuffle {
  WorkArea<ChannelPermuteStep> steps;
  WorkArea<uint32_t> source;
  WorkArea<uint8_t> pixel;
};

bool shuffles_by_pixel(const Tensor& out, const Tensor& in) {
  const size_t depth = in.dim(kDepth);
  return depth != 0 && depth <= kPermuteMaxDepth && in.rank() == Index4::kAxes && same_dims(out, in) &&
         same_encoding(out, in) && starts_at_block(out) && starts_at_block(in);
}

PixelShuffle plan_pixel_shuffle(Tensor& out, const Tensor& in, const Tensor&, OsS slices) {
  if (!shuffles_by_pixel(out, in)) return {};
  const size_t depth = in.dim(kDepth);
  return {WorkArea<ChannelPermuteStep>(channel_permute_steps(depth), slices), WorkArea<uint32_t>(depth, slices),
          WorkArea<uint8_t>(2 * round_up<size_t>(depth, 32), slices)};
}

GraphStatus channel_shuffle_blocked(const PixelShuffle& plan, Tensor& out, const Tensor& in, const Tensor& group_count,
                                    OsS slice) {
  const std::optional<int32_t> groups = first_value(group_count);
  if (!groups) return GraphStatus::BadParameter;
  const int64_t depth = in.dim(kDepth);
  if (plan.pixel.parts() == 0 || !shuffles_by_pixel(out, in) || *groups < 1 || depth % *groups != 0) {
    return is_first_slice(slice) ? shuffle_groups(out, in, *groups, kDepth) : GraphStatus::Ok;
  }
  // Output channel k G + g takes input channel g n + k.
  const std::span<uint32_t> source = plan.source.part(slice);
  const int64_t entries = depth / *groups;
  for (int64_t g = 0; g < *groups; ++g) {
    for (int64_t k = 0; k < entries; ++k) source[k * *groups + g] = uint32_t(g * entries + k);
  }
  const std::span<ChannelPermuteStep> steps = plan.steps.part(slice);
  const size_t used = plan_channel_permute(steps, source);
  const BlockGrid to(out), from(in);
  const size_t row_blocks = from.counts().height;
  const IndexRange share = slice_range(size_t(in.dim(kBatch)) * row_blocks, slice);
  for (size_t item = share.first; item < share.last;) {
    const size_t b = item / row_blocks, row_block = item % row_blocks;
    const size_t end = std::min(row_blocks, row_block + (share.last - item));
    permute_channels_b(to.batch(Coord(b)), from.batch(Coord(b)), steps.first(used), plan.pixel.part(slice), row_block,
                       end);
    item += end - row_block;
  }
  return GraphStatus::Ok;
}

// Four group counts have routines of their own on 16-bit blocks; this build answers Unsupported for the others.
GraphStatus channel_shuffle_16(Tensor& out, const Tensor& in, const Tensor& group_count) {
  const std::optional<int32_t> groups = first_value(group_count);
  if (!groups) return GraphStatus::BadParameter;
  if (*groups < 2 || *groups > 4) return GraphStatus::Unsupported;
  if (*groups == 2) KIVRA_DEBUG(kSource, 859, "Using native channel shuffle!\n");
  if (*groups != 4 && log_enabled(VELKOR_LOG_DEBUG)) {
    const size_t m1 = in.max_dim(1), m2 = in.max_dim(2), m3 = in.max_dim(3);
    const int line = *groups == 2 ? 170 : 557;
    KIVRA_DEBUG(kSource, line, "channelShuffle in.tile_strides: [%zu,%zu,%zu,%zu]\n", (m1 / 8) * (m2 / 4) * (m3 / 32),
                (m2 / 4) * (m3 / 32), m3 / 32, size_t{1});
    KIVRA_DEBUG(kSource, line + 2, "channelShuffle max_sizes: [%zu,%zu,%zu,%zu]\n", size_t(in.max_dim(0)), m1, m2, m3);
  }
  return shuffle_groups(out, in, *groups, kDepth);
}

GraphStatus even_odd_deal(Tensor& out, const Tensor& in) {
  const int64_t depth = in.dim(kDepth);
  if (depth % 2 != 0) return shuffle_groups(out, in, 2, kDepth);  // answers the divisibility error
  return depth == 0 ? GraphStatus::Ok : shuffle_groups(out, in, depth / 2, kDepth);
}

GraphStatus even_odd_shuffle(Tensor& out, const Tensor& in) { return shuffle_groups(out, in, 2, kDepth); }

constexpr OpVariant kVariants[] = {
    {op<axis_shuffle>, {"AxisShuffle@t*4"}, kFourOperands},
    {op<channel_shuffle>, {"ChannelShuffle@t*3"}, kThreeOperands},
    {op<channel_shuffle>, {"ChannelShuffle.opt@t*3", "ChannelShuffle.opt@{f,F}B*2.t"}, kThreeOperands},
    {compiled_op<channel_shuffle_blocked, plan_pixel_shuffle>, {"ChannelShuffle.opt@{c,C}B*2.t"}, kThreeOperands},
    {op<channel_shuffle_16>, {"ChannelShuffle.opt@{c,C}H*2.t"}, kThreeOperands, {"ChannelShuffle.opt@[c,C]H*2.t"}},
    {op<channel_shuffle_16>,
     {"ChannelShuffle.fp16@ce*2.t", "ChannelShuffle.fp16.tcm@Ce*2.t"},
     op_flags::kVector,
     {"ChannelShuffle.fp16{,.tcm}@[c,C]e*2.t"}},
    {op<even_odd_deal>, {"EvenOddShuffle.deal@cH*2", "EvenOddShuffle.deal.tcm@CH*2"}, kTwoOperands},
    {op<even_odd_shuffle>, {"EvenOddShuffle.shuffle@cH*2", "EvenOddShuffle.shuffle.tcm@CH*2"}, kTwoOperands},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// Group shuffles: an axis of A entries splits into G groups of n = A / G, and output entry k G + g takes input entry
// g n + k. Each group is one copy into every G-th entry of the output. The even-odd shuffles are the same on the depth
// with groups of two entries (deal) or two groups (shuffle).

#include <optional>

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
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
    {op<channel_shuffle>, {"ChannelShuffle.opt@t*3", "ChannelShuffle.opt@{f,F,c,C}B*2.t"}, kThreeOperands},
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

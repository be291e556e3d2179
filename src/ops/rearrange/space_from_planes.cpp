// Ops that fill space from planes chosen at run time or fixed by the graph: the batch-or-depth move, whose mode
// operand picks batches or channels as the planes, and the short-depth depth to space into blocked or flat outputs.
// Every path is the same phase copy; which path a graph takes decides only whether the reference code announces
// itself.

#include <optional>

#include "kernels/rearrange_kernels.h"
#include "ops/rearrange/phase.h"
#include "ops/rearrange/space_depth.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kBatchOrDepthSource = "x2s_opt";
constexpr const char* kShortDepthSource = "d2s_shortd";

constexpr ptrdiff_t kChannels = 32;

// Element (0, 0, 0, 0) as a value truncated toward zero.
std::optional<int32_t> first_value(const Tensor& tensor) {
  const Reals values(tensor);
  if (Index4(values.sizes()).empty()) return std::nullopt;
  return truncated_int32(values.read(Index4(0, 0, 0, 0)));
}

uint64_t positive(int32_t size) { return size < 0 ? 0 : uint64_t(size); }

// A mode other than 0 moves batches into space, 0 moves channels.
GraphStatus batch_or_depth_reference(Tensor& out, const Tensor& in, const Tensor& block, const Tensor& mode) {
  const std::optional<int32_t> batches = first_value(mode);
  const std::optional<BlockSize> size = read_block_size(block);
  if (!batches || !size) return GraphStatus::BadParameter;
  if (*batches != 0) return batch_to_space_values(out, in, positive(size->height), positive(size->width), true);
  return depth_to_space_dcr(out, in, *size, true);
}

// 8-bit blocks that start at the origin of their first block, with an output depth of whole depth blocks, move pixel
// slots whole.
bool moves_slots(const Tensor& out, const Tensor& in, const BlockSize& size) {
  const int64_t blocks = int64_t{size.height} * size.width;
  return in.element_bytes() == 1 && in.rank() == Index4::kAxes && out.rank() == Index4::kAxes &&
         same_encoding(out, in) && starts_at_block(out) && starts_at_block(in) && out.dim(kBatch) == in.dim(kBatch) &&
         int64_t(in.dim(kDepth)) % blocks == 0 && int64_t(in.dim(kDepth)) / blocks == int64_t(out.dim(kDepth)) &&
         int64_t(out.dim(kHeight)) <= size.height * int64_t(in.dim(kHeight)) &&
         int64_t(out.dim(kWidth)) <= size.width * int64_t(in.dim(kWidth));
}

GraphStatus move_slots(Tensor& out, const Tensor& in, const BlockSize& size) {
  const BlockGrid to(out), from(in);
  for (Coord b = 0; b < Coord(in.dim(kBatch)); ++b) {
    depth2space_dcr_slots_b(to.batch(b), from.batch(b), uint32_t(size.height), uint32_t(size.width));
  }
  return GraphStatus::Ok;
}

// Blocked tensors move whole planes quietly, but for a depth to space into a depth that does not fill whole depth
// blocks, which the reference serves.
GraphStatus batch_or_depth_blocked(Tensor& out, const Tensor& in, const Tensor& block, const Tensor& mode) {
  const std::optional<int32_t> batches = first_value(mode);
  const std::optional<BlockSize> size = read_block_size(block);
  if (!batches || !size) return GraphStatus::BadParameter;
  if (*batches == 0 && out.dim(kDepth) % kChannels != 0) return depth_to_space_dcr(out, in, *size, true);
  if (size->height < 1 || size->width < 1) return GraphStatus::Failed;
  if (size->height == 2 && size->width == 2 && !starts_at_block(in)) {
    KIVRA_WARNING(kBatchOrDepthSource, 505, "FIXME: x2s has start!=0\n");
  }
  if (*batches != 0) return batch_to_space_values(out, in, positive(size->height), positive(size->width), false);
  if (moves_slots(out, in, *size)) return move_slots(out, in, *size);
  return depth_to_space_dcr(out, in, *size, false);
}

// Short depths: the reference code, announced.
GraphStatus short_depth_reference(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  return depth_to_space_dcr(out, in, *size, true);
}

bool square(const BlockSize& size, int32_t side) { return size.height == side && size.width == side; }

// 8-bit blocks run quietly for 2 x 2, 4 x 4, and 3 x 3 into at most three channels.
GraphStatus short_depth_blocked_8(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  const bool quiet = square(*size, 2) || square(*size, 4) || (square(*size, 3) && out.dim(kDepth) <= 3);
  return depth_to_space_dcr(out, in, *size, !quiet);
}

// 16-bit blocks run quietly for 2 x 2.
GraphStatus short_depth_blocked_16(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  return depth_to_space_dcr(out, in, *size, !square(*size, 2));
}

void announce_flat_reference() { KIVRA_WARNING(kShortDepthSource, 1314, "d2s.shortD.flatout using reference codes\n"); }

// Blocked 8-bit into flat: 2 x 2, 4 x 4 into at most four channels, 3 x 3, and 8 x 8 into one channel of an input
// at least 16 wide run quietly.
GraphStatus short_depth_flat_8(Tensor& out, const Tensor& in, const Tensor& block, OsS slice) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  const size_t depth = out.dim(kDepth);
  const bool quiet = square(*size, 2) || (square(*size, 4) && depth <= 4) || square(*size, 3) ||
                     (square(*size, 8) && depth == 1 && in.dim(kWidth) >= 16);
  if (!quiet) announce_flat_reference();
  return depth_to_space_dcr(out, in, *size, false, slice_rows(in.dim(kHeight), slice));
}

// Blocked 16-bit into flat: 2 x 2, 4 x 4 into at most four channels, and 8 x 8 into one channel of an input at least
// 8 wide run quietly. The quantized reference requantizes; float16 and bfloat16 codes move unchanged.
GraphStatus short_depth_flat_16(Tensor& out, const Tensor& in, const Tensor& block, OsS slice) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  const size_t depth = out.dim(kDepth);
  const bool quiet =
      square(*size, 2) || (square(*size, 4) && depth <= 4) || (square(*size, 8) && depth == 1 && in.dim(kWidth) >= 8);
  if (!quiet) announce_flat_reference();
  return depth_to_space_dcr(out, in, *size, false, slice_rows(in.dim(kHeight), slice));
}

GraphStatus short_depth_flat_generic(Tensor& out, const Tensor& in, const Tensor& block, OsS slice) {
  const std::optional<BlockSize> size = read_block_size(block);
  if (!size) return GraphStatus::BadParameter;
  announce_flat_reference();
  return depth_to_space_dcr(out, in, *size, false, slice_rows(in.dim(kHeight), slice));
}

// The G groups of the input's depth each start a block of 32 channels; every other channel holds the pad value.
GraphStatus spread_groups(Tensor& out, const Tensor& in, const Tensor& group_count, const Tensor& pad) {
  const std::optional<int32_t> groups = first_value(group_count);
  const Reals pad_values(pad);
  if (!groups || Index4(pad_values.sizes()).empty()) return GraphStatus::BadParameter;
  if (*groups < 1) return GraphStatus::Failed;
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  const ptrdiff_t per = is.depth / *groups;
  if (os.batch != is.batch || os.height != is.height || os.width != is.width ||
      os.depth < kChannels * (*groups - 1) + per) {
    return GraphStatus::ShapeMismatch;
  }
  fill(to, ElementBits::of(out, pad_values.read(Index4(0, 0, 0, 0))));
  if (per == 0) return GraphStatus::Ok;
  for (ptrdiff_t g = 0; g < *groups; ++g) {
    copy_phase(out, to.slab(kDepth, kChannels * g, per), in, from.slab(kDepth, g * per, per));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<batch_or_depth_reference>,
     {"x2s_opt@t*2.fi.t", "x2s_opt@{f,F}{f,B,H,e,g}*2.fi.t", "x2s_opt@{c,C}f*2.fi.t"},
     op_flags::kVector},
    {op<batch_or_depth_blocked>, {"x2s_opt@{c,C}{B,H,e,g}*2.fi.t"}, op_flags::kVector},
    {op<short_depth_reference>, {"d2s.shortD@t*2.fi", "d2s.shortD@{f,F}{f,B,H,e,g}*2.fi"}, op_flags::kVector},
    {op<short_depth_blocked_8>, {"d2s.shortD@{c,C}B*2.fi"}, op_flags::kVector},
    {op<short_depth_blocked_16>, {"d2s.shortD@{c,C}{H,e,g}*2.fi"}, op_flags::kVector},
    {op<short_depth_flat_8>, {"d2s.shortD.flatout@{f,F}B.{c,C}B.fi"}, op_flags::kVector},
    {op<short_depth_flat_16>,
     {"d2s.shortD.flatout@{f,F}H.{c,C}H.fi", "d2s.shortD.flatout@{f,F}e.{c,C}e.fi",
      "d2s.shortD.flatout@{f,F}g.{c,C}g.fi"},
     op_flags::kVector},
    {op<short_depth_flat_generic>, {"d2s.shortD.flatout@t*2.fi"}, op_flags::kVector},
    {op<spread_groups>, {"D2sConvPad@t*4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// The blocks at the edges of a tensor also hold positions outside it, which ops that work on whole blocks get to see.
// To "zap" them is to give them a chosen value.
//
// The host puts the output on the input, wholly or but for the edges. Whatever it has put elsewhere is copied first.

#include <algorithm>
#include <cstring>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr uint32_t kOutputOnInput = 0x100000;

// A zap works in place, so it cannot give an output other sizes than its input.
GraphStatus refuse_other_sizes(const char* op, int line, const Tensor& out, const Tensor& in) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, "pad.cc", line, "%s: output dims (%s) differ from input dims (%s)\n",
                    op, dims_text(out).c_str(), dims_text(in).c_str());
}

void copy_unshared_data(Tensor& out, const Tensor& in) {
  if (padding_of(out) != padding_of(in) || out.block_counts() != in.block_counts()) return copy(out, in);
  const auto to = out.blocks();
  const auto from = in.blocks();
  for (size_t i = 0; i < to.size(); ++i) {
    if (to[i] != from[i]) std::memmove(to[i], from[i], kCroutonBytes);
  }
}

// All of the blocks that hold data. Those that are nothing but padding may belong to other tensors too.
Region occupied_blocks(const Tensor& tensor) {
  const BlockGrid grid(tensor);
  Index4 sizes = grid.counts();
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) sizes[axis] *= tensor.layout().block[axis];
  return {element_map(tensor).from(Index4() - grid.offset()), sizes};
}

// Zaps the margins of a tensor in blocks of bytes, the most common case, a row of a block or a pixel's channels at a
// time, and leaves alone the blocks that hold nothing but data.
void zap_byte_blocks(Tensor& out, uint8_t value) {
  const BlockedView<uint8_t> grid(out);
  const Index4 &offset = grid.offset(), &sizes = grid.sizes(), &counts = grid.counts();
  const ptrdiff_t top = offset.height, bottom = top + sizes.height;
  const ptrdiff_t left = offset.width, right = left + sizes.width;
  constexpr ptrdiff_t kSide = kCrouton8.rows, kPixelBytes = kCrouton8.channels;
  static_assert(kCrouton8.columns == kSide);
  for (Coord b = 0; b < counts.batch; ++b) {
    for (Coord row = 0; row < counts.height; ++row) {
      for (Coord column = 0; column < counts.width; ++column) {
        const ptrdiff_t y = row * kSide, x = column * kSide;
        if (y >= top && y + kSide <= bottom && x >= left && x + kSide <= right) continue;
        for (Coord depth_block = 0; depth_block < counts.depth; ++depth_block) {
          uint8_t* at = grid.block(b, row, column, depth_block).data();
          for (ptrdiff_t i = y; i < y + kSide; ++i, at += kCrouton8.row_bytes()) {
            if (i < top || i >= bottom) {
              std::memset(at, value, kCrouton8.row_bytes());
              continue;
            }
            // The pixels before the data, and those after it.
            for (ptrdiff_t j = x; j < std::min(left, x + kSide); ++j) {
              std::memset(at + (j - x) * kPixelBytes, value, kPixelBytes);
            }
            for (ptrdiff_t j = std::max(right, x); j < x + kSide; ++j) {
              std::memset(at + (j - x) * kPixelBytes, value, kPixelBytes);
            }
          }
        }
      }
    }
  }
}

// The rows above and below the data and the columns beside it, in every channel.
GraphStatus zap_margins(Tensor& out, const Tensor& in, ElementBits value) {
  if (!same_dims(out, in)) return refuse_other_sizes("PadZap", 2301, out, in);
  if (out.element_count() == 0) return GraphStatus::Ok;
  copy_unshared_data(out, in);
  if (out.layout().id == Ldefs::Crouton_8) {
    zap_byte_blocks(out, static_cast<uint8_t>(value.bits));
    return GraphStatus::Ok;
  }
  const Region blocks = occupied_blocks(out);
  fill_around(blocks, BlockGrid(out).offset().with(kDepth, 0), sizes_of(out).with(kDepth, blocks.sizes()[kDepth]),
              value);
  return GraphStatus::Ok;
}

GraphStatus padzap_inplace_impl(Tensor& out, const Tensor& in, const Tensor& value) {
  return zap_margins(out, in, ElementBits::first_of(value));
}

GraphStatus compat_padzap(Tensor& out, const Tensor& in) { return zap_margins(out, in, out.interface_offset()); }

// The lowest element never wins a maximum.
GraphStatus compat_maxpool_padzap(Tensor& out, const Tensor& in) {
  return zap_margins(out, in, out.dtype() == DType::Float16 ? Float16::kSignBit | Float16::kInfinityBits : 0);
}

void compat_free_padzap(Tensor&, const Tensor&) {}

// Clears the channels from `real_depth` to the end of their block. They count from the start of the storage.
GraphStatus depth_pad_zap_inplace_impl(Tensor& out, const Tensor& in, const Tensor& real_depth) {
  if (!same_dims(out, in)) return refuse_other_sizes("DepthPadZap", 2362, out, in);
  const ptrdiff_t first = static_cast<uint32_t>(scalar<int32_t>(real_depth));
  const ptrdiff_t end = round_up<ptrdiff_t>(first, kCroutonDepth);
  copy_unshared_data(out, in);
  if (end <= round_up<ptrdiff_t>(out.dim(kDepth), kCroutonDepth)) {
    fill(Region::with_padding(out).slab(kBatch, out.pad(kBatch), out.dim(kBatch)).slab(kDepth, first, end - first), 0);
  }
  return GraphStatus::Ok;
}

// Tensors of any type have no margins to speak of.
GraphStatus padzap_generic(Tensor& out, const Tensor& in, Inputs) {
  KIVRA_WARNING("pad.cc", 2334, "PadZap using reference ...\n");
  if (sizes_of(out) != sizes_of(in)) return refuse_other_sizes("PadZap", 2335, out, in);
  copy_values(out, in);
  return GraphStatus::Ok;
}

GraphStatus padzap_inplace_alloc() {
  return KIVRA_FAIL(GraphStatus::Failed, "pad", 2515, "Fatal error in %s function\n", __func__);
}

GraphStatus depth_pad_zap_inplace_alloc() {
  return KIVRA_FAIL(GraphStatus::Failed, "pad", 2659, "Fatal error in %s function\n", __func__);
}

constexpr OpVariant kVariants[] = {
    {placement_op<padzap_inplace_impl, padzap_inplace_alloc>,
     {"Padzap{_inplace@c,.tcm_inplace@C}B*2.ycB", "Padzap{_inplace@c,.tcm_inplace@C}{H,e,g}*2.ycH",
      "Padzap{_inplace@c,.tcm_inplace@C}{s,i}*2.ycI"},
     kOutputOnInput | op_flags::kVector},
    {placement_op<depth_pad_zap_inplace_impl, depth_pad_zap_inplace_alloc>,
     {"DepthPadzap_inplace@cH*2.fi", "DepthPadzap.tcm_inplace@CH*2.fi"},
     kOutputOnInput | op_flags::kVector},
    {op<padzap_generic>, {"Padzap@t*2", "Padzap@t*3"}, op_flags::kVector},
    {op<compat_padzap>, {"Padzap{_inplace@c,.tcm_inplace@C}{B,H,e,g,s,i}*2"}, op_flags::kVector},
    {op<compat_maxpool_padzap>,
     {"MaxPool_ZapPad{_inplace@c,.tcm_inplace@C}{B,H}*2", "MaxPool_fp16_ZapPad{_inplace@c,.tcm_inplace@C}e*2"},
     op_flags::kVector},
    {op<compat_free_padzap>,
     {"Padzap{_free@c,.tcm_free@C}{B,H,e,g,s,i}*2", "MaxPool_ZapPad{_free@c,.tcm_free@C}{B,H}*2",
      "MaxPool_fp16_ZapPad{_free@c,.tcm_free@C}e*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

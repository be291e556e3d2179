// Layers whose activations are a single pixel, run on the matrix unit as a 2 x 2 patch of a quarter of the channels.
//
// Flat value v = 128 b + 64 h + 32 w + d lies at pixel (h, w) of the patch, channel 32 b + d: every 128 values fill
// rows 0 and 1, columns 0 and 1, of one float16 block, the b-th in the output's table. The weights of the 1 x 1
// convolution over the deep vector become 2 x 2 weights over that patch in the same order. Beside these, a move of
// blocks into VTCM and the exchange of a filter's first and third input channels.

#include <cstring>

#include "kernels/float16.h"
#include "ops/data_prep/constant_load.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/align.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kGroup = 128;         // values that fill one block's patch
constexpr size_t kPatchChannels = 32;  // channels of one patch pixel
constexpr size_t kRowHalfwords = 128;  // one block row of 4 columns by 32 channels
constexpr size_t kPatchSide = 2;

// Writes the first `count` values into the patches; the last group's missing values are zeros. The input holds its
// values as the last size says, so nothing is read past them.
template <typename Value>
GraphStatus flat_to_patches(Tensor& out, const FlatTensor<Value>& in) {
  const size_t count = std::min<size_t>(in.dim(kDepth), in.element_count());
  const std::span<void* const> blocks = out.blocks();
  const size_t groups = ceil_div<size_t>(count, kGroup);
  if (blocks.size() < groups) return GraphStatus::ShapeMismatch;
  const std::span<const Value> values = in.elements();
  for (size_t b = 0; b < groups; ++b) {
    auto* const block = static_cast<uint16_t*>(blocks[b]);
    for (size_t i = 0; i < kGroup; ++i) {
      const size_t v = b * kGroup + i;
      const size_t h = i / (kPatchSide * kPatchChannels), w = i / kPatchChannels % kPatchSide, d = i % kPatchChannels;
      block[h * kRowHalfwords + 2 * d + w] = v < count ? Float16(float{values[v]}).bits() : 0;
    }
  }
  return GraphStatus::Ok;
}

GraphStatus fp16_d2s_flat_to_crouton(Tensor& out, const FlatTensor<Float16>& in) { return flat_to_patches(out, in); }

GraphStatus fp32_d2s_flat_input_cast(Tensor& out, const FlatTensor<float>& in) { return flat_to_patches(out, in); }

// 1 x 1 weights over 4 Nd channels, a row of Dout values for each, to the four taps of a 2 x 2 filter over Nd: row
// 128 k + 32 q + c goes to row 32 k + c of tap (q / 2, q % 2).
GraphStatus d2s_conv_weights(FlatTensor<Float16>& out, const FlatTensor<Float16>& in) {
  const size_t width = out.dim(1), inputs = out.dim(2), pitch = out.dim(3), outputs = in.dim(3);
  const bool fits = inputs % kPatchChannels == 0 && out.dim(0) >= kPatchSide && width >= kPatchSide &&
                    pitch >= outputs && in.element_count() >= 4 * inputs * outputs;
  if (!fits) return GraphStatus::ShapeMismatch;
  const std::span<const Float16> from = in.elements();
  const std::span<Float16> to = out.elements();
  for (size_t row = 0; row < 4 * inputs; ++row) {
    const size_t k = row / kGroup, q = row / kPatchChannels % 4, c = row % kPatchChannels;
    const size_t tap = q / kPatchSide * width + q % kPatchSide;
    std::memcpy(&to[(tap * inputs + k * kPatchChannels + c) * pitch], &from[row * outputs], outputs * sizeof(Float16));
  }
  return GraphStatus::Ok;
}

// One 2048-byte copy a block, left in flight for the graph's DMA waits. The output needs a block for every one of the
// input's.
GraphStatus zero_to_vtcm(Tensor& out, const Tensor& in, GraphHandle& graph) {
  const std::span<void*const> to = out.blocks(), from = in.blocks();
  if (to.size() < from.size()) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < from.size(); ++i) {
    const GraphStatus status = queue_load(graph, to[i], from[i], kCroutonBytes, 0);
    if (failed(status)) return status;
  }
  return GraphStatus::Ok;
}

// Channels 0 and 2 of every tap and filter change places, in the elements' own types; channel 1 is copied. The
// channels are the third axis, [N, H, channels, K].
GraphStatus swap_depth_filters(Tensor& out, const Tensor& in) {
  constexpr size_t kChannelAxis = 2;
  constexpr ptrdiff_t kSwapped = 3;
  const Region to = four_axes(out), from = four_axes(in);
  const IndexN sizes = to.sizes().with(kChannelAxis, 1);
  if (to.sizes()[kChannelAxis] < kSwapped || !from.contains({}, sizes.with(kChannelAxis, kSwapped))) {
    return GraphStatus::ShapeMismatch;
  }
  for (ptrdiff_t c = 0; c < kSwapped; ++c) {
    copy_values(Reals(out, to.window({0, 0, c, 0}, sizes)), Reals(in, from.window({0, 0, kSwapped - 1 - c, 0}, sizes)));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<fp16_d2s_flat_to_crouton>, {"fp16_d2s_flat_to_crouton@Ce.Fe"}, op_flags::kVector},
    {op<fp32_d2s_flat_input_cast>, {"fp32_d2s_flat_input_cast@Ce.Ff"}, op_flags::kVector},
    {op<d2s_conv_weights>, {"d2s_conv_weights@fe*2"}},
    {op<zero_to_vtcm>, {"zero_to_vtcm.fp16@{c,C}e.ce.", "zero_to_vtcm.fp16@{c,C}g.cg."}},
    {op<swap_depth_filters>, {"Swap_depth_filters@t*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

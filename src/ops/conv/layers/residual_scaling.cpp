// Rescales the 16-bit result of a convolution, channel by channel. It may come as two 8-bit images for each of the
// output's, the low bytes and then the high ones, and with a mask whose zeros clear it.

#include "kernels/fixed_point.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Words = CroutonTensor<uint16_t>;
using Planes = LayoutTensor<Ldefs::Crouton4x1_8>;

// The channels of a pixel lie so many elements apart.
constexpr size_t kWordStride = 2;
constexpr size_t kPlaneStride = 4;

constexpr const char* kSource = "conv_residual_scaling";
constexpr uint32_t kLargestShift = 15;

// Three bytes of padding follow the multiplier, so the shift lies at byte 8. The assertion on the
// size guards that layout, since the record is read as raw parameter data.
struct ResidualRecord {
  uint32_t unused;
  int8_t multiplier;
  uint32_t shift;
};
static_assert(sizeof(ResidualRecord) == 12);

// Depth padding that is a multiple of the block depth puts channel `run * kCroutonDepth` at the
// start of a block. One pointer and a constant stride then reach the whole run; with other padding
// a run would cross into the next block.
bool channels_start_blocks(const std::derived_from<Tensor> auto&... tensors) {
  return ((tensors.pad(kDepth) % kCroutonDepth == 0) && ...);
}

// `channels_at(b, y, x, first)` answers a function that gives the values of a pixel's channels from `first` on.
// The record's shift runs from 0 to 15; a larger one is refused rather than taken modulo 16.
template <typename ChannelsAt>
GraphStatus rescale(Words& out, const Words& scales, const Tensor& parameters, ChannelsAt channels_at) {
  const auto record = read_record<ResidualRecord>(parameters);
  if (record.shift > kLargestShift) {
    return KIVRA_FAIL(GraphStatus::BadParameter, kSource, 0, "residual shift %u is beyond %u\n", record.shift,
                      kLargestShift);
  }
  const int shift = static_cast<int>(record.shift);
  // An output without elements is accepted here whatever the scales look like, as there is nothing
  // to compute. The scales may have more channels than the output, and the surplus is ignored.
  if (scales.element_count() == 0 || scales.dim(kDepth) < out.dim(kDepth) || !channels_start_blocks(out, scales)) {
    return out.element_count() == 0 ? GraphStatus::Ok : GraphStatus::ShapeMismatch;
  }
  // The depth is counted in blocks, rounded up: one channel more than a block makes two runs. The
  // last run is worked through whole, so the padding behind the last channel is read and written
  // too.
  const Index4 runs = sizes_of(out).with(kDepth, ceil_div(out.dim(kDepth), kCroutonDepth));
  for_each_index(runs, [&](Coord b, Coord y, Coord x, Coord run) {
    const Coord first = run * kCroutonDepth;
    const auto value = channels_at(b, y, x, first);
    // The gains come from the first pixel of the scales, so one row of them serves every pixel and
    // image.
    const uint16_t* const gains = &scales.at(0, 0, 0, first);
    uint16_t* const to = &out.at(b, y, x, first);
    for (size_t c = 0; c < kCroutonDepth; ++c) {
      // The largest magnitude is 65535 * 128 = 8388480, well within 32 bits.
      const int32_t product = value(c) * record.multiplier;
      const int32_t scaled = rounding_q15_multiply(product, static_cast<int16_t>(gains[c * kWordStride]));
      // Saturation comes last, after the rounding shift: a negative result becomes 0 and one above
      // 65535 becomes 65535.
      to[c * kWordStride] = saturate_cast<uint16_t>(rounding_shift_right(scaled, shift));
    }
  });
  return GraphStatus::Ok;
}

GraphStatus apply_residual_conv_scale(Words& out, const Words& in, const Words& scales, const Tensor& parameters) {
  if (!same_dims(out, in) || !channels_start_blocks(in)) return GraphStatus::ShapeMismatch;
  return rescale(out, scales, parameters, [&](Coord b, Coord y, Coord x, Coord first) {
    return [words = &in.at(b, y, x, first)](size_t c) { return words[c * kWordStride]; };
  });
}

bool holds_planes_of(const Planes& in, const Words& out) {
  return has_dims(in, sizes_of(out).with(kBatch, 2 * sizes_of(out).batch)) && channels_start_blocks(in);
}

// Image b is split over input images 2b and 2b + 1. A low byte of 0x34 and a high byte of 0x12
// join to 0x1234. The pointers are found once for each run and kept in the answered function.
auto joined_planes(const Planes& in, Coord b, Coord y, Coord x, Coord first) {
  return [low = &in.at(2 * b, y, x, first), high = &in.at(2 * b + 1, y, x, first)](size_t c) {
    return low[c * kPlaneStride] | high[c * kPlaneStride] << 8;
  };
}

GraphStatus apply_residual_conv_scale_u16_from_batch(Words& out, const Planes& in, const Words& scales,
                                                     const Tensor& parameters) {
  if (!holds_planes_of(in, out)) return GraphStatus::ShapeMismatch;
  return rescale(out, scales, parameters, [&](auto... place) { return joined_planes(in, place...); });
}

// One mask may serve all images.
GraphStatus apply_residual_conv_scale_u16_from_batch_mask(Words& out, const Planes& in, const Words& scales,
                                                          const CroutonTensor<uint8_t>& mask,
                                                          const Tensor& parameters) {
  const bool mask_is_shared = mask.dim(kBatch) == 1;
  // A mask that is not shared may have more images than the output, but not fewer.
  if (!holds_planes_of(in, out) || !same_dims_except(mask, out, kBatch) || !channels_start_blocks(mask) ||
      (!mask_is_shared && mask.dim(kBatch) < out.dim(kBatch))) {
    return GraphStatus::ShapeMismatch;
  }
  return rescale(out, scales, parameters, [&](Coord b, Coord y, Coord x, Coord first) {
    return [value = joined_planes(in, b, y, x, first), kept = &mask.at(mask_is_shared ? 0 : b, y, x, first)](size_t c) {
      // Any nonzero mask value keeps the channel. A cleared one stays 0 through the scaling,
      // because no offset is added there. The mask's channels are read side by side, without the
      // strides of the words and planes.
      return kept[c] != 0 ? value(c) : 0;
    };
  });
}

constexpr OpVariant kVariants[] = {
    {op<apply_residual_conv_scale>, {"ConvLayer.opt.apply_residual_scaling@{c,C}H*3.fi"}, op_flags::kVector},
    {op<apply_residual_conv_scale_u16_from_batch>,
     {"ConvLayer.opt.convert_from_batch_and_scale@{c,C}H.$1HB.$1H.fi"},
     op_flags::kVector},
    {op<apply_residual_conv_scale_u16_from_batch_mask>,
     {"ConvLayer.opt.convert_from_batch_and_scale.mask@{c,C}H.$1HB.$1H.$1B.fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

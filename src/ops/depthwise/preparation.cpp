// The ops that turn plain weights, biases and scales into the operands of the quantized depthwise convolution, and
// bring its input into the layout for large filters. Plain weights are rows x columns x channels x multiplier, of
// which only multiplier 0 is read.
#include <cmath>
#include <cstring>

#include "kernels/q15_factor.h"
#include "ops/depthwise/tap_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

template <typename Code>
int32_t tap_at(const FlatTensor<Code>& weights, Coord row, Coord column, Coord channel) {
  return wrapping_sub<int32_t>(weights.at(row, column, channel, 0), weights.interface_offset());
}

GraphStatus dwconv_weights_rearrange(TapTensor& out, const FlatTensor<uint8_t>& weights, const Tensor& reversed) {
  const TapOrder order = scalar<int32_t>(reversed) == 0 ? TapOrder::kForward : TapOrder::kReversed;
  if (weights.dim(3) == 0 || !holds_taps(out, weights.dim(0), tap_groups(weights.dim(1)), weights.dim(2))) {
    return GraphStatus::ShapeMismatch;
  }
  std::memset(out.data(), 0, out.total_storage_bytes());
  for_each_index(sizes_of(weights).with(3, 1), [&](Coord row, Coord column, Coord channel, Coord) {
    const TapPlace place = TapPlace::of(column, order);
    merge_tap_group(out, row, place.group, channel, place.pack(tap_at(weights, row, column, channel)));
  });
  return GraphStatus::Ok;
}

// A real bias in sums, as the quantization of the output gives it, with room beyond 32 bits.
int64_t bias_sums(const Tensor& out, float value) {
  return round_to<int64_t>(std::fma(value, out.interface_scale_recip(), static_cast<float>(out.interface_offset())));
}

// A sum that starts at the result, and adds taps times raw input codes, scales to a raw output code.
template <typename Code>
GraphStatus dwconv_bias_convert(FlatTensor<int32_t>& out, const Tensor& bias, const FlatTensor<Code>& weights,
                                const FlatTensor<float>& scales, const Tensor& input_zero, const Tensor& output_zero) {
  const size_t channels = bias.rank() >= Index4::kAxes ? bias.dim(kDepth) : 1;
  if (out.element_count() < channels || scales.element_count() < channels || weights.dim(2) < channels ||
      weights.dim(3) == 0) {
    return GraphStatus::ShapeMismatch;
  }
  const auto input_offset = scalar<int32_t>(input_zero);
  const auto output_offset = scalar<float>(output_zero);
  // The bias, the input's zero times the taps and the output's zero over the scale, each in the 64 bits that they
  // can need once a channel's scale is small. The zero is carried over the scale as its record applies it, the
  // factor of 15 bits, so that the multiplier brings it back whole: over the scale itself, a zero near 65,535 would
  // come back up to two codes off.
  const auto start = [&](size_t channel) {
    int64_t tap_sum = 0;
    for_each_index({weights.dim(0), weights.dim(1), 1, 1},
                   [&](Coord row, Coord column, Coord, Coord) { tap_sum += tap_at(weights, row, column, channel); });
    const Q15Factor factor = Q15Factor::of(scales.elements()[channel]);
    const double offset = output_offset / std::ldexp(factor.multiplier, factor.exponent - 15);
    return bias_sums(out, scalar<float>(bias, channel)) - tap_sum * input_offset +
           truncate_to<int64_t>(offset + std::copysign(0.5, offset));
  };
  // The sum starts in 32 bits, and one that needs more can give no code of its channel.
  for (size_t channel = 0; channel < channels; ++channel) {
    if (const int64_t sum = start(channel); sum != static_cast<int32_t>(sum)) {
      return KIVRA_FAIL(GraphStatus::Unsupported, "dwconv_opt", 0,
                        "bias of channel %zu needs %lld sums, beyond the 32 bits of its word (scale %g)\n", channel,
                        static_cast<long long>(sum), double{scales.elements()[channel]});
    }
  }
  const std::span<int32_t> sums =
      out.elements().first(std::min(out.element_count(), round_up(channels, kChunkChannels)));
  std::ranges::fill(sums, out.quantize(0));
  for (size_t channel = 0; channel < channels; ++channel) sums[channel] = static_cast<int32_t>(start(channel));
  return GraphStatus::Ok;
}

GraphStatus dwconv_scale_bias_shuff(FlatTensor<int32_t>& out, const FlatTensor<float>& scales,
                                    const FlatTensor<int32_t>& shift, const FlatTensor<int32_t>& biases) {
  // The biases may have been padded to whole chunks, and the scales not.
  const size_t channels = std::min<size_t>(biases.dim(kDepth), scales.element_count());
  if (round_up(channels, kChunkChannels) < biases.dim(kDepth)) return GraphStatus::ShapeMismatch;
  const std::span<const int32_t> sums = parameter_span<int32_t>(biases, channels);
  const std::span<ChunkRecord> records = writable_span<ChunkRecord>(out, ceil_div(channels, kChunkChannels));
  const int32_t final_shift = std::max(scalar<int32_t>(shift), 0);
  for (size_t channel = 0; channel < channels; ++channel) {
    const Q15Factor factor = Q15Factor::of(scales.elements()[channel]);
    const ChannelScale scale{factor.multiplier, saturating_add(final_shift, factor.exponent)};
    ChunkRecord& record = records[channel / kChunkChannels];
    record.scales[channel % kChunkChannels] = scale.pack();
    record.biases[channel % kChunkChannels] = sums[channel];
  }
  return GraphStatus::Ok;
}

GraphStatus crouton_convert(LayoutTensor<Ldefs::Crouton2x2_8>& out, const CroutonTensor<uint8_t>& in, Inputs) {
  const Index4 sizes = sizes_of(in);
  if (!Region(out).contains({}, sizes)) return GraphStatus::ShapeMismatch;
  const BlockGrid source(in);
  const Index4& start = source.offset();
  const bool is_served = start.width == 0 || start.width > 3;
  if (!is_served) KIVRA_WARNING("dwconv_opt", 349, "crouton2x2 using reference codes!\n");
  if (!is_served || !has_images(in) || !starts_at_block(out)) {
    copy(Region(out).window({}, sizes), in);
  } else if (!sizes.empty()) {
    for (Coord b = 0; b < sizes.batch; ++b) {
      crouton_cm_to_sm2x2(image_of<kCrouton2x2>(out, b).cropped(sizes).blocks(), source.batch(b),
                          {static_cast<uint32_t>(start.height), static_cast<uint32_t>(start.width)});
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<dwconv_weights_rearrange>, {"DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t"}, op_flags::kPreparesConstants},
    {op<dwconv_bias_convert<uint8_t>>,
     {"DepthwiseConvLayer.opt.convert_bias@fs.t.fB.ff.t*2"},
     op_flags::kPreparesConstants},
    {op<dwconv_bias_convert<uint16_t>>,
     {"DepthwiseConvLayer.opt.convert_bias@fs.t.fH.ff.t*2"},
     op_flags::kPreparesConstants},
    {op<dwconv_scale_bias_shuff>,
     {"DepthwiseConvLayer.opt.bias_scale_shuff@fi.ff.fi.fs"},
     op_flags::kPreparesConstants},
    {op<crouton_convert>, {"DepthwiseConvLayer.opt.to_crouton2x2@C#B.CB.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

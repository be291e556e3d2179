// The scales of a convolution, from the range of its weights to the words of the output stage:
//
//   weights -> factors that bring them into the signed range -> their inverses, for the conversion of the weights
//              factors * channel scales * multiplier -> scale words

#include "kernels/matrix/scale_word.h"
#include "kernels/matrix/weight_conversion.h"
#include "ops/conv/conv_flags.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

using namespace matrix;

// The signed range of a weight, and the bits that its factor keeps, which are those of the scale word.
struct SignedRange {
  int64_t below, above;
  int mantissa_bits;

  float factor_for(int64_t below_zero, int64_t above_zero) const {
    const int64_t excess = std::max(above * below_zero, below * above_zero);
    if (excess <= below * above) return 1;
    const uint32_t last_place = 1u << (24 - mantissa_bits);
    const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(excess) / static_cast<float>(below * above));
    return std::bit_cast<float>(round_down(bits + last_place / 2, last_place));
  }
};

template <typename Code, auto kFindRange>
void conv_scale_from_weight_conversion(Tensor& out, const FlatTensor<Code>& weights) {
  constexpr SignedRange kRange = sizeof(Code) == 1 ? SignedRange{128, 127, 12} : SignedRange{32768, 32639, 22};
  constexpr size_t kStep = kRowBytes / sizeof(Code);
  const size_t outputs = weights.dim(kOutputs);
  const size_t rows = size_of_axes(weights, 0, kOutputs);
  const int64_t zero = weights.interface_offset();
  const std::span<float> factors = writable_span<float>(out, whole_groups(outputs)).first(whole_groups(outputs));

  std::ranges::fill(factors, 1.0f);
  for (size_t first = 0; first < outputs && rows != 0; first += kStep) {
    const size_t count = std::min(kStep, outputs - first);
    Code range[2 * kStep];
    kFindRange(range, weights.data() + first, count, rows, outputs);
    for (size_t i = 0; i < count; ++i) factors[first + i] = kRange.factor_for(zero - range[i], range[kStep + i] - zero);
  }
  WeightFactors::mark_if_unity(factors);
}

void inverse_wtscale_to_qint32(Tensor& out, const FlatTensor<float>& factors) {
  const size_t channels = factors.dim(kDepth);
  const auto from = parameter_span<float>(factors, channels);
  const auto to = writable_span<int32_t>(out, whole_groups(channels));
  for (size_t c = 0; c < whole_groups(channels); ++c) {
    to[c] = c < channels ? round_half_away_to<int32_t>(kUnitFactor / from[c]) : 0;
  }
}

// ---- Combined scales

float positive_or_one(float value) { return std::bit_cast<int32_t>(value) > 0 ? value : 1.0f; }

void combine_scales(Tensor& out, const Tensor& factor_tensor, const Tensor& scale_tensor, float multiplier) {
  const size_t channels = scale_tensor.dim(kDepth);
  const WeightFactors factors(factor_tensor, whole_groups(channels));
  const auto scales = parameter_span<float>(scale_tensor, channels);
  const auto to = writable_span<float>(out, whole_groups(channels));
  for (size_t c = 0; c < whole_groups(channels); ++c) {
    to[c] = positive_or_one(factors[c]) * (c < channels ? positive_or_one(scales[c]) : 1.0f) * multiplier;
  }
}

void conv_combine_scales(Tensor& out, const Tensor& factors, const Tensor& scales, const Tensor& multiplier) {
  combine_scales(out, factors, scales, scalar<float>(multiplier));
}

void conv_combine_scales_shape(Tensor& out, const Tensor& factors, const Tensor& scales,
                               const TensorShape<4>& multiplier) {
  combine_scales(out, factors, scales, std::bit_cast<float>(multiplier.dim(kDepth)));
}

// The updateable forms take a parameter from their output's quantization, where the host can patch it.
void conv_combine_scales_updateable(Tensor& out, const Tensor& factors, const Tensor& scales, const Tensor&) {
  combine_scales(out, factors, scales, out.interface_scale());
}

// ---- Scale words

// The first `count` scales of a tensor, of which those beyond its depth are 0.
template <typename Encode>
void for_each_scale(const Tensor& tensor, size_t count, Encode encode) {
  const auto scales = parameter_span<float>(tensor, tensor.dim(kDepth));
  for (size_t c = 0; c < count; ++c) encode(c, c < tensor.dim(kDepth) ? scales[c] : 0.0f);
}

template <typename Encode>
void write_words(Tensor& out, const Tensor& scales, size_t count, Encode encode) {
  const auto words = writable_span<uint32_t>(out, count);
  for_each_scale(scales, count, [&](size_t c, float scale) { words[c] = encode(scale); });
}

template <typename Encode>
void write_pairs(Tensor& out, const Tensor& scales, size_t count, Encode encode) {
  const auto words = writable_span<uint32_t>(out, 2 * whole_groups(count));
  for_each_scale(scales, count, [&](size_t c, float scale) {
    const ScalePair pair = pack_scale22(encode(scale));
    words[pair_position(c)] = pair.low;
    words[pair_position(c) + 1] = pair.high;
  });
}

Scale adjusted_scale(float multiplier, int mantissa_bits, int exponent_change, uint32_t addend) {
  Scale scale = scale_of(multiplier, mantissa_bits);
  scale.exponent += exponent_change;
  scale.addend = addend;
  return scale;
}

// A multiplier outside the exponent's field is brought into it rather than wrapping round: one below the least keeps
// what the mantissa holds of it, one above the largest becomes the largest word. Padding channels, which scale no
// output, keep the word that the format gives the pattern 0.
Scale within_field_unless_zero(float multiplier, const Scale& scale) {
  return std::bit_cast<uint32_t>(multiplier) == 0 ? scale : with_exponent_floored(with_exponent_capped(scale));
}

void conv_scale_precompute(Tensor& out, const Tensor& scales, const Tensor&) {
  write_words(out, scales, out.dim(kDepth), [](float multiplier) {
    Scale scale = within_field_unless_zero(multiplier, adjusted_scale(multiplier, 11, 0, Scale::kRounding));
    scale.mantissa <<= 1;
    return pack_scale12(scale);
  });
}

void conv_scale_precompute_gen3(Tensor& out, const Tensor& scales, const Tensor& flags) {
  const int change = ConvFlags(flags).has_16_bit_weights() ? 8 : 0;
  write_pairs(out, scales, out.dim(kDepth), [=](float scale) {
    return within_field_unless_zero(scale, adjusted_scale(scale, 22, change, Scale::kRounding));
  });
}

// What undoes the factor by which the unit counts narrow weights.
int word_exponent_change(ConvFlags flags, bool has_16_bit_input) {
  if (!flags.has_4_bit_weights() || (has_16_bit_input && !flags.is_gen7())) return 0;
  if (!flags.has_2_bit_weights()) return -4;
  return flags.has_custom_levels() ? -5 : -6;
}

// `mode` is 0 for 8-bit activations, 1 for 16-bit ones and 2 for 16-bit weights too. An output of another depth than
// the scales' has room for pairs.
void convert_gen3_scales(Tensor& out, const Tensor& scales, uint32_t zero_offset, ConvFlags flags, int32_t mode) {
  const size_t count = whole_groups(scales.dim(kDepth));
  const uint32_t addend = Scale::addend_of(zero_offset) | Scale::kRounding;
  if (scales.dim(kDepth) != out.dim(kDepth) && mode != 0) {
    const int change = flags.has_16_bit_weights() ? 8 : flags.has_widened_weights() ? -2 : 0;
    return write_pairs(out, scales, count, [=](float scale) {
      return within_field_unless_zero(scale, adjusted_scale(scale, 22, change, addend));
    });
  }
  const int change = word_exponent_change(flags, mode != 0);
  write_words(out, scales, count, [=](float scale) {
    const auto within_field = [](const Scale& word) { return with_exponent_floored(with_exponent_capped(word)); };
    if (flags.has_20_bit_scales() && mode == 1) {
      return pack_scale20(within_field(adjusted_scale(scale, 20, change, Scale::kRounding)));
    }
    return pack_scale12(within_field(adjusted_scale(scale, 12, change, flags.drops_addend() ? 0 : addend)));
  });
}

void conv_gen3_scale_precompute(Tensor& out, const Tensor& scales, const Tensor& zero_offset, const Tensor& flags,
                                const Tensor& mode) {
  convert_gen3_scales(out, scales, scalar<uint32_t>(zero_offset), ConvFlags(flags), scalar<int32_t>(mode));
}

void conv_gen3_scale_precompute_shape(Tensor& out, const Tensor& scales, const TensorShape<4>& zero_offset,
                                      const Tensor& flags, const Tensor& mode) {
  convert_gen3_scales(out, scales, zero_offset.dim(kDepth), ConvFlags(flags), scalar<int32_t>(mode));
}

void conv_gen3_scale_precompute_updateable(Tensor& out, const Tensor& scales, const Tensor&, const Tensor& flags,
                                           const Tensor& mode) {
  convert_gen3_scales(out, scales, out.interface_offset(), ConvFlags(flags), scalar<int32_t>(mode));
}

constexpr OpVariant kVariants[] = {
    {op<conv_scale_from_weight_conversion<uint8_t, weight_range_u8>>,
     {"ConvLayer.opt.conv_scale_from_weights@ff.{f,F}B"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_scale_from_weight_conversion<uint16_t, weight_range_u16>>,
     {"ConvLayer.opt.conv_scale_from_weights@ff.{f,F}H"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<inverse_wtscale_to_qint32>, {"invscale_to_qi32@fs.ff"}, op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_combine_scales>,
     {"ConvLayer.opt.combine_scales@ff*3.t"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_combine_scales_shape>, {"ConvLayer.opt.combine_scales_shape@ff*3.s4"}, op_flags::kVector},
    {op<conv_combine_scales_updateable>, {"ConvLayer.opt.combine_scales_updateable@fs.ff*2.t"}, op_flags::kVector},
    {op<conv_scale_precompute>,
     {"ConvLayer.opt.scale_convert@fi.ff.t", "ConvLayer.opt.scale_convert_updateable@fs.ff.t"},
     op_flags::kPreparesConstants},
    {op<conv_scale_precompute_gen3>, {"ConvLayer.opt.scale_convert_gen3@fi.ff.t"}},
    {op<conv_gen3_scale_precompute>,
     {"ConvLayer.opt.scale_convert@fi.ff.t*2.ni"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_gen3_scale_precompute_shape>, {"ConvLayer.opt.scale_convert_shape@fi.ff.s4.t.ni"}, op_flags::kVector},
    {op<conv_gen3_scale_precompute_updateable>,
     {"ConvLayer.opt.scale_convert_updateable@fs.ff.t*2.ni"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

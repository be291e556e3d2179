// Biases in the unit of the matrix unit's sums: from real values, and corrected for the zero offset of the activations,
// whose raw codes the unit multiplies.

#include <algorithm>
#include <span>

#include "kernels/fixed_point.h"
#include "ops/conv/conv_flags.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "conv_opt_helpers";

// The half is added in single precision, and so is rounded itself.
int64_t round_away(float value) { return truncate_to<int64_t>(value + std::copysign(0.5f, value)); }

// Writes the low words of bias(c), and `padding` up to a whole group.
template <typename Bias>
void write_biases(Tensor& out, size_t channels, int32_t padding, Bias bias) {
  const auto words = writable_span<int32_t>(out, whole_groups(channels));
  for (size_t c = 0; c < whole_groups(channels); ++c) words[c] = c < channels ? static_cast<int32_t>(bias(c)) : padding;
}

size_t channels_of(const Tensor& bias) { return bias.rank() >= 4 ? bias.dim(kDepth) : 1; }

// A bias word holds 32 bits. Where a channel's scale is so small that its bias, or the offset carried over that scale,
// needs more, no word gives the channel its codes: the conversion refuses rather than wrap, and writes nothing.
template <typename Bias, typename Scale>
GraphStatus write_biases_within_32_bits(Tensor& out, size_t channels, int32_t padding, Bias bias, Scale scale_of) {
  for (size_t c = 0; c < channels; ++c) {
    if (const int64_t sums = bias(c); sums != static_cast<int32_t>(sums)) {
      return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                        "bias of channel %zu needs %lld sums, beyond the 32 bits of its word (scale %g)\n", c,
                        static_cast<long long>(sums), double{scale_of(c)});
    }
  }
  write_biases(out, channels, padding, bias);
  return GraphStatus::Ok;
}

// The output's step is that of the sums. `offset` is in output codes, which the combined scales turn into sums.
GraphStatus convert_bias(Tensor& out, const Tensor& bias, const Tensor& factor_tensor, const Tensor& scale_tensor,
                         uint32_t offset, const Tensor& shift) {
  const size_t channels = channels_of(bias);
  const WeightFactors factors(factor_tensor, channels);
  const auto scales = parameter_span<float>(scale_tensor, channels);
  const auto word = [&](size_t c) {
    const float sums =
        scalar<float>(bias, c) / (out.interface_scale() * factors[c]) + static_cast<float>(offset) / scales[c];
    return shift_right(round_away(sums), scalar<int32_t>(shift));
  };
  return write_biases_within_32_bits(out, channels, out.interface_offset(), word, [&](size_t c) { return scales[c]; });
}

GraphStatus bias_convert_both(Tensor& out, const Tensor& bias, const Tensor& factors, const Tensor& scales,
                              const Tensor& offset, const Tensor& shift) {
  return convert_bias(out, bias, factors, scales, scalar<uint32_t>(offset), shift);
}

GraphStatus bias_convert_both_updateable(Tensor& out, const Tensor& bias, const Tensor& factors, const Tensor& scales,
                                         const Tensor&, const Tensor& shift) {
  return convert_bias(out, bias, factors, scales, out.interface_offset(), shift);
}

GraphStatus bias_convert_gen3(Tensor& out, const Tensor& bias, const Tensor& factor_tensor,
                              const Tensor& shift_tensor) {
  constexpr int32_t kRoundedShift = 16;
  const int32_t shift = scalar<int32_t>(shift_tensor);
  const float step = std::ldexp(out.interface_scale(), std::max(shift, 0));
  const WeightFactors factors(factor_tensor, channels_of(bias));
  const auto word = [&](size_t c) {
    const float sums = scalar<float>(bias, c) / (step * factors[c]);
    return shift == kRoundedShift ? round_away(sums) : truncate_to<int64_t>(sums);
  };
  return write_biases_within_32_bits(out, channels_of(bias), out.interface_offset(), word,
                                     [&](size_t c) { return step * factors[c]; });
}

// One offset for all channels, and no bias.
GraphStatus bias_convert_simple(Tensor& out, const TensorShape<4>& shape, const Tensor& factors,
                                const Tensor& scale_tensor, const Tensor& offset, const Tensor& shift) {
  const size_t channels = shape.dim(kDepth);
  if (channels == 0) return GraphStatus::Ok;
  const bool is_uniform = WeightFactors(factors, 1).is_unity();
  const auto scales = parameter_span<float>(scale_tensor, is_uniform ? 1 : channels);
  const auto scale_of = [&](size_t c) { return scales[is_uniform ? 0 : c]; };
  const auto word = [&](size_t c) {
    return shift_right(round_away(scalar<float>(offset) / scale_of(c)), scalar<int32_t>(shift));
  };
  return write_biases_within_32_bits(out, channels, is_uniform ? 0 : out.interface_offset(), word, scale_of);
}

// A shift to the left that would carry a bias out of its 32 bits is refused, and nothing is written.
GraphStatus bias_adjust(Tensor& out, const Tensor& in, const Tensor& shift_tensor) {
  const size_t channels = whole_groups(in.dim(kDepth));
  const auto biases = parameter_span<int32_t>(in, channels);
  const int32_t shift = scalar<int32_t>(shift_tensor);
  const auto adjusted = [&](size_t c) { return shift_right(int64_t{biases[c]}, std::max(shift, -32)); };
  for (size_t c = 0; c < channels; ++c) {
    if (const int64_t value = adjusted(c); value != static_cast<int32_t>(value)) {
      return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                        "bias of channel %zu shifted left by %d bits needs %lld sums, beyond the 32 bits of its word\n",
                        c, -shift, static_cast<long long>(value));
    }
  }
  write_biases(out, channels, 0, adjusted);
  return GraphStatus::Ok;
}

void requantize_bias(FlatTensor<int32_t>& out, const Tensor& in, const Tensor&) {
  const auto biases = writable_span<int32_t>(out, in.dim(kDepth));
  for (size_t c = 0; c < in.dim(kDepth); ++c) biases[c] = out.quantize(scalar<float>(in, c));
}

void dequantize_bias_dynamic(Tensor& out, const Tensor& in, const Tensor& first_scale, const Tensor& second_scale) {
  const float scale = scalar<float>(first_scale) * scalar<float>(second_scale);
  const auto biases = writable_span<float>(out, in.dim(kDepth));
  for (size_t c = 0; c < in.dim(kDepth); ++c) biases[c] = scale * scalar<float>(in, c);
}

// ---- The zero offset of the activations

enum class Precision : int32_t { Bytes = 0, WordActivations = 1, WordWeights = 2 };

// How often the unit counts a weight.
int64_t weight_gain(Precision precision, ConvFlags flags) {
  if (flags.has_4_bit_weights() && precision == Precision::Bytes) return 16;
  return flags.has_widened_weights() ? 4 : 1;
}

// By how many bits the unit of the bias exceeds one product.
int bias_unit_bits(Precision precision, ConvFlags flags) {
  if (precision <= Precision::Bytes) return 0;
  if (precision == Precision::WordWeights) return 16;
  return precision == Precision::WordActivations && flags.is_gen7() ? 4 : 8;
}

// Room for the weight sums of every output channel, made when the graph is compiled. An output without rows has no
// channels to correct, and one that stores fewer words has fewer channels than its depth claims.
struct SumRoom {
  WorkArea<int64_t> sums;
};

SumRoom plan_sum_room(Tensor& out, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&) {
  const size_t channels = out.dim(kWidth) != 0 ? std::min<size_t>(out.dim(kDepth), out.total_storage_elements()) : 0;
  return {WorkArea<int64_t>(weight_sum_room(channels, true))};
}

// A start that leaves its 32-bit word can give no code of its channel, whichever stage adds the sums to it, so the
// correction refuses it rather than wrap.
GraphStatus subtract_weight_sums(const SumRoom& room, Tensor& out, const Tensor& weights, int32_t zero_offset,
                                 const Tensor& mode, const Tensor& flag_tensor, const Tensor& bias) {
  const Precision precision{scalar<int32_t>(mode)};
  const ConvFlags flags(flag_tensor);
  const size_t rows = out.dim(kWidth), channels = out.dim(kDepth), bias_stride = bias.dim(kDepth);
  if (rows * channels == 0) return GraphStatus::Ok;
  const auto to = writable_span<int32_t>(out, rows * channels);
  const auto from = parameter_span<int32_t>(bias, flags.drops_bias() ? 0 : (rows - 1) * bias_stride + channels);

  const std::span<int64_t> sums = room.sums.part(OsS{});
  if (zero_offset == 0) {
    std::ranges::fill(sums.first(channels), 0);
  } else {
    weight_sums(sums, weights, channels, precision == Precision::WordWeights);
  }
  const int64_t gain = weight_gain(precision, flags) * static_cast<uint16_t>(zero_offset);
  const auto start = [&](size_t row, size_t c) {
    const int64_t correction = rounding_shift_right(sums[c] * gain, bias_unit_bits(precision, flags));
    return (flags.drops_bias() ? 0 : from[row * bias_stride + c]) - correction;
  };
  for (size_t c = 0; c < channels; ++c) {
    for (size_t row = 0; row < rows; ++row) {
      if (const int64_t value = start(row, c); value != static_cast<int32_t>(value)) {
        return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                          "start of channel %zu needs %lld sums once the input's zero offset is taken out, beyond "
                          "the 32 bits of its word\n",
                          c, static_cast<long long>(value));
      }
    }
  }
  for (size_t c = 0; c < channels; ++c) {
    for (size_t row = 0; row < rows; ++row) to[row * channels + c] = static_cast<int32_t>(start(row, c));
  }
  return GraphStatus::Ok;
}

GraphStatus sumweight_bias_update(const SumRoom& room, Tensor& out, const Tensor& weights, const Tensor& zero_offset,
                                  const Tensor& mode, const Tensor& flags, const Tensor& bias) {
  return subtract_weight_sums(room, out, weights, scalar<int32_t>(zero_offset), mode, flags, bias);
}

GraphStatus sumweight_bias_update_shape(const SumRoom& room, Tensor& out, const Tensor& weights,
                                        const TensorShape<4>& zero_offset, const Tensor& mode, const Tensor& flags,
                                        const Tensor& bias) {
  return subtract_weight_sums(room, out, weights, zero_offset.dim(kDepth), mode, flags, bias);
}

GraphStatus sumweight_bias_update_updateable(const SumRoom& room, Tensor& out, const Tensor& weights, const Tensor&,
                                             const Tensor& mode, const Tensor& flags, const Tensor& bias) {
  return subtract_weight_sums(room, out, weights, out.interface_offset(), mode, flags, bias);
}

constexpr OpVariant kVariants[] = {
    {op<bias_convert_both>, {"ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni"}, op_flags::kPreparesConstants},
    {op<bias_convert_both_updateable>, {"ConvLayer.opt.convert_bias_updateable@fs.t.ff*2.t.ni"}},
    {op<bias_convert_gen3>, {"ConvLayer.gen3.opt.convert_bias@fs.t.ff.{ni,fi}"}},
    {op<bias_convert_simple>, {"ConvLayer.opt.convert_bias.simple@{f,F}s.s4.ff*2.t.ni"}, op_flags::kVector},
    {op<bias_adjust>, {"ConvLayer.opt.adjust_bias@fs*2.ni"}, op_flags::kVector},
    {op<requantize_bias>, {"requant_bias@fs.ff*2"}},
    {op<dequantize_bias_dynamic>, {"dequantize_bias_dynamic@ff.fs.ff*2"}},
    {compiled_op<sumweight_bias_update, plan_sum_room>,
     {"ConvLayer.opt.bias_weight_update@{f,F}s.{x,X}{wb,pb,sb}.{ni,fi}.ni.t.fs"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {compiled_op<sumweight_bias_update_shape, plan_sum_room>,
     {"ConvLayer.opt.bias_weight_update_shape@fs.x{wb,pb,sb}.s4.ni.t.fs"},
     op_flags::kVector},
    {compiled_op<sumweight_bias_update_updateable, plan_sum_room>,
     {"ConvLayer.opt.bias_weight_update_updateable@{f,F}s.{x,X}{wb,pb,sb}.{ni,fi}.ni.t.fs"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

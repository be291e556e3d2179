/*
 * Splits real multipliers into the mantissas and exponents of scale words, and stores those words,
 * with the biases, in rows for the stages of an output conversion. The steps are to be checked
 * with `accepts` first, because constructing a table already writes the biases. The constructor
 * takes views of both outputs, and `set` and `bias` then write through them by row and channel.
 */
#include "ops/conv/prepare/activation_table.h"

#include "ops/conv/weight_tensor.h"
#include "platform/log.h"

namespace kivra {

using namespace matrix;

Scale split_mantissa_exponent(float x, int width, int fraction_bits) {
  constexpr int kTolerance = 7;
  if (x == 0) return {};

  int exponent = 0;
  float scaled;
  if (x > 1) {
    scaled = std::ldexp(std::frexp(x, &exponent), fraction_bits);
  } else {
    if (std::ldexp(x, fraction_bits + kTolerance) < 1) {
      exponent = -kTolerance - 2;
      KIVRA_WARNING("conv_activations", 54, "extreme value: %e, used tolerance: %d, might not be integral!\n", x,
                    exponent);
    } else if (std::ldexp(x, fraction_bits) < 1) {
      // Seven more bits are kept for a small value: with 20 fraction bits, 2^-22 becomes mantissa
      // 32 and exponent -7, where exponent 0 would leave none of it.
      exponent = -kTolerance;
    }
    scaled = std::ldexp(x, fraction_bits - exponent) + 0.5f;
  }
  const auto mantissa = static_cast<uint64_t>(truncate_to<int64_t>(scaled));
  // Bits beyond the width are cut off and the exponent makes up for them: 1 at width 20 and 20
  // fraction bits goes from 2^20 to 2^19 with exponent 1.
  const int excess = std::max(static_cast<int>(std::bit_width(mantissa)) - width, 0);
  return {static_cast<uint32_t>(mantissa >> excess), exponent + excess};
}

bool ActivationTable::accepts(const Tensor& sum_steps, const OutputEncoding& output) {
  // Within this range nothing overflows on the way, so every search ends.
  constexpr float kLargestStep = 0x1p60f;
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    const float step = scalar<float>(sum_steps, c);
    // Written as a negation so that a NaN is refused as well.
    if (!(step >= 0 && step < kLargestStep)) return false;
  }
  return output.step > 1 / kLargestStep && output.step < kLargestStep;
}

ActivationTable::ActivationTable(Tensor& scales, Tensor& biases, const Tensor& input_biases, size_t channels,
                                 size_t rows, Format format)
    : format_(format), scale_stride_(scales.dim(kDepth)), bias_stride_(biases.dim(kDepth)) {
  if (channels == 0) return;
  const size_t words = format == Format::Pairs ? 2 * whole_groups(channels) : channels;
  // Rows lie a full depth apart, but the last needs room only for the words it uses.
  scales_ = writable_span<uint32_t>(scales, (rows - 1) * scale_stride_ + words);
  biases_ = writable_span<int32_t>(biases, (rows - 1) * bias_stride_ + channels);
  const auto from = parameter_span<int32_t>(input_biases, channels);
  for (size_t row = 0; row < rows; ++row) std::copy_n(from.data(), channels, &bias(row, 0));
}

// An exponent below the word's least gives up bits of the mantissa at exponent 0, rather than wrapping round to a large
// one.
void ActivationTable::set(size_t row, size_t channel, const Scale& unfloored) const {
  const Scale scale = with_exponent_floored(unfloored);
  uint32_t* const words = &scales_[row * scale_stride_];
  if (format_ == Format::Pairs) {
    store_unaligned(words + pair_position(channel), pack_scale22(scale));
  } else {
    words[channel] = format_ == Format::Words12 ? pack_scale12(scale) : pack_scale20(scale);
  }
}

int narrow_weight_exponent(ConvFlags flags) {
  if (flags.has_4_bit_weights()) return -4;
  return flags.weight_bits() == 0 ? 0 : static_cast<int>(flags.weight_bits()) - 8;
}

}  // namespace kivra

// The bias and scale table of a convolution has the sizes [1, groups of 32 channels, rows, 64 or 128 words]. These ops
// put it together: from finished scale words and biases, or in one step with the correction for the zero offset.

#include <algorithm>
#include <span>

#include "kernels/fixed_point.h"
#include "kernels/matrix/output_stage.h"
#include "ops/conv/conv_flags.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

using namespace matrix;

// The modes of a table of 128 words; any other holds pairs by even and odd channels.
constexpr int32_t kByteScales = 0;
constexpr int32_t kEvenOddPairs = 1;
constexpr int32_t kOrderedPairs = 2;

class Table {
 public:
  Table(Tensor& tensor, size_t width)
      : groups_(tensor.dim(kWidth) != 0 ? tensor.dim(kHeight) : 0),
        rows_(tensor.dim(kWidth)),
        width_(width),
        words_(writable_span<uint32_t>(tensor, groups_ * rows_ * width)) {}

  size_t rows() const { return rows_; }
  size_t channels() const { return groups_ * kGroupColumns; }

  uint32_t* entry(size_t channel, size_t row) const {
    return &words_[(channel / kGroupColumns * rows_ + row) * width_];
  }

  // `half` is the second 64 words of a wide entry.
  void set_word(size_t channel, size_t row, uint32_t scale, uint32_t bias, size_t half = 0) const {
    uint32_t* const words = entry(channel, row) + half * kEntryWords + channel % kGroupColumns;
    words[0] = scale;
    words[kGroupColumns] = bias;
  }

  void set_pair(size_t channel, size_t row, EntryFormat format, ScalePair scale, uint32_t bias) const {
    uint32_t* const words = entry(channel, row) + pair_in_entry(format, channel % kGroupColumns);
    words[0] = scale.low;
    words[1] = scale.high;
    words[kGroupColumns] = bias;
    words[kGroupColumns + 1] = 0;
  }

  // The words of a tensor with rows `stride` apart, of which the table needs `used` each.
  std::span<const uint32_t> source(const Tensor& tensor, size_t stride, size_t used) const {
    return parameter_span<uint32_t>(tensor, used == 0 ? 0 : (rows_ - 1) * stride + used);
  }

 private:
  size_t groups_, rows_, width_;
  std::span<uint32_t> words_;
};

ScalePair pair_of(std::span<const uint32_t> pairs, size_t channel) {
  return {pairs[pair_position(channel)], pairs[pair_position(channel) + 1]};
}

// The word that yields the high byte of what `word` yields.
uint32_t high_byte_scale(uint32_t word) {
  Scale scale = unpack_scale12(word);
  scale.exponent -= 8;
  return pack_scale12(scale);
}

GraphStatus shuffle(Tensor& out, const Tensor& scale_tensor, const Tensor& bias_tensor, int32_t mode) {
  const size_t width = out.dim(kDepth);
  if (width != kEntryWords && width != kPairedEntryWords) {
    return KIVRA_FAIL(GraphStatus::Failed, "conv_opt_helpers", 50, "Oops, old style bias scale dims\n");
  }
  const Table table(out, width);
  const bool has_pairs = width == kPairedEntryWords && mode != kByteScales;
  const EntryFormat format = mode == kOrderedPairs ? EntryFormat::OrderedPairs : EntryFormat::EvenOddPairs;
  const size_t scale_stride = scale_tensor.dim(kDepth), bias_stride = bias_tensor.dim(kDepth);
  const auto scales = table.source(scale_tensor, scale_stride, table.channels() * (has_pairs ? 2 : 1));
  const auto biases = table.source(bias_tensor, bias_stride, table.channels());

  for (size_t c = 0; c < table.channels(); ++c) {
    for (size_t row = 0; row < table.rows(); ++row) {
      const auto row_scales = scales.subspan(row * scale_stride);
      const uint32_t bias = biases[row * bias_stride + c];
      if (has_pairs) {
        table.set_pair(c, row, format, pair_of(row_scales, c), bias);
      } else {
        table.set_word(c, row, row_scales[c], bias);
        if (width == kPairedEntryWords) table.set_word(c, row, high_byte_scale(row_scales[c]), bias, 1);
      }
    }
  }
  return GraphStatus::Ok;
}

template <int32_t kMode>
GraphStatus conv_scale_bias_shuff(Tensor& out, const Tensor& scales, const Tensor& biases) {
  return shuffle(out, scales, biases, kMode);
}

GraphStatus conv_scale_bias_shuff_ex(Tensor& out, const Tensor& scales, const Tensor& biases, const Tensor& mode) {
  return shuffle(out, scales, biases, scalar<int32_t>(mode));
}

// ---- With the zero offset

// Room for the weight sums of every channel of a table, made when the graph is compiled. A group of channels takes at
// least a word of the table, so a table that stores fewer words has fewer groups than its sizes claim.
struct SumRoom {
  WorkArea<int64_t> sums;
};

SumRoom sum_room(const Tensor& table) {
  const size_t groups =
      table.dim(kWidth) != 0 ? std::min<size_t>(table.dim(kHeight), table.total_storage_elements()) : 0;
  return {WorkArea<int64_t>(weight_sum_room(groups * kGroupColumns, true))};
}

SumRoom plan_update_sums(Tensor& out, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                         const Tensor&) {
  return sum_room(out);
}

SumRoom plan_prepare_sums(Tensor& out, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                          const Tensor&, const Tensor&, const Tensor&, const Tensor&) {
  return sum_room(out);
}

// What the zero offset of the activations adds to each channel's sum, in the room that the plan made.
std::span<const int64_t> offset_sums(const SumRoom& room, const Tensor& weights, size_t channels, bool are_16_bit,
                                     const Tensor& zero_offset, int64_t gain) {
  const int64_t offset = static_cast<uint16_t>(scalar<int32_t>(zero_offset));
  const std::span<int64_t> sums = room.sums.part(OsS{});
  if (offset == 0) {
    std::ranges::fill(sums.first(channels), 0);
  } else {
    weight_sums(sums, weights, channels, are_16_bit);
    for (int64_t& sum : sums.first(channels)) sum *= gain * offset;
  }
  return sums.first(channels);
}

// Reads the zero offset at every execution, so that it may change between them.
void sumweight_bias_update_and_shuffle(const SumRoom& room, Tensor& out, const Tensor& weights,
                                       const Tensor& scale_tensor, const Tensor& bias_tensor, const Tensor& zero_offset,
                                       const Tensor& flag_tensor, const Tensor& mode_tensor) {
  const int32_t mode = scalar<int32_t>(mode_tensor);
  const ConvFlags flags(flag_tensor);
  const Table table(out, mode == 0 ? kEntryWords : kPairedEntryWords);
  const size_t scale_stride = table.channels() * (mode == 0 ? 1 : 2);
  const auto scales = table.source(scale_tensor, scale_stride, scale_stride);
  const auto biases = table.source(bias_tensor, table.channels(), flags.drops_bias() ? 0 : table.channels());
  const auto sums =
      offset_sums(room, weights, table.channels(), false, zero_offset, mode == 0 && flags.has_4_bit_weights() ? 16 : 1);

  for (size_t c = 0; c < table.channels(); ++c) {
    const auto correction = static_cast<uint32_t>(rounding_shift_right(sums[c], mode == kEvenOddPairs ? 8 : 0));
    for (size_t row = 0; row < table.rows(); ++row) {
      const auto row_scales = scales.subspan(row * scale_stride);
      const uint32_t bias = (flags.drops_bias() ? 0 : biases[row * table.channels() + c]) - correction;
      if (mode == kEvenOddPairs) {
        table.set_pair(c, row, EntryFormat::EvenOddPairs, pair_of(row_scales, c), bias);
      } else if (mode == 0) {
        table.set_word(c, row, row_scales[c], bias);
      } else {
        const size_t word = c / kGroupColumns * kEntryWords + c % kGroupColumns;
        table.set_word(c, row, row_scales[word], bias);
        table.set_word(c, row, row_scales[word + kGroupColumns], 0, 1);
      }
    }
  }
}

// The table's bias counts 256 sums, so what the low byte of a finer one is worth goes into the addend.
uint32_t addend_for(const Scale& scale, uint32_t low_byte, int32_t output_offset) {
  constexpr int64_t kLargestAddend = (1 << 20) - 1;
  const int64_t sixteenths = rounding_shift_right(int64_t{scale.mantissa} * low_byte, 41 - scale.exponent);
  return static_cast<uint32_t>(
      clamp_to<int64_t>(sixteenths + int64_t{output_offset} * 16 + Scale::kRounding, 0, kLargestAddend));
}

// A whole table for 16-bit activations, from real biases and scales.
template <bool kWordWeights>
void bias_scale_prepare(const SumRoom& room, Tensor& out, const Tensor& weights, const Tensor& bias,
                        const Tensor& scale_tensor, const Tensor& input_step, const Tensor& weight_steps,
                        const Tensor& zero_offset, const Tensor& output_offset, const Tensor& flag_tensor,
                        const Tensor&) {
  constexpr int kDroppedBits = kWordWeights ? 8 : 0;
  constexpr EntryFormat kFormat = kWordWeights ? EntryFormat::OrderedPairs : EntryFormat::EvenOddPairs;
  const ConvFlags flags(flag_tensor);
  const Table table(out, kPairedEntryWords);
  const int gain_bits = flags.has_widened_weights() ? 2 : 0;
  const size_t biases =
      flags.drops_bias() ? 0 : std::min<size_t>(bias.rank() >= 4 ? bias.dim(kDepth) : 1, table.channels());
  const WeightFactors steps(weight_steps, biases);
  const auto scales = parameter_span<float>(scale_tensor, table.channels());
  const auto sums = offset_sums(room, weights, table.channels(), kWordWeights, zero_offset, 1 << gain_bits);

  for (size_t c = 0; c < table.channels(); ++c) {
    int64_t fine_bias = 0;
    if (c < biases) {
      const float step = std::ldexp(scalar<float>(input_step) * steps[c], kDroppedBits - gain_bits);
      fine_bias = truncate_to<int64_t>(scalar<float>(bias, c) / step);
    }
    fine_bias = wrapping_sub(fine_bias, sums[c] >> kDroppedBits);

    Scale scale = scale_of(scales[c], 22);
    scale.exponent += kWordWeights ? kDroppedBits : -gain_bits;
    scale = with_exponent_capped(scale);
    scale.addend = addend_for(scale, static_cast<uint8_t>(fine_bias), scalar<int32_t>(output_offset));
    for (size_t row = 0; row < table.rows(); ++row) {
      table.set_pair(c, row, kFormat, pack_scale22(scale), static_cast<uint32_t>(fine_bias >> 8));
    }
  }
}

constexpr OpVariant kVariants[] = {
    {op<conv_scale_bias_shuff<kByteScales>>,
     {"ConvLayer.opt.bias_scale_shuff@fi*2.{fs,fi}"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_scale_bias_shuff<kOrderedPairs>>,
     {"ConvLayer.opt.bias_scale_shuff.a16w16@fi*2.{fs,fi}"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<conv_scale_bias_shuff_ex>,
     {"ConvLayer.opt.bias_scale_shuff@fi*2.{fs,fi}.t", "ConvLayer.opt.bias_scale_shuff@Fi.fi.Fs.t"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {compiled_op<sumweight_bias_update_and_shuffle, plan_update_sums>,
     {"ConvLayer.bias_update_and_fused_shuffle@{fi.xsb,Fi.Xsb}.fi.fs.t*3"},
     op_flags::kVector},
    {compiled_op<bias_scale_prepare<false>, plan_prepare_sums>,
     {"ConvLayer.bias_scale_prepare_compensation@{fi.xsb,Fi.Xsb}.t.ff.t.ff.t*4"},
     op_flags::kVector},
    {compiled_op<bias_scale_prepare<true>, plan_prepare_sums>,
     {"ConvLayer.bias_scale_prepare_compensation.a16w16@{fi.x,Fi.X}{wb,pb,sb}.t.ff.t.ff.t*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// ReLU, hard swish and PReLU as stages of the output conversion, for 16-bit outputs.

#include "ops/conv/prepare/activation_table.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using matrix::Rectify;
using matrix::Scale;
using Format = ActivationTable::Format;

constexpr int kPairBits = 22;
constexpr int kWordBits = 20;
// The most steps that the expected range of a sum may take after the pre-shift. A range of 2^28
// steps is shifted by 2 bits, which makes the step four times as large.
constexpr float kPreShiftLimit = 1 << 26;
constexpr int kBaseExponent = 7;
constexpr int32_t kLargestCode = 65535;

// The exponent that undoes the gain of narrow weights, as hard swish and PReLU reckon it.
int weight_exponent(ConvFlags flags) {
  // Weights of 4 bits give -4. Those of 2 bits give 0 here, whereas `narrow_weight_exponent` takes
  // 8 from their width too, so the two functions are not interchangeable.
  return flags.weight_bits() == 0 || flags.has_2_bit_weights() ? 0 : static_cast<int>(flags.weight_bits()) - 8;
}

// A straight line through zero: 4096 times the codes that one shifted sum is worth.
struct Line {
  // Only the size of the slope is kept; a caller that needs its sign has to carry it separately.
  // With a slope of 0.5, a sum step half the output's and no shift, the multiplier is 0.5 * 0.5 *
  // 4096 = 1024.
  Line(float slope, float range, float sum_step, const OutputEncoding& output) {
    const auto shift = find_pre_shift<double>(range, sum_step, kPreShiftLimit);
    multiplier = std::abs(slope) * shift.step / output.step * 4096;
    pre_shift = shift.bits;
  }

  Scale scale(int mantissa_bits, int exponent, uint32_t addend, Rectify rectify) const {
    // Four fraction bits beyond the mantissa's are dropped again by the split when the multiplier
    // is above 1. For 1024 and 22 bits, 2^25 is cut to mantissa 2^21 with exponent 15, and 2^21 *
    // 2^(15 - 26) is 1024 again.
    const Scale split = split_mantissa_exponent(static_cast<float>(multiplier), mantissa_bits, mantissa_bits + 4);
    return {split.mantissa, split.exponent + kBaseExponent + exponent - pre_shift, addend, rectify};
  }

  // The worth of a sum before its pre-shift. Lines may have different shifts, so their multipliers
  // can be compared or subtracted only after this: 4096 at a shift of 2 equals 1024 at none.
  double unshifted() const { return std::ldexp(multiplier, -pre_shift); }

  double multiplier;
  int pre_shift;
};

GraphStatus genRelu16bParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                             const Tensor& step, const Tensor& offset, const Tensor&, const Tensor&,
                             const Tensor& flags) {
  const OutputEncoding output(step, offset);
  const int exponent = narrow_weight_exponent(ConvFlags(flags));
  // Refused before the table is constructed, so neither output has been touched.
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 1, Format::Pairs);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    // The range ends at the value of the largest output code, as sums beyond it saturate anyway.
    const Line identity(1, output.value_of(kLargestCode), scalar<float>(sum_steps, c), output);
    table.set(0, c, identity.scale(kPairBits, exponent, output.addend(), Rectify::KeepPositive));
  }
  return GraphStatus::Ok;
}

// The first stage computes y / 6 + 1 / 2 in units of the second's mantissa, and gates it.
GraphStatus genHardSwish16bParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                                  const Tensor& step, const Tensor& offset, Inputs flag_list) {
  constexpr int kSlopeFractionBits = 54;
  const OutputEncoding output(step, offset);
  const int base_exponent = kBaseExponent + weight_exponent(optional_flags(flag_list));
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const auto multiplier_for = [&](float sum_step) { return sum_step / output.step * 65536; };
  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 2, Format::Pairs);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    // The gate may take the shift below zero. A multiplier of 3 is halved twice to 0.75, which
    // takes the bits from 0 to -2; subtracting them from the exponent below then adds 2 and
    // restores the gain.
    const auto shift =
        shift_for_gate(find_pre_shift(output.value_of(kLargestCode), scalar<float>(sum_steps, c), kPreShiftLimit),
                       kPairBits, multiplier_for);
    const float multiplier = multiplier_for(shift.step);
    const Scale slope =
        split_mantissa_exponent(static_cast<float>(shift.step / 6.0 * multiplier), kPairBits, kSlopeFractionBits);
    // Only the mantissa of this half is used, as the addend of the first stage. For a half from
    // 2^-20 up to 1 the exponent is 0, so nothing is lost: a multiplier of 0.75 gives 0.375 * 2^20
    // = 393216.
    const Scale half = split_mantissa_exponent(multiplier / 2, kWordBits, kWordBits);
    const Scale identity = split_mantissa_exponent(multiplier, kPairBits, kPairBits);
    const int exponent = base_exponent - shift.bits;
    // Both stages take the same correction for the shift and the weights, but the output's offset
    // enters only in the second.
    table.set(0, c, {slope.mantissa, slope.exponent + exponent, half.mantissa});
    table.set(1, c, {identity.mantissa, identity.exponent + exponent, output.addend()});
  }
  return GraphStatus::Ok;
}

// Single words have no room for the zero offset, which goes into the bias of the first stage. That stage is the flatter
// line for all sums, and the second adds the difference on the steeper side.
bool set_prelu_words(const ActivationTable& table, size_t channel, const Line& negative, const Line& positive,
                     const OutputEncoding& output, int exponent) {
  const bool negative_is_steeper = positive.unshifted() < negative.unshifted();
  const Line& flatter = negative_is_steeper ? positive : negative;
  Line difference = negative_is_steeper ? negative : positive;
  // The flatter line is first brought to the steeper one's shift. With a slope of 0.25, equal
  // steps and no shifts, the lines are 1024 and 4096 and the difference is 3072: negative sums get
  // 1024, positive ones 1024 + 3072 = 4096.
  difference.multiplier -= std::ldexp(flatter.unshifted(), difference.pre_shift);

  if (output.offset != 0) {
    // The offset is divided by the flatter line's worth, so a flat line of 0 can carry no offset.
    // A slope of 0 is therefore accepted only with an offset of 0.
    if (flatter.multiplier == 0) return false;
    const auto offset_in_sums = static_cast<float>(16.0 * output.offset / flatter.unshifted());
    // With an offset of 128 and an unshifted multiplier of 1024, the bias grows by 16 * 128 / 1024
    // = 2. It is added to the copy of the input's bias that the table's constructor put there.
    table.bias(0, channel) = wrapping_add(table.bias(0, channel), round_half_away_to<int32_t>(offset_in_sums));
  }
  const uint32_t addend = negative_is_steeper ? Scale::kRounding : 0;
  const Rectify side = negative_is_steeper ? Rectify::KeepNegative : Rectify::KeepPositive;
  table.set(0, channel, flatter.scale(kWordBits, exponent, addend, Rectify::None));
  table.set(1, channel, difference.scale(kWordBits, exponent, addend, side));
  return true;
}

// The second encoding is that of the values before the activation, and bounds the negative side.
GraphStatus genPrelu16bParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                              const Tensor& step, const Tensor& offset, const Tensor& inner_step,
                              const Tensor& inner_offset, const Tensor& slopes, Inputs flag_list) {
  const OutputEncoding output(step, offset), inner(inner_step, inner_offset);
  const ConvFlags flags = optional_flags(flag_list);
  const int exponent = weight_exponent(flags);
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const Format format = flags.asks_for_20_bit_scales() ? Format::Words20 : Format::Pairs;
  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 2, format);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    const float slope = slope_of(slopes, c);
    const float sum_step = scalar<float>(sum_steps, c);
    // Code 0 stands for the lowest value before the activation: with a step of 0.01 and an offset
    // of 1000 it is -10, for a range of 10. A slope below -1 takes the range from the top code
    // instead.
    const Line negative(slope, std::abs(inner.value_of(slope < -1 ? kLargestCode : 0)), sum_step, output);
    const Line positive(1, std::abs(output.value_of(kLargestCode)), sum_step, output);
    if (format == Format::Words20) {
      if (!set_prelu_words(table, c, negative, positive, output, exponent)) return GraphStatus::BadParameter;
      continue;
    }
    Scale first = negative.scale(kPairBits, exponent, output.addend(), Rectify::KeepNegative);
    // The line holds the slope's absolute value, so its sign has to be restored here.
    first.negate = slope < 0;
    table.set(0, c, first);
    // The zero offset is already in the first stage's addend; a second one here would count it
    // twice.
    table.set(1, c, positive.scale(kPairBits, exponent, Scale::kNoLimit, Rectify::KeepPositive));
  }
  return GraphStatus::Ok;
}

void genPrelu16bControls(Tensor& out) {
  // This op has no operand but its output, so the depth alone decides which sequence is written.
  if (out.dim(kDepth) == 4) return write_controls<0x401, 0x20D, 0x100405, 0x100204>(out);
  write_controls<1, 4>(out);
}

// The two hard swish control entries differ only in bit 20 of their last two words. Fixed
// sequences need no function of their own, as the template's arguments are the words.
constexpr OpVariant kVariants[] = {
    {op<genRelu16bParams>, {"genDULMARRelu16bParams@fi*2.fs.t*6"}, op_flags::kPreparesConstants},
    {op<genHardSwish16bParams>, {"genDULMARHardSwish16bParams@fi*2.fs.t*{3,4}"}, op_flags::kPreparesConstants},
    {op<genPrelu16bParams>, {"genDULMARPrelu16bParams@fi*2.fs.t*{6,7}"}, op_flags::kPreparesConstants},
    {op<write_controls<0x401, 0x20C>>, {"genDULMARRelu16bControls@fi"}, op_flags::kPreparesConstants},
    {op<write_controls<0x401, 0x20D, 0x409, 0x208>>,
     {"genDULMARHardSwish16bControls@fi"},
     op_flags::kPreparesConstants},
    {op<write_controls<0x401, 0x20D, 0x100409, 0x100208>>,
     {"genDULMARHardSwish16bControls^010@fi"},
     op_flags::kPreparesConstants},
    {op<genPrelu16bControls>, {"genDULMARPrelu16bControls@fi"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

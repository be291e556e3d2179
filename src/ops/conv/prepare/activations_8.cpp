// ReLU, hard swish and PReLU as stages of the output conversion, for 8-bit outputs.

#include "ops/conv/prepare/activation_table.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using matrix::Rectify;
using matrix::Scale;

constexpr int kMantissaBits = 12;
constexpr float kPreShiftLimit = 1 << 14;
constexpr int kBaseExponent = 19;
constexpr int32_t kLargestCode = 255;
constexpr float kSixteenths = 16;
constexpr auto kFormat = ActivationTable::Format::Words12;

// `multiplier` gives sixteenths of a code for one shifted sum.
Scale stage(float multiplier, int pre_shift, int fraction_bits = kMantissaBits) {
  // Asking for more fraction bits than the mantissa's own yields a result in finer units, which
  // the first hard swish stage needs.
  Scale scale = split_mantissa_exponent(multiplier, kMantissaBits, fraction_bits);
  // The exponent gives back what the pre-shift already took from the sum: 19 is added without a
  // pre-shift, but only 16 after one of 3 bits.
  scale.exponent += kBaseExponent - pre_shift;
  return scale;
}

// Takes only mantissa, exponent and sign from `scale`; an addend or rectifier set there earlier is
// lost. The exponent for narrow weights comes in here, so callers work with exponents that don't
// yet include it.
Scale finished(Scale scale, ConvFlags flags, uint32_t addend, Rectify rectify = Rectify::None) {
  return {scale.mantissa, scale.exponent + narrow_weight_exponent(flags), addend, rectify, scale.negate};
}

GraphStatus genReluParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                          const Tensor& step, const Tensor& offset, Inputs flag_list) {
  const OutputEncoding output(step, offset);
  const ConvFlags flags = optional_flags(flag_list);
  // Refuses before the table exists, so no entry has been written by then.
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 1, kFormat);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    // The range is the real value of code 255, since larger results saturate anyway.
    const auto shift = find_pre_shift(output.value_of(kLargestCode), scalar<float>(sum_steps, c), kPreShiftLimit);
    // With a shifted step of 0.25 and an output step of 0.5, one shifted sum is worth half a code,
    // so the multiplier is 8.
    const Scale identity = stage(shift.step / output.step * kSixteenths, shift.bits);
    table.set(0, c, finished(identity, flags, output.addend() | Scale::kRounding, Rectify::KeepPositive));
  }
  return GraphStatus::Ok;
}

// The first stage computes y / 6 + 1 / 2 in units of the second's mantissa, and gates it.
GraphStatus genHardSwishParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                               const Tensor& step, const Tensor& offset, Inputs flag_list) {
  const OutputEncoding output(step, offset);
  const ConvFlags flags = optional_flags(flag_list);
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const float gain = 1 / output.step * kSixteenths;
  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 2, kFormat);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    // The lambda has to stay the same formula as `multiplier` below, because the shift is chosen
    // for the multiplier it returns.
    const auto shift =
        shift_for_gate(find_pre_shift(output.value_of(kLargestCode), scalar<float>(sum_steps, c), kPreShiftLimit),
                       kMantissaBits, [=](float sum_step) { return gain * sum_step; });
    const float multiplier = gain * shift.step;
    const Scale identity = stage(multiplier, shift.bits);
    // One factor of the step turns the sum into y, the other belongs to the second stage's
    // multiplier, in whose units this result is; hence twice the fraction bits.
    const Scale slope = stage(gain * (shift.step * shift.step) * (1.0f / 6), shift.bits, 2 * kMantissaBits);
    // The addend is the 1 / 2 in the same units: y = -3 gives 0 and y = 3 gives the whole
    // multiplier.
    table.set(0, c, finished(slope, flags, stage(multiplier / 2, shift.bits).mantissa));
    // Offset and rounding belong to this last stage; in the first they would alter the gate.
    table.set(1, c, finished(identity, flags, output.addend() | Scale::kRounding));
  }
  return GraphStatus::Ok;
}

// One side of a PReLU, for sums up to `range`. What the exponent's field cannot hold goes into the mantissa.
Scale prelu_side(float slope, float range, float sum_step, const OutputEncoding& output) {
  // Dividing by the slope gives the input at which the output reaches its end: a range of -12.8
  // with slope 0.25 needs sums up to 51.2. A zero slope has no such input and must not divide.
  const auto shift = find_pre_shift(slope == 0 ? 0 : std::abs(range / slope), sum_step, kPreShiftLimit);
  const float multiplier = std::abs(slope) * shift.step / output.step * kSixteenths;
  Scale scale = stage(multiplier, shift.bits);
  if (scale.exponent < 0) scale = {stage(std::ldexp(multiplier, scale.exponent), 0).mantissa, 0};
  // Has to follow the branch above, which replaces the whole scale. The multiplier was built from
  // the slope's magnitude, so the sign survives only here.
  scale.negate = slope < 0;
  return scale;
}

GraphStatus genPreluParams(Tensor& scales, Tensor& biases, const Tensor& input_biases, const Tensor& sum_steps,
                           const Tensor& step, const Tensor& offset, const Tensor& slopes, Inputs flag_list) {
  const OutputEncoding output(step, offset);
  const ConvFlags flags = optional_flags(flag_list);
  if (!ActivationTable::accepts(sum_steps, output)) return GraphStatus::BadParameter;

  const ActivationTable table(scales, biases, input_biases, sum_steps.dim(kDepth), 2, kFormat);
  for (size_t c = 0; c < sum_steps.dim(kDepth); ++c) {
    const float slope = slope_of(slopes, c);
    const float sum_step = scalar<float>(sum_steps, c);
    // A negative slope turns negative sums into positive outputs, so the limit is then the top
    // code instead of code 0.
    const Scale negative = prelu_side(slope, output.value_of(slope < 0 ? kLargestCode : 0), sum_step, output);
    const Scale positive = prelu_side(1, output.value_of(kLargestCode), sum_step, output);
    table.set(0, c, finished(negative, flags, output.addend() | Scale::kRounding, Rectify::KeepNegative));
    // Each stage keeps one sign of the sum. The offset and rounding are already in the first
    // stage's addend and must not count twice.
    table.set(1, c, finished(positive, flags, Scale::kNoLimit, Rectify::KeepPositive));
  }
  return GraphStatus::Ok;
}

// In the signatures, `t*{3,4}` stands for sum steps, step and offset, plus the optional flags;
// PReLU's slopes make that 4 or 5.
constexpr OpVariant kVariants[] = {
    {op<genReluParams>, {"genDULMARReluParams@fi*2.fs.t*{3,4}"}, op_flags::kPreparesConstants},
    {op<genHardSwishParams>, {"genDULMARHardSwishParams@fi*2.fs.t*{3,4}"}, op_flags::kPreparesConstants},
    {op<genPreluParams>, {"genDULMARPreluParams@fi*2.fs.t*{4,5}"}, op_flags::kPreparesConstants},
    {op<write_controls<0>>, {"genDULMARReluControls@fi"}, op_flags::kPreparesConstants},
    {op<write_controls<1, 8>>, {"genDULMARHardSwishControls@fi"}, op_flags::kPreparesConstants},
    {op<write_controls<1, 4>>, {"genDULMARPreluControls@fi"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// What the ops share that fuse an activation into the output stage. For every channel they turn the real value of one
// sum into scale words, a row of them for each stage; a second op writes the control words that join the stages.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "kernels/matrix/scale_word.h"
#include "ops/conv/conv_flags.h"
#include "ops_framework/operands.h"
#include "platform/graph_status.h"

namespace kivra {

// A mantissa below 2^width and an exponent e, for mantissa * 2^(e - fraction_bits).
matrix::Scale split_mantissa_exponent(float x, int width, int fraction_bits);

// The step of the sums, doubled for every bit that they lose before they are multiplied.
template <typename Real>
struct PreShift {
  int bits;
  Real step;
};

// The least shift after which `range` takes at most `limit` steps.
template <typename Real>
PreShift<Real> find_pre_shift(Real range, float step, float limit) {
  PreShift<Real> shift{0, step};
  while (step != 0 && static_cast<float>(std::floor(range / shift.step + Real{0.5})) > limit) {
    shift = {shift.bits + 1, 2 * shift.step};
  }
  return shift;
}

// A gate is limited by the mantissa of the next stage, which is therefore to stand for less than 1, however it rounds.
// Shifts back until `multiplier(step)` does.
template <typename Multiplier>
PreShift<float> shift_for_gate(PreShift<float> shift, int mantissa_bits, Multiplier multiplier) {
  while (multiplier(shift.step) >= 1 - std::ldexp(0.5f, -mantissa_bits)) shift = {shift.bits - 1, shift.step / 2};
  return shift;
}

struct OutputEncoding {
  OutputEncoding(const Tensor& step_operand, const Tensor& offset_operand)
      : step(scalar<float>(step_operand)), offset(scalar<int32_t>(offset_operand)) {}

  float value_of(int32_t code) const { return step * static_cast<float>(int64_t{code} - offset); }
  uint32_t addend() const { return matrix::Scale::addend_of(offset); }

  float step;
  int32_t offset;
};

// The two outputs of a parameter op. Every row of the biases starts out as a copy of the input's.
class ActivationTable {
 public:
  enum class Format : uint8_t { Words12, Words20, Pairs };

  // Whether the steps are numbers that words can be made of. A channel's step of 0 gives a multiplier of 0.
  static bool accepts(const Tensor& sum_steps, const OutputEncoding& output);

  ActivationTable(Tensor& scales, Tensor& biases, const Tensor& input_biases, size_t channels, size_t rows,
                  Format format);

  void set(size_t row, size_t channel, const matrix::Scale& scale) const;
  int32_t& bias(size_t row, size_t channel) const { return biases_[row * bias_stride_ + channel]; }

 private:
  Format format_;
  size_t scale_stride_, bias_stride_;
  std::span<uint32_t> scales_;
  std::span<int32_t> biases_;
};

inline ConvFlags optional_flags(Inputs flags) { return flags.empty() ? ConvFlags() : ConvFlags(flags[0]); }

// The exponent that undoes the gain of narrow weights, as the 8-bit ops and the 16-bit ReLU reckon it.
int narrow_weight_exponent(ConvFlags flags);

// One slope for all channels, or one for each.
inline float slope_of(const Tensor& slopes, size_t channel) {
  return scalar<float>(slopes, slopes.dim(kDepth) == 1 ? 0 : channel);
}

template <uint32_t... kWords>
void write_controls(Tensor& out) {
  write_record(out, std::array{kWords...});
}

}  // namespace kivra

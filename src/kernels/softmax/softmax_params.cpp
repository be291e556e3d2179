#include "kernels/softmax/softmax_params.h"

#include <numbers>

#include "kernels/arithmetic.h"

namespace kivra {
namespace {

struct Truncated {
  uint32_t multiplier;
  int shift;
};

Truncated leading_bits(float value, int bits) {
  const uint32_t significand = (std::bit_cast<uint32_t>(value) & 0x7FFFFF) | 0x800000;
  return {significand >> (24 - bits), 126 + bits - biased_exponent(value)};
}

}  // namespace

softmax_params softmax_params::of(float beta, float input_step, float output_step, size_t code_bytes) {
  const int bits = static_cast<int>(8 * code_bytes);
  const float factor = beta * (input_step * std::numbers::log2e_v<float>);
  const Truncated exponent = leading_bits(factor, bits);
  const Truncated step = leading_bits(output_step, 16);
  // A factor too large for a shift of 0 may lose its scale: only the largest code has any weight either way. A small
  // 8-bit factor keeps fewer bits past a shift of 14, which 8-bit probabilities do not show. A 16-bit one keeps all
  // of its bits down to a shift of 47, where a distance between codes times the factor has fallen below 2^-15.
  const int most_shift = bits == 8 ? 14 : 47;
  const int shift = clamp_to(exponent.shift, 0, most_shift);
  return {.beta_mult = shift_right(exponent.multiplier, std::max(exponent.shift - shift, 0)),
          .beta_shift = static_cast<uint32_t>(shift),
          .out_mult = step.multiplier,
          .out_shift = static_cast<uint32_t>(std::max(step.shift, 0)),
          .reversed = factor < 0};
}

}  // namespace kivra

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
  const Truncated exponent = leading_bits(beta * (input_step * std::numbers::log2e_v<float>), bits);
  const Truncated step = leading_bits(output_step, 16);
  // A factor too large for a shift of 0 may lose its scale: only the largest code has any weight either way.
  const int shift = clamp_to(exponent.shift, 0, bits + 6);
  return {.beta_mult = shift_right(exponent.multiplier, std::max(exponent.shift - shift, 0)),
          .beta_shift = static_cast<uint32_t>(shift),
          .out_mult = step.multiplier,
          .out_shift = static_cast<uint32_t>(std::max(step.shift, 0))};
}

}  // namespace kivra

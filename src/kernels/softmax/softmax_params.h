// The two factors of a fixed-point softmax, each as multiplier / 2^shift.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

struct softmax_params {
  // A code that lies d below the largest of its pixel weighs 2^(-d * this factor).
  uint32_t beta_mult;
  uint32_t beta_shift;

  // The step of the output.
  uint32_t out_mult;
  uint32_t out_shift;

  // Beta is negative: the kernels take each code's complement, so that the weights fall with the distance above the
  // smallest code, by the factor of |beta|.
  bool reversed = false;

  // Both factors are truncated and lose their signs, which `reversed` keeps. The first has as many bits as the codes,
  // except for 8-bit codes whose factor lies below 2^-7, where its shift stops at 14.
  static softmax_params of(float beta, float input_step, float output_step, size_t code_bytes);
};

}  // namespace kivra

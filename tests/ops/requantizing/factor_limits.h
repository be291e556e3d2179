// The factors at which a 15-bit factor's form, or an op's shifts of it, change, taken from the factor's own limits, and
// the output steps that give an op each of them.
#pragma once

#include <cmath>
#include <vector>

#include "kernels/q15_factor.h"
#include "kernels/q31_factor.h"

namespace vrek::testing {

// The output's step nearest the one that gives an op `factor`, where the op's factor is a constant over the step that
// it forms as `factor_of` does, whose factor has the 15-bit exponent of `factor`: the op then sees a factor on the same
// side of each limit.
template <typename FactorOf>
float out_step_for_factor(float factor, FactorOf factor_of) {
  using kivra::Q15Factor;
  const int exponent = Q15Factor::of(factor).exponent;
  float step = factor_of(1.0f) / factor;
  while (Q15Factor::of(factor_of(step)).exponent > exponent) step = std::nextafter(step, INFINITY);
  while (Q15Factor::of(factor_of(step)).exponent < exponent) step = std::nextafter(step, 0.0f);
  return step;
}

// The same for an op whose factor is the output's reciprocal, as it forms it in float: with an input step of 1, such
// an op sees `factor` on the same side of each limit.
inline float out_step_for_factor(float factor) {
  return out_step_for_factor(factor, [](float step) { return 1.0f / step; });
}

// The same for an op whose factor is a sum's step over the output's, where the sum's step is a power of two.
inline float out_step_for_factor(float factor, float sum_step) {
  return std::ldexp(out_step_for_factor(factor), std::ilogb(sum_step));
}

// Both sides of the carry into every exponent from `first` to `last`: the greatest factor that keeps the exponent
// below, and the least that the rounding carries into the next.
inline std::vector<float> both_sides_of_carries(int first, int last) {
  std::vector<float> factors;
  for (int exponent = first; exponent <= last; ++exponent) {
    const float least = kivra::Q15Factor::least_with_exponent(exponent);
    factors.insert(factors.end(), {std::nextafter(least, 0.0f), least});
  }
  return factors;
}

// The factors at both ends of a range of exponents that an op's shifts hold: the greatest that each end holds and the
// least beyond it (at the top, where the rounding carries into the next exponent), and one far beyond each.
inline std::vector<float> factors_at_the_ends(int least, int most) {
  using kivra::Q15Factor;
  const float above = Q15Factor::least_with_exponent(most + 1), bottom = Q15Factor::least_with_exponent(least);
  return {std::nextafter(above, 0.0f), above, std::ldexp(1.2f, most + 4), bottom, std::nextafter(bottom, 0.0f),
          std::ldexp(1.0f, least - 12)};
}

// The least factor of every `stride`-th exponent from `first` to `last`, where the rounding of the binade below carries
// into it.
inline std::vector<float> carries_of_exponents(int first, int last, int stride) {
  std::vector<float> factors;
  for (int exponent = first; exponent <= last; exponent += stride) {
    factors.push_back(kivra::Q15Factor::least_with_exponent(exponent));
  }
  return factors;
}

// Factors of 2^-16 and less, where an op's one rounding right shift of a 15-bit factor takes 16 places or more, so that
// an output's zero shifted as far leaves 32 bits: both sides of the carries where the shift turns from 15 places to 17,
// and from 62 to 64, where its half and then the shift itself pass the bits of a 64-bit sum; and the carry into every
// fifth exponent from -120 to -20.
inline std::vector<float> factors_of_long_right_shifts() {
  std::vector<float> factors = both_sides_of_carries(-17, -15);
  for (const auto& more : {both_sides_of_carries(-64, -62), carries_of_exponents(-120, -20, 5)}) {
    factors.insert(factors.end(), more.begin(), more.end());
  }
  return factors;
}

// The factor that the 16-bit logarithm and logit take of their output's step, 2^-15 over it, formed in floats as they
// form it, before its 15-bit rounding takes it a little below.
inline float log_output_factor(float out_step) { return 1.0f / out_step * 0x1p-15f * kivra::kOutputFactorBelow; }

// The ratios at which a 31-bit factor's form changes, taken from the factor's own limits: below 2^-8 the multiplier
// keeps a bit fewer in each binade, so both sides of every `stride`-th power of two from 2^-32, the least that rounds
// to one place, whose float below rounds to none; 1, which the multiplier holds a place short; and for every
// `stride`-th shift from 1 to `most` the least ratio that takes it and the float below, where the multiplier halves.
inline std::vector<float> q31_ratios_at_the_limits(int most, int stride) {
  std::vector<float> ratios = {0x1.8p-31f, 1.0f};
  for (int exponent = -32; exponent <= -8; exponent += stride) {
    const float power = std::ldexp(1.0f, exponent);
    ratios.insert(ratios.end(), {power, std::nextafter(power, 0.0f)});
  }
  for (int shift = 1; shift <= most; shift += stride) {
    const float least = kivra::Q31Factor::least_with_shift(shift);
    ratios.insert(ratios.end(), {least, std::nextafter(least, 0.0f)});
  }
  return ratios;
}

}  // namespace vrek::testing

// The fixed-point factor by which the 16-bit scatter maximum takes data and updates to its output's encoding: a 15-bit
// multiplier, a shift before it and one after, which together floor the distance from a zero times the factor.
#pragma once

#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/q15_factor.h"

namespace kivra {

struct FixedFactor {
  int32_t multiplier;
  int pre_shift, post_shift;

  static FixedFactor of(float factor) {
    const Q15Factor q15 = Q15Factor::of(factor);
    const int biased = q15.exponent + 126;
    if (biased > 126) return {q15.multiplier, q15.exponent, 0};
    if (biased == 126) return {q15.multiplier, 0, 0};
    if (biased >= 112) return {q15.multiplier, 1, (127 - biased) & 0xFF};
    return {q15.multiplier, 0, (126 - biased) & 0xFF};
  }

  // The code `q` of an encoding with zero offset `from` in the output's encoding of zero offset `to`. The shift before
  // the multiplier saturates, so that a code far from its zero at a large ratio lands at the right end.
  uint16_t requantize(int32_t q, int32_t from, int32_t to) const {
    const int32_t shifted = saturating_shift_left(wrapping_sub(q, from), pre_shift);
    const int32_t scaled = saturate_cast<int32_t>((int64_t{shifted} * multiplier) >> 15);
    const int32_t moved = post_shift >= 31 ? (scaled < 0 ? -1 : 0) : scaled >> post_shift;
    return saturate_cast<uint16_t>(saturate_cast<int32_t>(int64_t{moved} + to));
  }
};

}  // namespace kivra

// Per-channel affine transforms of one batch of blocks, in fixed point:
//
//   acc = x m[d] + bias[d]
//   p   = round(2 (acc << l) M / 2^16)          (the half rounding down)
//   out = (p + 2^(r - 1)) >> r                  (saturated to the output's codes)
//
// in integers wide enough that nothing wraps or saturates before the output's codes, so that an accumulator that
// holds the output's zero over a small factor keeps it through a left shift. l is at most 31, r at most 62.
//
// The multipliers come twice each, m[2d] and m[2d + 1], as the preparation ops write them; the copies are equal and
// the first is read. M, r and l come from a packed scale word (M in bits 0-15, r in 16-23, l in 24-31), or per
// channel from a channel word (M in bits 16-31, a signed shift in bits 0-5 that shifts right when negative).
#pragma once

#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

void batchnorm_h_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t scale_word, const int16_t* mult,
                          const int32_t* bias);
void batchnorm_pcq_h_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t right_shift,
                              const int16_t* mult, const int32_t* bias, const int32_t* channel_words);
void batchnorm_b_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t block_height, uint32_t scale_word,
                          const int16_t* mult, const int32_t* bias);

}  // namespace kivra

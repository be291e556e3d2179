// The per-channel and per-position steps of the normalizations on blocks of 16-bit codes, as named entries that take
// one batch's block table, and the rules by which all the apply passes turn a real result into a code.
//
// A 16-bit block holds 8 rows of 4 columns of 32 channels: element (h mod 8) * 128 + ((w mod 4) / 2) * 64 + (d mod 32)
// * 2 + (w mod 2). The statistics of a block column of the first block row lie at word 4 * row + column of its 32.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/crouton.h"
#include "kernels/float16.h"

namespace kivra {

// floor(t + 0.5) within the codes of a 16-bit tensor, formed as the integer floor(2t) rounded by its last bit, so that
// results below a half, and negative ones, give 0.
inline uint16_t code16_half_up(float t) {
  const double twice = std::floor(static_cast<double>(t) * 2.0);
  if (!(twice > 0)) return 0;
  if (twice >= 131071.0) return 65535;
  return static_cast<uint16_t>((static_cast<int64_t>(twice) + 1) >> 1);
}

// The apply pass of instance normalization on 16-bit codes, given y = a * x + (b + 0.5): y truncated towards zero and
// saturated.
inline uint16_t code16_truncated(float y) { return saturate_cast<uint16_t>(truncate_to<int32_t>(y)); }

// The same on 8-bit codes, where y is first rounded to half precision: a value a few thousandths below an integer
// becomes that integer.
inline uint8_t code8_through_half(float y) {
  return saturate_cast<uint8_t>(truncate_to<int16_t>(static_cast<float>(Float16(y))));
}

// Where channel d of 32 and column c of 4 lie in a row of a 16-bit block.
constexpr size_t block16_lane(size_t column, size_t channel) { return column / 2 * 64 + channel * 2 + column % 2; }

// out = floor(x * scale[d] + bias[d] + 0.5), saturated, for every element of the batch's blocks, padding columns
// included; `scale` and `bias` hold 32 floats for each depth block. Only the block table of `in` is read.
void instancenorm_apply_h_crouton(const crouton_desc& out, const crouton_desc& in, const float* scale,
                                  const float* bias);

// The sum S of the codes of each position over the depth, and the low and high words of the 64-bit sum of their
// squares, at word 32 * j + 4 * r + c of block column j, for row r below min(H, 8) and column c of 4; rows from
// min(H, 8) on give 0. Channels past the depth add nothing; columns past the width give the sums of what the block
// holds there.
void layernorm2d_reshaped_moments_h_crouton(uint32_t* sums, uint32_t* squares_low, uint32_t* squares_high,
                                            const crouton_desc& in);

// For one block column of the first block row: out = floor((x - means[p]) * rstd[p] * gamma[d] + beta[d] + 0.5),
// saturated, with p = 4 * row + column and gamma and beta the stored words of extended floats, 32 for each depth
// block. `out_entry` and `in_entry` are the table entries of the column's first depth block; `vectors` is min(2H, 16),
// and a `step` of 2 does only the first two columns of each row.
void layernorm2d_normalize_h_crouton(void* const* out_entry, const void* const* in_entry, const float* means,
                                     const float* rstd, const uint32_t* gamma, const uint32_t* beta,
                                     const uint8_t* broadcast_table, uint32_t depth, uint32_t vectors, uint32_t step);

}  // namespace kivra

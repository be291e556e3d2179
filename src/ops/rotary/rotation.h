// A rotary position embedding turns pairs of a row's elements (x1, x2) by an angle that depends on the position:
// (x1 cos - x2 sin, x1 sin + x2 cos). The cosine and the sine arrive as quantized tables, and the host packs the
// integer factors of the fixed-point forms into a parameter block, which the op only reads.
//
// A pair is (d, d + R/2) of the row's first R elements, R the rotary dimension, or (2i, 2i + 1) where the row is
// interleaved. Elements from R on, and the last one of an odd R, pass through requantized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/fixed_point.h"
#include "ops_framework/foundation/parameters.h"

namespace kivra::rotary {

// The factors of the 16-bit forms, as the host lays them out.
struct Block16 {
  int32_t scales[4];  // Q31 multipliers of the terms x cos, y sin, x sin and y cos
  uint16_t zero_in, zero_cos, zero_sin, zero_out;
  uint8_t unread[16];
  int32_t preadds[4];  // zero of the table times zero of x, for each term
  int32_t postadd_x, postadd_y;
  int32_t pass_multiplier;  // of the blocked pass-through: Q15 in the low half for the first version, else Q31
  int32_t pass_add;
};
static_assert(sizeof(Block16) == 72);

// The factors of the 8-bit forms.
struct Block8 {
  int16_t scales[4];  // Q15
  uint8_t zero_in, zero_cos, zero_sin, zero_out;
  uint16_t subtracts[4];  // from the exact products of the scalar tail
  int16_t bias[4];        // the starting value of the vector part's 16-bit products
  int16_t adjust_x, adjust_y;
  int32_t final_shift;
  uint8_t zero_pairs[4][4];  // (table zero, input zero, ...) for each term
  int16_t pass_multiplier;   // Q15, of the blocked pass-through
  int16_t unused;
};
static_assert(sizeof(Block8) == 56);

enum Term : size_t { kXCos, kYSin, kXSin, kYCos };

// The 16-bit rotation: each term is (table - its zero) * (x - x's zero), plus whatever the host's pre-add holds beyond
// the product of the zeros that it stands for (nothing, in the host's own blocks), then scaled as a Q31 product; the
// vector part cuts the product down, the scalar tail rounds it. The terms are formed in 64 bits: the product of two
// deviations of 16 bits leaves 32 once both zeros lie near the ends of the codes, where the host's 32-bit fold of the
// constants would wrap.
struct Rotation16 {
  Block16 block;
  bool rounds = false;

  int32_t scaled(Term term, int64_t value) const {
    const __int128 product = static_cast<__int128>(value) * block.scales[term];
    return saturate_cast<int32_t>(static_cast<int64_t>((rounds ? product + (int64_t{1} << 30) : product) >> 31));
  }

  int64_t term(Term which, uint16_t table, uint16_t zero_table, uint16_t x) const {
    const int32_t beyond_zeros =
        wrapping_sub(block.preadds[which], wrapping_mul(int32_t{zero_table}, int32_t{block.zero_in}));
    return (int64_t{table} - zero_table) * (int64_t{x} - block.zero_in) + beyond_zeros;
  }

  static uint16_t stored(int32_t value) {
    return static_cast<uint16_t>(clamp_to((int64_t{value} + 4) >> 3, 0, 0xffff));
  }

  std::pair<uint16_t, uint16_t> operator()(uint16_t x1, uint16_t x2, uint16_t c, uint16_t s) const {
    const int32_t xcos = scaled(kXCos, term(kXCos, c, block.zero_cos, x1));
    const int32_t ysin = scaled(kYSin, term(kYSin, s, block.zero_sin, x2));
    const int32_t xsin = scaled(kXSin, term(kXSin, s, block.zero_sin, x1));
    const int32_t ycos = scaled(kYCos, term(kYCos, c, block.zero_cos, x2));
    const int32_t x = saturating_add(saturating_sub(xcos, ysin), block.postadd_x);
    const int32_t y = saturating_add(saturating_add(xsin, ycos), block.postadd_y);
    return {stored(x), stored(y)};
  }
};

// The 8-bit rotation. The vector part forms each term from the zero pairs, with what its starting value holds beyond
// the zeros' product, and scales both cosine terms by the first factor and both sine terms by the second; the scalar
// tail subtracts its own constants from the exact products and scales each term by its own factor. The terms are formed
// in 32 bits: a product of two 8-bit deviations leaves 16 once both zeros lie near the ends of the codes.
struct Rotation8 {
  Block8 block;
  bool is_tail = false;

  int32_t vector_term(Term which, uint8_t table, uint8_t x) const {
    const uint8_t* zeros = block.zero_pairs[which];
    const auto beyond_zeros = static_cast<int16_t>(block.bias[which] - zeros[0] * zeros[1]);
    return (int32_t{table} - zeros[0]) * (int32_t{x} - zeros[1]) + beyond_zeros;
  }

  static int16_t q15(int32_t term, int16_t scale) {
    return saturate_cast<int16_t>((int64_t{term} * scale * 2 + (1 << 15)) >> 16);
  }

  uint8_t narrowed(int32_t value) const {
    const int shift = block.final_shift;
    const int32_t shifted = shift > 0 ? rounding_shift_right(value, shift) : value;
    return saturate_cast<uint8_t>(shifted);
  }

  std::pair<uint8_t, uint8_t> vector_pair(uint8_t x1, uint8_t x2, uint8_t c, uint8_t s) const {
    const int16_t cos_scale = block.scales[kXCos], sin_scale = block.scales[kYSin];
    const int16_t xcos = q15(vector_term(kXCos, c, x1), cos_scale);
    const int16_t ysin = q15(vector_term(kYSin, s, x2), sin_scale);
    const int16_t xsin = q15(vector_term(kXSin, s, x1), sin_scale);
    const int16_t ycos = q15(vector_term(kYCos, c, x2), cos_scale);
    const int16_t x = saturating_add(saturating_sub(xcos, ysin), block.adjust_x);
    const int16_t y = saturating_add(saturating_add(xsin, ycos), block.adjust_y);
    return {narrowed(x), narrowed(y)};
  }

  int32_t tail_term(Term which, uint8_t table, uint8_t zero_table, uint8_t x) const {
    const int32_t term = (int32_t{table} - zero_table) * (int32_t{x} - block.zero_in) - block.subtracts[which];
    return static_cast<int32_t>((int64_t{term} * block.scales[which] + (1 << 14)) >> 15);
  }

  std::pair<uint8_t, uint8_t> tail_pair(uint8_t x1, uint8_t x2, uint8_t c, uint8_t s) const {
    const int shift = block.final_shift;
    const int32_t rounding = shift > 0 ? shift_left(int32_t{1}, shift - 1) : 0;
    const int32_t x =
        tail_term(kXCos, c, block.zero_cos, x1) - tail_term(kYSin, s, block.zero_sin, x2) + block.adjust_x + rounding;
    const int32_t y =
        tail_term(kXSin, s, block.zero_sin, x1) + tail_term(kYCos, c, block.zero_cos, x2) + block.adjust_y + rounding;
    return {saturate_cast<uint8_t>(shift_right(x, shift)), saturate_cast<uint8_t>(shift_right(y, shift))};
  }

  std::pair<uint8_t, uint8_t> operator()(uint8_t x1, uint8_t x2, uint8_t c, uint8_t s) const {
    return is_tail ? tail_pair(x1, x2, c, s) : vector_pair(x1, x2, c, s);
  }
};

// The positions of pair i in a row.
struct Pairing {
  size_t half;
  bool interleaved;

  size_t first(size_t i) const { return interleaved ? 2 * i : i; }
  size_t second(size_t i) const { return interleaved ? 2 * i + 1 : i + half; }
};

// A scalar operand: its integer, through a float, cut towards zero, so that a negative one is 0.
inline uint32_t count_of(const Tensor& tensor, size_t index = 0) {
  return truncate_to<uint32_t>(static_cast<float>(scalar<int32_t>(tensor, index)));
}

}  // namespace kivra::rotary

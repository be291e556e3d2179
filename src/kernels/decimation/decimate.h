// Decimation of one batch of a blocked tensor: out(y, x, c) = in(y * rows, x * columns, c).
//
// The named entries take the two descriptors, and the 8-bit ones the zero codes and the scale word of a
// requantization. A scale word of 0 copies the codes, whatever the zero codes hold; any other requantizes each kept
// code x:
//
//   t = (x - in zero) << left_shift                        as 16 bits
//   p = (t * mantissa + 2^14) >> 15                        saturated to 16 bits
//   q = p + (out zero << right_shift)                      saturated to 16 bits
//   out = (q + 2^(right_shift - 1)) >> right_shift         saturated to a byte
//
// except that the 2 x 2 entries shift without rounding. Inputs start at their first block unless the name says
// otherwise; the "wt" entries take blocks of 1, 2, 4, 8 or 16 rows (of 64 / rows columns). Nothing is checked: the
// caller gives an output of ceil(height / rows) x ceil(width / columns) pixels and the input's depth.
#pragma once

#include <cstdint>

#include "kernels/crouton.h"
#include "kernels/scale_formats.h"

namespace kivra {

struct DecimationSteps {
  uint32_t rows;
  uint32_t columns;
};

// How the kept codes reach the output.
struct DecimationScale {
  ZeroPair zeros;
  PackedScale scale;
  bool rounds = true;

  constexpr bool copies() const { return scale.mantissa == 0 && scale.left_shift == 0 && scale.right_shift == 0; }
};

void decimate2x2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);
void decimate2x2_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);
void decimate1x2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);
void decimate2x1_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);
void decimate_hx2_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows);

void decimate2x2wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows);
void decimate1x2wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows);
void decimate2x1wt_b_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t block_rows);
void decimate_hx2wt_b_copy_00(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows, uint32_t rows);
void decimate_hx2wt_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                     uint32_t block_rows, uint32_t rows);
void decimate2x1wt_b_copy_00(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows);
void decimate2x1wt_b_withscaling_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                    uint32_t block_rows);

// Any steps, and an input whose first pixel lies anywhere in its first block: `edge` is its row there times 8 plus its
// column.
void decimate_general_b(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                        uint32_t rows, uint32_t columns, uint32_t edge);

// 16-bit codes, copied.
void decimate_h_stride2x2_00(const crouton_desc& out, const crouton_desc& in);
void decimate_h_stride2x1_00(const crouton_desc& out, const crouton_desc& in);
void decimate_h_stride1x2_00(const crouton_desc& out, const crouton_desc& in);
void decimate_h_stride3x3_00(const crouton_desc& out, const crouton_desc& in);

}  // namespace kivra

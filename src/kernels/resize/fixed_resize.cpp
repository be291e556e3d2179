#include "kernels/resize/fixed_resize.h"

#include <algorithm>

#include "kernels/resize/resize_kernels.h"

namespace kivra {

void fixed_bilinear_flat(uint8_t* out, const uint8_t* in, const FlatImages& sizes, const FixedAxis& rows,
                         const FixedAxis& columns, int32_t kept_channels) {
  const size_t depth = static_cast<size_t>(sizes.depth), kept = static_cast<size_t>(kept_channels);
  const uint32_t row_unit = rows.unit(), column_unit = columns.unit();
  const int shift = std::countr_zero(row_unit * column_unit);
  const uint32_t half = row_unit * column_unit / 2;
  const size_t in_row = static_cast<size_t>(sizes.in_w) * depth;
  for (int32_t n = 0; n < sizes.batch; ++n) {
    const uint8_t* image = in + static_cast<size_t>(n) * sizes.in_h * in_row;
    for (int32_t y = 0; y < sizes.out_h; ++y) {
      const FixedTaps r = rows.taps(y);
      const uint8_t* upper = image + r.first * in_row;
      const uint8_t* lower = image + r.second * in_row;
      const uint32_t wy1 = r.weight, wy0 = row_unit - wy1;
      for (int32_t x = 0; x < sizes.out_w; ++x) {
        const FixedTaps c = columns.taps(x);
        const uint32_t wx1 = c.weight, wx0 = column_unit - wx1;
        const size_t left = c.first * depth, right = c.second * depth;
        for (size_t k = 0; k < kept; ++k) {
          const uint32_t sum = wy0 * (wx0 * upper[left + k] + wx1 * upper[right + k]) +
                               wy1 * (wx0 * lower[left + k] + wx1 * lower[right + k]);
          *out++ = static_cast<uint8_t>((sum + half) >> shift);
        }
      }
    }
  }
}

// Integer factors.

void resizebilin_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizebilin_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width),
                           true);
}
void resizebilin_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizebilin_h_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizebilin_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}
void resizebilin_h_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}

// The two-fold ones always start at the left edge.
void resizebilin_b_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::half_pixel(2, r0, in.height), FixedAxis::half_pixel(2, -1, in.width));
}
void resizebilin_h_hpc_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(2, r0, in.height), FixedAxis::half_pixel(2, -1, in.width));
}
void resizebilin_b_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::half_pixel(4, r0, in.height), FixedAxis::half_pixel(4, c0, in.width));
}
void resizebilin_h_hpc_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(4, r0, in.height), FixedAxis::half_pixel(4, c0, in.width));
}
void resizebilin_h_hpc_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::half_pixel(8, r0, in.height), FixedAxis::half_pixel(8, c0, in.width));
}

void resizebilin_b_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint8_t>(out, in, FixedAxis::box(r0, in.height), FixedAxis::box(0, in.width));
}
void resizebilin_h_xhalf(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t) {
  fixed_bilinear<uint16_t>(out, in, FixedAxis::box(r0, in.height), FixedAxis::box(0, in.width));
}

void resizebilin_b_1x1toNxM(const crouton_desc& out, const crouton_desc& in, int32_t) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(1, 0, 1), FixedAxis::asymmetric(1, 0, 1));
}
void resizebilin_h_1x1toNxM(const crouton_desc& out, const crouton_desc& in) {
  fixed_nearest<uint16_t>(out, in, FixedAxis::asymmetric(1, 0, 1), FixedAxis::asymmetric(1, 0, 1));
}

void resizenear_b_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizenear_h_x2(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_nearest<uint16_t>(out, in, FixedAxis::asymmetric(2, r0, in.height), FixedAxis::asymmetric(2, 0, in.width));
}
void resizenear_b_x4(const crouton_desc& out, const crouton_desc& in, int32_t r0) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(4, r0, in.height), FixedAxis::asymmetric(4, 0, in.width));
}
void resizenear_b_x8(const crouton_desc& out, const crouton_desc& in, int32_t r0, int32_t c0) {
  fixed_nearest<uint8_t>(out, in, FixedAxis::asymmetric(8, r0, in.height), FixedAxis::asymmetric(8, c0, in.width));
}

// Anti-aliased reductions.

void resizebilin_aa_b_xhalf_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                const uint8_t* column_weights, int32_t, int32_t) {
  antialiased_reduction<2>(out, in, row_weights, column_weights);
}
void resizebilin_aa_b_xqtr_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                               const uint8_t* column_weights, int32_t, int32_t) {
  antialiased_reduction<4>(out, in, row_weights, column_weights);
}
void resizebilin_aa_b_xEighth_hpc(const crouton_desc& out, const crouton_desc& in, const uint8_t* row_weights,
                                  const uint8_t* column_weights, int32_t, int32_t) {
  antialiased_reduction<8>(out, in, row_weights, column_weights);
}

// Flat images.

void resizebilin_b_hpc_x2_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                               int32_t in_h, int32_t in_w, int32_t depth, int32_t r0) {
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::half_pixel(2, r0, in_h),
                      FixedAxis::half_pixel(2, -1, in_w), depth);
}
void resizebilin_b_x4_flat(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w, int32_t in_h,
                           int32_t in_w, int32_t depth, int32_t r0) {
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::asymmetric(4, r0, in_h),
                      FixedAxis::asymmetric(4, 0, in_w), depth);
}
void resizebilin_b_x4_flat_pack3(uint8_t* out, const uint8_t* in, int32_t batch, int32_t out_h, int32_t out_w,
                                 int32_t in_h, int32_t in_w, int32_t depth, int32_t r0) {
  fixed_bilinear_flat(out, in, {batch, out_h, out_w, in_h, in_w, depth}, FixedAxis::asymmetric(4, r0, in_h),
                      FixedAxis::asymmetric(4, 0, in_w), std::min(depth, 3));
}

}  // namespace kivra

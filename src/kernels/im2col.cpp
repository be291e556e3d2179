/*
 * Copies the input patch under each output pixel into that pixel's channels, taking one row of the
 * window at a time for all pixels at once. The u8 and u16 entries and the fixed-shape ones end in
 * the same helper and differ in the BlockFormat and shape they hand it. The output descriptor
 * decides how many pixels are made, so its height and width must be set before the call.
 */
#include "kernels/im2col.h"

#include <algorithm>

#include "kernels/arithmetic.h"
#include "kernels/box_copy.h"
#include "kernels/crouton_convert.h"
#include "platform/align.h"

namespace kivra {
namespace {

// One row of a window is contiguous in the input, so it is one box copy for all pixels.
void im2col(const crouton_desc& out, const BlockFormat& format, const void* in, const Im2colShape& shape) {
  // A height of 0 would make shape.height - 1 wrap below, and a stride of 0 would be a divisor.
  // Returning here leaves the output untouched.
  if (shape.height == 0 || shape.stride_height == 0) return;
  const size_t pixel_bytes = shape.depth * format.element_bytes;
  const size_t window_row = shape.window_width * shape.depth;
  // One step in width is already a whole horizontal stride, but one step in height is a single
  // input row, because i must count single rows. stepped() adds the vertical stride afterwards.
  const AddressMap windows = AddressMap::strided(
      in, format.element_bytes, {0, shape.width * pixel_bytes, shape.stride_width * pixel_bytes, format.element_bytes});

  clear_crouton_slack(out, format, shape.window_height * window_row);
  for (size_t i = 0; i < shape.window_height; ++i) {
    const AddressMap channels = out.map(format).from({0, 0, 0, i * window_row});
    const size_t rows_left = shape.height - std::min(i, shape.height);
    // Counts the output rows y for which y * stride_height + i is still in the input. With height
    // 5, stride 2 and i = 1, four rows are left, so two output rows copy input rows 1 and 3.
    const size_t inside = std::min<size_t>(out.height, ceil_div(rows_left, shape.stride_height));
    copy_box(channels, windows.from({0, i, 0, 0}).stepped({1, shape.stride_height, 1, 1}),
             {1, inside, out.width, window_row});
    // A vertical step of 0 keeps every remaining output row on the last input row.
    copy_box(channels.from({0, inside, 0, 0}), windows.from({0, shape.height - 1, 0, 0}).stepped({1, 0, 1, 1}),
             {1, out.height - inside, out.width, window_row});
  }
}

Im2colShape square_windows(const crouton_desc& out, size_t pitch, size_t window, size_t depth, size_t stride) {
  // The height is exactly what the windows reach, so no row is repeated: 4 output rows, window 3
  // and stride 2 give 3 * 2 + 3 = 9. The max keeps an empty output from wrapping. The row step is
  // rebuilt from the width, so pitch must be a multiple of depth.
  return {(std::max<size_t>(out.height, 1) - 1) * stride + window,
          divide_or(pitch, depth, 0),
          depth,
          window,
          window,
          stride,
          stride};
}

}  // namespace

void im2col_u8(const crouton_desc& out, const uint8_t* in, const Im2colShape& shape) {
  im2col(out, kCrouton8, in, shape);
}

void im2col_u16(const crouton_desc& out, const uint16_t* in, const Im2colShape& shape) {
  im2col(out, kCrouton16, in, shape);
}

void im2col_u8_och_gt_32(const crouton_desc& out, const uint8_t* in, const Im2colShape& shape) {
  im2col_u8(out, in, shape);
}

#define IM2COL_KERNEL(name, Element, window, depth, stride)                                  \
  void name(const crouton_desc& out, const Element* in, size_t pitch) {                      \
    im2col(out, kCroutonOf<Element>, in, square_windows(out, pitch, window, depth, stride)); \
  }

IM2COL_KERNEL(im2col_b_2x2x3_stride2, uint8_t, 2, 3, 2)
IM2COL_KERNEL(im2col_b_3x3x1_stride2, uint8_t, 3, 1, 2)
IM2COL_KERNEL(im2col_b_3x3x3_stride1, uint8_t, 3, 3, 1)
IM2COL_KERNEL(im2col_b_3x3x3_stride2, uint8_t, 3, 3, 2)
IM2COL_KERNEL(im2col_b_8x8x1_stride8, uint8_t, 8, 1, 8)
IM2COL_KERNEL(im2col_h_2x2x1_stride2, uint16_t, 2, 1, 2)
IM2COL_KERNEL(im2col_h_3x3x1_stride1, uint16_t, 3, 1, 1)
IM2COL_KERNEL(im2col_h_3x3x3_stride1, uint16_t, 3, 3, 1)
IM2COL_KERNEL(im2col_h_3x3x3_stride2, uint16_t, 3, 3, 2)
IM2COL_KERNEL(im2col_h_4x4x1_stride4, uint16_t, 4, 1, 4)
IM2COL_KERNEL(im2col_h_8x8x1_stride8, uint16_t, 8, 1, 8)

void im2col_b_4x4xn_stride4(const crouton_desc& out, const uint8_t* in, size_t pitch, size_t depth) {
  im2col_u8(out, in, square_windows(out, pitch, 4, depth, 4));
}

// Window and stride keep their defaults of 1, which makes this a plain copy from the flat to the
// blocked layout.
void im2col_h_1x1x2_stride1(const crouton_desc& out, const uint16_t* in) {
  im2col_u16(out, in, {out.height, out.width, 2});
}

void im2col_h_1x1x3_stride1(const crouton_desc& out, const uint16_t* in) {
  im2col_u16(out, in, {out.height, out.width, 3});
}

void im2col_h_1x1x4_stride1(const crouton_desc& out, const uint16_t* in) {
  im2col_u16(out, in, {out.height, out.width, 4});
}

}  // namespace kivra

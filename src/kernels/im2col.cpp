#include "kernels/im2col.h"

#include <algorithm>

#include "kernels/box_copy.h"
#include "kernels/crouton_convert.h"
#include "platform/align.h"

namespace kivra {
namespace {

// One row of a window is contiguous in the input, so it is one box copy for all pixels.
void im2col(const crouton_desc& out, const BlockFormat& format, const void* in, const Im2colShape& shape) {
  if (shape.height == 0 || shape.stride_height == 0) return;
  const size_t pixel_bytes = shape.depth * format.element_bytes;
  const size_t window_row = shape.window_width * shape.depth;
  const AddressMap windows = AddressMap::strided(
      in, format.element_bytes, {0, shape.width * pixel_bytes, shape.stride_width * pixel_bytes, format.element_bytes});

  clear_crouton_slack(out, format, shape.window_height * window_row);
  for (size_t i = 0; i < shape.window_height; ++i) {
    const AddressMap channels = out.map(format).from({0, 0, 0, i * window_row});
    const size_t rows_left = shape.height - std::min(i, shape.height);
    const size_t inside = std::min<size_t>(out.height, ceil_div(rows_left, shape.stride_height));
    copy_box(channels, windows.from({0, i, 0, 0}).stepped({1, shape.stride_height, 1, 1}),
             {1, inside, out.width, window_row});
    copy_box(channels.from({0, inside, 0, 0}), windows.from({0, shape.height - 1, 0, 0}).stepped({1, 0, 1, 1}),
             {1, out.height - inside, out.width, window_row});
  }
}

}  // namespace

void im2col_u8(const crouton_desc& out, const uint8_t* in, const Im2colShape& shape) {
  im2col(out, kCrouton8, in, shape);
}

void im2col_u16(const crouton_desc& out, const uint16_t* in, const Im2colShape& shape) {
  im2col(out, kCrouton16, in, shape);
}

}  // namespace kivra

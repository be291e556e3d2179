// The loop that maximum and average pooling share.
#pragma once

#include "kernels/pooling/window.h"
#include "kernels/simd_pixels.h"

namespace kivra {

// Folds one chunk of the channels of a window's pixels with `combine`, starting from zero.
template <typename Lane, typename Image, typename Combine>
HWY_INLINE simd::Chunk<Lane> reduce_window(const Image& in, WindowSpan rows, WindowSpan columns, size_t chunk,
                                           Combine combine) {
  simd::Chunk<Lane> result;
  result.fill(simd::splat<Lane>(0));
  for (ptrdiff_t x = columns.first; x < columns.last; ++x) {
    const auto column = in.column(x);
    for (ptrdiff_t y = rows.first; y < rows.last; ++y) {
      auto pixel = in.pixel(in.row(y) + column);
      pixel.blocks += chunk;
      for (size_t i = 0; i < result.size(); ++i) {
        result[i] = combine(result[i], simd::load_channels<Lane>(pixel, i * simd::kLanes<Lane>));
      }
    }
  }
  return result;
}

// Stores finish(the folded window, the number of its pixels) in every pixel of the output.
template <typename Lane, typename Image, typename Combine, typename Finish>
void reduce_windows(const Image out, const Image in, const PoolWindow window, Combine combine, Finish finish) {
  for (size_t y = 0; y < out.height(); ++y) {
    const WindowSpan rows = window.rows.span(y, in.height());
    for (size_t x = 0; x < out.width(); ++x) {
      const WindowSpan columns = window.columns.span(x, in.width());
      const auto pixel = out.pixel(y, x);
      for (size_t chunk = 0; chunk < out.chunks(); ++chunk) {
        const simd::Chunk<Lane> folded = reduce_window<Lane>(in, rows, columns, chunk, combine);
        for (size_t i = 0; i < folded.size(); ++i) {
          simd::store_channels(finish(folded[i], rows.size() * columns.size()), pixel,
                               chunk * kChunkChannels + i * simd::kLanes<Lane>);
        }
      }
    }
  }
}

}  // namespace kivra

/*
 * Pools in two steps: take_maxima writes the largest input codes to the output, then requantize
 * rescales them there in place. This order works because the scale's multiplier is positive, so
 * the largest code also has the largest rescaled value and only one value per window needs the
 * arithmetic. Aligned 2 x 2 pooling of 8-bit codes has a faster path by whole blocks; the rest
 * goes through reduce_windows. The maximum across channels stands apart and uses neither step.
 */
#include "kernels/pooling/max_pool.h"

#include <algorithm>

#include "kernels/pooling/reduce_windows.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

// One row of an 8-bit block from two: four pixels, each the maximum of 2 x 2.
HWY_INLINE void halve_block_rows(uint8_t* out, const uint8_t* in) {
  // The cap keeps a vector within one pixel's chunk, however wide the machine's vectors are.
  const simd::CappedTag<uint8_t, kChunkChannels> tag;
  const auto column_max = [&](const uint8_t* top) {
    return simd::Max(simd::LoadU(tag, top), simd::LoadU(tag, top + kCrouton8.row_bytes()));
  };
  for (size_t pixel = 0; pixel < kCrouton8.columns / 2; ++pixel) {
    for (size_t channel = 0; channel < kChunkChannels; channel += simd::Lanes(tag)) {
      // Output pixel 3 comes from input pixels 6 and 7 of both rows.
      const uint8_t* left = in + 2 * pixel * kChunkChannels + channel;
      simd::StoreU(simd::Max(column_max(left), column_max(left + kChunkChannels)), tag,
                   out + pixel * kChunkChannels + channel);
    }
  }
}

// With aligned images and whole windows, each input block makes a quarter of an output block.
void halve_blocks(const ImageOf<uint8_t> out, const ImageOf<uint8_t> in) {
  constexpr size_t kQuarter = kCrouton8.rows / 2;
  for (size_t y = 0; y < out.height(); y += kQuarter) {
    // An output height of 6 leaves 2 rows for the second pass. The width is not trimmed: a row of
    // a quarter is written whole, which stays inside the output's block.
    const size_t rows = std::min(kQuarter, out.height() - y);
    for (size_t x = 0; x < out.width(); x += kQuarter) {
      const auto to = out.pixel(y, x);
      // Output pixel (4, 4) reads from input pixel (8, 8), the start of a block; this is what the
      // alignment is needed for.
      const auto from = in.pixel(2 * y, 2 * x);
      for (size_t chunk = 0; chunk < out.chunks(); ++chunk) {
        uint8_t* quarter = to.chunk(chunk);
        const uint8_t* block = from.chunk(chunk);
        for (size_t row = 0; row < rows; ++row) {
          halve_block_rows(quarter + row * kCrouton8.row_bytes(), block + 2 * row * kCrouton8.row_bytes());
        }
      }
    }
  }
}

template <typename Image>
void take_maxima(const Image& out, const Image& in, const PoolWindow& window) {
  if constexpr (std::is_same_v<Image, ImageOf<uint8_t>>) {
    // Four output rows from seven input rows fail this test, as the last window would need row 7.
    // The general loop clips that window to row 6.
    const bool whole_windows = 2 * out.height() <= in.height() && 2 * out.width() <= in.width();
    const bool aligned = out.is_aligned() && in.is_aligned() && window.rows.origin == 0 && window.columns.origin == 0;
    if (window.is_square(2, 2) && whole_windows && aligned) return halve_blocks(out, in);
  }
  const auto larger = [](auto a, auto b) { return simd::Max(a, b); };
  // The fold starts from zero, the least unsigned code, so it never beats a real one, and an empty
  // window gives code 0.
  reduce_windows<uint16_t>(out, in, window, larger, [](auto maxima, ptrdiff_t) { return maxima; });
}

template <typename Image>
void requantize(const Image image, const PoolScale scale) {
  const auto word = simd::splat<int32_t>;
  for (size_t y = 0; y < image.height(); ++y) {
    for (size_t x = 0; x < image.width(); ++x) {
      const auto pixel = image.pixel(y, x);
      for (size_t channel = 0; channel < image.depth(); channel += simd::kLanes<int32_t>) {
        const auto centred = simd::load_channels<int32_t>(pixel, channel) - word(scale.input_zero);
        // With a factor of 0.75 (multiplier 0x6000, no shifts) and zeros of 128 and 10, code 148
        // becomes 20, then 15, then 25. The left shift need not saturate: even 65535 shifted by 6
        // places is 4194240.
        const auto product =
            simd::rounding_q15_multiply(simd::shift_left(centred, scale.left_shift), word(scale.multiplier));
        simd::store_channels(simd::rounding_shift_right(product, scale.right_shift) + word(scale.output_zero), pixel,
                             channel);
      }
    }
  }
}

}  // namespace

template <typename Code>
void max_pool(const ImageOf<Code>& out, const ImageOf<Code>& in, const PoolWindow& window, const PoolScale& scale) {
  take_maxima(out, in, window);
  // Needs the finished maxima, since it reads and overwrites the output. Unequal zeros alone make
  // it run, even at a factor of 1.
  if (!scale.is_identity()) requantize(out, scale);
}

template void max_pool<uint8_t>(const ImageOf<uint8_t>&, const ImageOf<uint8_t>&, const PoolWindow&, const PoolScale&);
template void max_pool<uint16_t>(const ImageOf<uint16_t>&, const ImageOf<uint16_t>&, const PoolWindow&,
                                 const PoolScale&);

void maxpool_ub_channels_sorvik(const ImageOf<uint8_t>& out, const ImageOf<uint8_t>& in) {
  for (size_t y = 0; y < out.height(); ++y) {
    for (size_t x = 0; x < out.width(); ++x) {
      const auto pixel = in.pixel(y, x);
      auto largest = simd::splat<int16_t>(0);
      for (size_t channel = 0; channel < in.depth(); channel += simd::kLanes<int16_t>) {
        // Clears the lanes past the depth, so that leftover codes there cannot win. The cap keeps
        // the count small, as FirstN accepts at most 32767 for 16-bit lanes.
        const auto inside = simd::FirstN(simd::Tag<int16_t>(), std::min(in.depth() - channel, kChunkChannels));
        largest = simd::Max(largest, simd::IfThenElseZero(inside, simd::load_channels<int16_t>(pixel, channel)));
      }
      std::fill_n(out.pixel(y, x).chunk(0), kChunkChannels,
                  simd::GetLane(simd::MaxOfLanes(simd::Tag<int16_t>(), largest)));
    }
  }
}

}  // namespace kivra

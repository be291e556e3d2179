// Bilinear upscale by two of float16 blocks from whole pixels: output (2i + e, 2j + f) blends input rows i and i + 1
// with weights 1 - e/2 and e/2, and columns j and j + 1 likewise, the last row and column repeating.
//
// Blocks hold two neighbouring columns in each 32-bit word, so one word of an input row gives columns 2m and 2m + 1
// of a channel, and the two output words it feeds are columns (4m, 4m + 1) and (4m + 2, 4m + 3). Each output row is
// first blended along the rows in float, then along the columns, and rounded once. The floats keep the words' order,
// so the blend along the columns is a swap of neighbouring lanes.
#pragma once

#include <cstdint>

#include "kernels/crouton_image.h"
#include "kernels/float16.h"
#include "kernels/simd.h"

namespace kivra::float16_upscale {

namespace detail {

using Floats = simd::Vector<float>;
inline constexpr size_t kLanes = simd::kLanes<float>;

// Lanes 2c and 2c + 1 hold channel c of a word's two columns, as they lie in memory. From the input word (own) and
// the one after it, the output words of columns (4m, 4m + 1) and (4m + 2, 4m + 3): the even column and the mean of
// both, then the odd column and its mean with the next word's even one.
HWY_INLINE void store_columns(Floats own, Floats after, Float16* left, Float16* right) {
  const Floats half = simd::Set(simd::Tag<float>(), 0.5f), swapped = simd::Shuffle2301(own);
  simd::store_as(simd::OddEven((own + swapped) * half, own), left);
  simd::store_as(simd::OddEven((own + simd::Shuffle2301(after)) * half, swapped), right);
}

}  // namespace detail

// Whether two images suit the kernel: as wide as twice the input, with every depth block whole. Both must start on the
// first column of a word, which the caller knows.
inline bool fits(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in) {
  return out.width() == 2 * in.width() && in.depth() == out.depth() && in.width() > 0 && in.height() > 0;
}

// Output rows 0 .. rows - 1 of the upscale of input rows first, first + 1, ...: two output rows from each pair of
// input rows, the first a copy of the upper one along the rows, the second their mean.
inline void upscale_rows(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in, size_t first, size_t rows) {
  using detail::Floats;
  using detail::kLanes;
  const size_t height = in.height(), width = in.width(), pairs = (width + 1) / 2;
  const Floats half = simd::Set(simd::Tag<float>(), 0.5f);
  const auto at = [](const ImageOf<uint16_t>& image, size_t y, size_t x, size_t chunk) {
    return reinterpret_cast<Float16*>(image.pixel(y, x).chunk(chunk));
  };
  for (size_t chunk = 0; chunk < in.chunks(); ++chunk) {
    for (size_t y = 0; y < rows; y += 2) {
      const size_t row = std::min(first + y / 2, height - 1), next = std::min(row + 1, height - 1);
      const bool second = y + 1 < rows;
      // A word of input columns at a time, so that output words are written whole, one after the other; the next
      // word is read again as the next step's own, from the first cache level.
      for (size_t m = 0; m < pairs; ++m) {
        const bool alone = 2 * m + 1 >= width, last = 2 * m + 2 >= width;
        const Float16 *upper = at(in, row, 2 * m, chunk), *lower = at(in, next, 2 * m, chunk);
        const Float16* upper_after = last ? upper : at(in, row, 2 * m + 2, chunk);
        const Float16* lower_after = last ? lower : at(in, next, 2 * m + 2, chunk);
        Float16* left[2] = {at(out, y, 4 * m, chunk), second ? at(out, y + 1, 4 * m, chunk) : nullptr};
        Float16* right[2] = {alone ? nullptr : at(out, y, 4 * m + 2, chunk),
                             alone || !second ? nullptr : at(out, y + 1, 4 * m + 2, chunk)};
        for (size_t lane = 0; lane < 2 * kChunkChannels; lane += kLanes) {
          const Floats a = simd::load_as<float>(upper + lane), b = simd::load_as<float>(lower + lane);
          const Floats mean = (a + b) * half;
          if (alone) {  // the last column, alone in its word
            simd::store_as(simd::DupEven(a), left[0] + lane);
            if (second) simd::store_as(simd::DupEven(mean), left[1] + lane);
            continue;
          }
          // The last word's odd column is the last: its mean with the next is itself.
          const Floats a_after = last ? simd::Shuffle2301(a) : simd::load_as<float>(upper_after + lane);
          detail::store_columns(a, a_after, left[0] + lane, right[0] + lane);
          if (!second) continue;
          const Floats mean_after =
              last ? simd::Shuffle2301(mean) : (a_after + simd::load_as<float>(lower_after + lane)) * half;
          detail::store_columns(mean, mean_after, left[1] + lane, right[1] + lane);
        }
      }
    }
  }
}

}  // namespace kivra::float16_upscale

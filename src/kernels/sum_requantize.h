#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton_image.h"

// Sums of many weighted codes, turned back into codes by one fixed-point factor.

namespace kivra {

// out[i] = sums[i] * factor / 2^31, rounded half up, plus offset, saturated to 32 bits, for a factor in [0, 2^31).
// `out` may be `sums`.
void requantize_q31(const int32_t* sums, int32_t* out, size_t count, int32_t factor, int32_t offset);

// The same for sums[i] - less, as 8-bit codes: the low 16 bits of each result, read as signed, limited to 0..255.
void requantize_q31_to_codes(const int32_t* sums, int32_t less, int32_t factor, int32_t offset, uint8_t* codes,
                             size_t count);

// Two pixels of 8-bit channels in blocks, each with its weight: one step of a sum of weighted codes. A bilinear
// sample is two of them; the samples of a cell may also share pixels, whose weights then add up.
struct PixelPair {
  CroutonPixel<uint8_t> pixels[2];
  int16_t weights[2];  // from 0 to 32,767
};

// sums[c] = the weighted codes of channel c of every pair, added to what sums[c] holds unless `start`, for the
// channels of `chunks` blocks. The sums are exact as long as they stay within 32 bits.
void add_pair_sums(const PixelPair* pairs, size_t count, size_t chunks, int32_t* sums, bool start);

// What requantize_q31_to_codes(sums less `less`) gives for the sums of these pairs, straight into the first
// `channels` channels of the pixel `out`. The sums must stay within 32 bits.
void pair_codes(const PixelPair* pairs, size_t count, size_t channels, int32_t less, int32_t factor, int32_t offset,
                CroutonPixel<uint8_t> out);

}  // namespace kivra

// Softmax along the channels of one pixel of a blocked tensor. The rest of the last depth block becomes zero. The
// output may be the input, and no scratch memory is needed.
#pragma once

#include "kernels/crouton_image.h"
#include "kernels/softmax/softmax_params.h"

namespace kivra {

// 8-bit probabilities are rounded, 16-bit ones truncated.
void softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                              const softmax_params& params);
void softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                              const softmax_params& params);

// The same for both pixels of an interleaved pair, given the pixels in even columns.
void softmax_h_approx_crouton_pair(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                   const softmax_params& params);

// Which channels of a pixel take part. The others become zero.
//
// Two lists name runs of depth blocks: those that are kept in part, and those that are kept whole. They fill the two
// halves of one row of a 16-bit block with pairs (first, last), go on in the same row of the next blocks, and end at a
// pair whose first exceeds its last. A block in both lists is kept in part; one beyond the depth is ignored.
template <typename Code>
struct SoftmaxMask {
  CroutonPixel<uint16_t> runs;  // the first pixel of that row
  CroutonPixel<Code> kept;      // all ones for a channel that takes part, zero for the others

  // If not 0, `kept` has only this many depth blocks, and starts with the first block that is kept in part.
  size_t compact_chunks = 0;
};

// Runs do not touch, so no list is longer than this.
constexpr size_t most_mask_runs(size_t depth) { return (depth + 2 * kChunkChannels - 1) / (2 * kChunkChannels); }

// Whether two rows of lists name the same runs for pixels of that depth.
bool same_mask_lists(CroutonPixel<uint16_t> runs, CroutonPixel<uint16_t> other_runs, size_t depth);

void masked_softmax_b_approx_crouton(CroutonPixel<uint8_t> out, CroutonPixel<uint8_t> in, size_t depth,
                                     const SoftmaxMask<uint8_t>& mask, const softmax_params& params);
void masked_softmax_h_approx_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                     const SoftmaxMask<uint16_t>& mask, const softmax_params& params);
// Both pixels of an interleaved pair, given the pixels in even columns: the two share the mask's lists, and `kept` is
// the mask's pixel in the even column.
void masked_softmax_h_approx_crouton_pair(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth,
                                          const SoftmaxMask<uint16_t>& mask, const softmax_params& params);

// The bytes of an interleaved pair in each of its blocks.
constexpr size_t kInterleavedPairBytes = 2 * kChunkChannels * sizeof(uint16_t);

// Several interleaved pairs that share the mask's lists, side by side in one row of their blocks: pair p lies
// p * kInterleavedPairBytes after the first, as its pixels of `kept` do. The lists are read once for all of them.
void masked_softmax_h_approx_crouton_pairs(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t pairs,
                                           size_t depth, const SoftmaxMask<uint16_t>& mask,
                                           const softmax_params& params);

// The pixels hold the bits of float16 values. An element that lies d below the largest weighs 2^(-d * scale).
void softmax_hf_crouton(CroutonPixel<uint16_t> out, CroutonPixel<uint16_t> in, size_t depth, float scale);

}  // namespace kivra

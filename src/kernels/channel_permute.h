// A fixed permutation of the channels of every pixel, out[i] = in[source(i)], as shuffles of 16-byte chunks.
//
// A permutation is planned once into steps: each output chunk is the union of a few input chunks, each shuffled by a
// mask that takes the bytes that the output chunk needs from it and leaves zero elsewhere. A group shuffle needs two
// to four steps a chunk, whatever the depth. The plan lives in memory that the caller brings, since kernels allocate
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/crouton.h"

namespace kivra {

inline constexpr size_t kPermuteChunk = 16;
inline constexpr size_t kPermuteMaxDepth = 2048;  // of the blocked walk

struct ChannelPermuteStep {
  uint32_t in_chunk;
  uint32_t starts_chunk;        // 1 where this step begins the next output chunk
  uint8_t mask[kPermuteChunk];  // a byte of the input chunk, or 0x80 for none
};

// The most steps that a permutation of `count` bytes can take: one for each byte.
constexpr size_t channel_permute_steps(size_t count) { return count; }

// Fills `steps` (at least channel_permute_steps(count) long) with the plan of out[i] = in[source[i]] for i < count
// and answers how many it used. Every source lies below count.
size_t plan_channel_permute(std::span<ChannelPermuteStep> steps, std::span<const uint32_t> source);

// out[i] = in[source[i]]. Both rows are whole chunks long, count rounded up to 16; the bytes of `out` past count
// receive zero.
void permute_row(uint8_t* out, const uint8_t* in, std::span<const ChannelPermuteStep> steps);

// The same for every pixel of one batch of 8-bit blocks, over the input's extent, both tensors starting at the origin
// of their first block, with one depth of at most kPermuteMaxDepth. `pixel` is scratch for two rows of the depth
// rounded up to whole depth blocks. Only the output's channels below its depth, and only its pixels inside the extent,
// are written; block rows [first_row_block, end_row_block) are done.
void permute_channels_b(const crouton_desc& out, const crouton_desc& in, std::span<const ChannelPermuteStep> steps,
                        std::span<uint8_t> pixel, size_t first_row_block, size_t end_row_block);

}  // namespace kivra

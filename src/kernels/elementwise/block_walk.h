// Applies a rule to the blocks of block tables. Each input is a source: a function from the index of an output block to
// the corresponding block of that input, which for a broadcast input is made up on the spot.
#pragma once

#include <algorithm>
#include <array>

#include "kernels/crouton.h"
#include "kernels/elementwise/block_table.h"

namespace kivra {

inline constexpr size_t kBlockChannels = kCrouton8.channels;

template <typename Code>
inline constexpr size_t kBlockLanes = kCrouton8.bytes() / sizeof(Code);

// Blocks of 16-bit codes interleave two pixels.
template <typename Code>
inline constexpr size_t kPixelsInGroup = sizeof(Code);

template <typename Code>
constexpr size_t channel_of_lane(size_t lane) {
  return lane / kPixelsInGroup<Code> % kBlockChannels;
}

// A source that always gives the same block.
template <typename Code, typename ValueOf>
auto same_in_every_block(ValueOf value_of_channel) {
  std::array<decltype(value_of_channel(0)), kBlockLanes<Code>> block;
  for (size_t lane = 0; lane < block.size(); ++lane) block[lane] = value_of_channel(channel_of_lane<Code>(lane));
  return [block](size_t) { return block.data(); };
}

// The same from an array with a value for each of `depth` channels.
template <typename Code, typename Value>
auto channels_of_depth_block(const Value* values, size_t depth, size_t depth_block) {
  const size_t first = depth_block * kBlockChannels;
  return same_in_every_block<Code>(
      [=](size_t channel) { return first + channel < depth ? values[first + channel] : Value(); });
}

template <typename Code>
auto blocks_of(BlockTable table) {
  return [=](size_t index) { return static_cast<const Code*>(table[index]); };
}

// From a tensor of one channel, whose every block serves `depth_blocks` blocks of the output.
template <typename Code>
auto first_channel_of(BlockTable table, size_t depth_blocks) {
  return [=](size_t index) {
    const auto* pixels = static_cast<const Code*>(table[index / depth_blocks]);
    std::array<Code, kBlockLanes<Code>> block;
    for (size_t lane = 0; lane < block.size(); ++lane) {
      block[lane] = pixels[lane - channel_of_lane<Code>(lane) * kPixelsInGroup<Code>];
    }
    return block;
  };
}

// The value of each channel, from the first pixel of a blocked tensor or from an array of whole depth blocks.
template <typename Code>
auto first_pixel_of(BlockTable table) {
  return [=](size_t channel) {
    return static_cast<const Code*>(table[channel / kBlockChannels])[channel % kBlockChannels * kPixelsInGroup<Code>];
  };
}

template <typename Value>
auto values_of(const Value* values) {
  return [=](size_t channel) { return values[channel]; };
}

// Which blocks to compute, and which vectors of each.
struct BlockWork {
  size_t blocks;
  size_t vectors = kVectorsInBlock;
  size_t first_vector = 0;
  size_t first_block = 0;
  size_t block_step = 1;
};

template <typename Code, typename Rule, typename... Source>
void map_blocks(const Rule& rule, const BlockWork& work, BlockTable out, const Source&... sources) {
  constexpr size_t kVectorLanes = kBlockLanes<Code> / kVectorsInBlock;
  if (work.first_vector >= kVectorsInBlock) return;
  const size_t first = work.first_vector * kVectorLanes;
  const size_t count = std::min(work.vectors, kVectorsInBlock - work.first_vector) * kVectorLanes;
  for (size_t index = work.first_block; index < work.blocks; index += work.block_step) {
    rule(count, static_cast<Code*>(out[index]) + first, &sources(index)[first]...);
  }
}

// The same for a rule whose second input has one value for each channel.
template <typename Code, typename Rule, typename Source, typename ValueOf>
void map_blocks_by_channel(const Rule& rule, BlockWork work, size_t depth_blocks, BlockTable out, const Source& source,
                           ValueOf value_of_channel) {
  work.block_step = depth_blocks;
  for (work.first_block = 0; work.first_block < depth_blocks; ++work.first_block) {
    const auto in_this_block = [&](size_t channel) {
      return value_of_channel(work.first_block * kBlockChannels + channel);
    };
    map_blocks<Code>(rule, work, out, source, same_in_every_block<Code>(in_this_block));
  }
}

}  // namespace kivra

/*
 * Places the inputs of a concatenation, mostly as box copies between address maps of source and
 * output. Two cases go other ways. Byte blocks whose depth offset falls inside a block of channels
 * are spliced with vectors: splice_channels picks the two sources of an output block and
 * splice_pixels merges them. Flat inputs of one channel run through a loop chosen from a table by
 * element size and input count. Nothing is kept between calls except the output itself, whose
 * channels below the offset stay as earlier calls left them.
 */
#include "kernels/concat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "kernels/box_copy.h"
#include "kernels/simd.h"
#include "kernels/tile_copy.h"
#include "platform/align.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

// Whole blocks move faster than parts of them.
void place_channels(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, uint32_t offset) {
  // Only a copy that starts on a block boundary may take the padding along: at offset 32, a depth
  // of 40 is copied as 64. From offset 8, a depth of 30 rounded up to 32 would end at channel 40,
  // in a block that the input's 38 channels already reach but further than its data.
  const size_t depth = offset % format.channels == 0 ? round_up<size_t>(in.depth, format.channels) : in.depth;
  copy_box(out.map(format).from({0, 0, 0, offset}), in.map(format),
           {1, in.height, round_up<size_t>(in.width, format.columns), depth});
}

constexpr size_t kChannels = kCrouton8.channels;

// Gives each pixel `split` channels that `low` points at, and behind them the first channels of `high`. A vector that
// holds either lies partly in a neighbouring pixel, so the first and the last pixel are moved in two pieces.
void splice_pixels(uint8_t* out, const uint8_t* low, const uint8_t* high, size_t split, size_t pixels) {
  const size_t last = (pixels - 1) * kChannels;
  for (const size_t pixel : {size_t{0}, last}) {
    std::memmove(out + pixel, low + pixel, split);
    std::memmove(out + pixel + split, high + pixel, kChannels - split);
  }
  const simd::CappedTag<uint8_t, kChannels> tag;
  for (size_t lane = 0; lane < kChannels; lane += simd::Lanes(tag)) {
    // The subtraction is capped so that it can't wrap below zero. With 16-byte vectors and a split
    // of 20, lane 0 takes all its bytes from `low`, and lane 16 takes its first four.
    const auto is_low = simd::FirstN(tag, split - std::min(lane, split));
    for (size_t i = kChannels + lane; i < last; i += kChannels) {
      // `high` is read `split` bytes early, so that its channel 0 lands on channel `split` of the
      // pixel.
      simd::StoreU(simd::IfThenElse(is_low, simd::LoadU(tag, low + i), simd::LoadU(tag, high + i - split)), tag,
                   out + i);
    }
  }
}

// For bytes that start inside a block of channels: each block of the output is written once, from two of the input.
void splice_channels(const crouton_desc& out, const crouton_desc& in, uint32_t offset) {
  const size_t split = offset % kChannels;
  // Needs a depth above zero, which the caller checks, as the unsigned subtraction would wrap.
  const size_t last_source = (in.depth - 1) / kChannels;
  for (size_t row = 0; row * kCrouton8.rows < in.height; ++row) {
    const size_t pixels = std::min<size_t>(in.height - row * kCrouton8.rows, kCrouton8.rows) * kCrouton8.columns;
    for (size_t column = 0; column * kCrouton8.columns < in.width; ++column) {
      // An input can touch one block more than it has: offset 40 and depth 60 give a split of 8
      // and 68 channels to cover, so three output blocks from two input blocks.
      for (size_t k = 0; k * kChannels < split + in.depth; ++k) {
        uint8_t* const block = out.block<uint8_t>(row, column, offset / kChannels + k);
        // The first block is its own `low`, which keeps the channels placed there before. Later
        // ones start with the last `split` channels of the previous input block.
        const uint8_t* low = k == 0 ? block : in.block<uint8_t>(row, column, k - 1) + kChannels - split;
        // Past the last input block, `high` stays on that block to keep the read inside the table.
        // What it then writes lies behind the input's data, where the next input goes.
        splice_pixels(block, low, in.block<uint8_t>(row, column, std::min(k, last_source)), split, pixels);
      }
    }
  }
}

void place_pair(const crouton_desc& out, const crouton_desc& first, const crouton_desc& second,
                const BlockFormat& format) {
  const AddressMap map = out.map(format);
  // The zeros must come first, and the copies take exact sizes, so that no padding of the inputs
  // replaces them.
  fill_box(map, {1, out.height, round_up<size_t>(out.width, format.columns), format.channels}, 0);
  copy_box(map, first.map(format), first.sizes());
  copy_box(map.from({0, 0, 0, first.depth}), second.map(format), second.sizes());
}

void merge_tile(void* dst, const void* src, size_t element_bytes, uint32_t offset) {
  const uint32_t first = offset % kTileDepth;
  // Channels below `first` are kept. Offset 40 gives 8, so source channels 0 to 23 land in 8 to
  // 31.
  copy_box(tile_map(dst, element_bytes, true).from({0, 0, 0, first}), tile_map(src, element_bytes, true),
           {1, kTileHeight, tile_width(element_bytes), kTileDepth - first});
}

// With both numbers constant, the compiler turns this into vector shuffles.
template <typename T, size_t kCount>
void interleave(size_t pixels, void* out, const void* const* inputs) {
  // A local copy of the pointers, since stores through std::byte could otherwise alias the
  // caller's array and force reloads.
  std::array<const std::byte*, kCount> channels;
  for (size_t k = 0; k < kCount; ++k) channels[k] = static_cast<const std::byte*>(inputs[k]);
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < kCount; ++k) {
      store_unaligned(static_cast<std::byte*>(out) + (p * kCount + k) * sizeof(T),
                      load_unaligned<T>(channels[k] + p * sizeof(T)));
    }
  }
}

// Entry k handles k + 1 inputs, so the table must reach kMaxInterleavedInputs.
template <typename T>
constexpr std::array kInterleavers = {interleave<T, 1>, interleave<T, 2>, interleave<T, 3>, interleave<T, 4>};

}  // namespace

void concat_depth_crouton_b(const crouton_desc& out, const crouton_desc& in, uint32_t depth_offset) {
  if (depth_offset % kChannels != 0 && in.depth != 0) return splice_channels(out, in, depth_offset);
  place_channels(out, in, kCrouton8, depth_offset);
}

void concat_depth_crouton_h(const crouton_desc& out, const crouton_desc& in, uint32_t depth_offset) {
  place_channels(out, in, kCrouton16, depth_offset);
}

void concat_depth_crouton_n2_b(const crouton_desc& out, const crouton_desc& first, const crouton_desc& second) {
  place_pair(out, first, second, kCrouton8);
}

void concat_depth_crouton_n2_h(const crouton_desc& out, const crouton_desc& first, const crouton_desc& second) {
  place_pair(out, first, second, kCrouton16);
}

void concat_depth_tile_b(void* dst, const void* src, uint32_t depth_offset) { merge_tile(dst, src, 1, depth_offset); }

void concat_depth_tile_h(void* dst, const void* src, uint32_t depth_offset) { merge_tile(dst, src, 2, depth_offset); }

void concat_height_crouton_b(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, BlockOffset start) {
  // Behind a column offset, rounding could leave the source's blocks: 12 columns from column 4 end
  // at 16, but 16 would end at 20.
  const size_t width = start.columns == 0 ? round_up<size_t>(in.width, kCrouton8.columns) : in.width;
  copy_box(out.map(kCrouton8).from({0, row_offset, 0, 0}), in.map(kCrouton8).from({0, start.rows, start.columns, 0}),
           {1, in.height, width, round_up<size_t>(in.depth, kCrouton8.channels)});
}

void concat_depth_interleave(size_t count, size_t element_bytes, size_t pixels, void* out, const void* const* inputs) {
  constexpr std::array kBySize = {kInterleavers<uint8_t>, kInterleavers<uint16_t>, kInterleavers<uint32_t>};
  // Sizes 1, 2 and 4 map to rows 0, 1 and 2. Nothing is checked here, so `count` must be 1 to 4.
  kBySize[std::countr_zero(element_bytes)][count - 1](pixels, out, inputs);
}

}  // namespace kivra

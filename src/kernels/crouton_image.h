// One batch of a blocked tensor, addressed pixel by pixel: for kernels that slide a window over it or run along its
// depth. The format is known at compile time, so finding a pixel costs a few shifts. simd_pixels.h loads and stores
// a pixel's channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/crouton.h"
#include "kernels/crouton_convert.h"

namespace kivra {

// The channels of one block.
inline constexpr size_t kChunkChannels = 32;

inline constexpr BlockFormat kCrouton2x2{
    .element_bytes = 1, .rows = 8, .columns = 8, .group_rows = 2, .group_columns = 2};

// One pixel, through all its depth blocks. An interleaved one shares a 32-bit word for each channel with neighbours.
template <typename Code, bool kInterleaved = (sizeof(Code) > 1)>
struct CroutonPixel {
  void* const* blocks;
  size_t offset;  // of the first channel in each block, in bytes

  Code* chunk(size_t index) const { return reinterpret_cast<Code*>(static_cast<std::byte*>(blocks[index]) + offset); }
};

template <BlockFormat kFormat>
class CroutonImage {
  static constexpr size_t kGroupBytes = kFormat.group_rows * kFormat.group_columns * kFormat.element_bytes;

 public:
  using Code = std::conditional_t<kFormat.element_bytes == 1, uint8_t, uint16_t>;
  using Pixel = CroutonPixel<Code, kGroupBytes != sizeof(Code)>;
  using Place = AddressMap::Place;

  // The first channel is the first of a block; `start` says where the first pixel lies in its block.
  explicit CroutonImage(const crouton_desc& blocks, BlockOffset start = {}) : blocks_(blocks), start_(start) {}

  // Named entries know that start as the edge. Its code counts the pixels of the block that come before the first. The
  // two digits in a name are the rows and the columns of the input that come before a block boundary.
  static CroutonImage at_edge(const crouton_desc& blocks, uint32_t code) {
    constexpr uint32_t kColumns = kFormat.columns;
    return CroutonImage(blocks, {code / kColumns, code % kColumns});
  }
  static constexpr uint32_t edge_code(size_t rows, size_t columns) {
    return (kFormat.rows - rows) % kFormat.rows * kFormat.columns + (kFormat.columns - columns) % kFormat.columns;
  }

  const crouton_desc& blocks() const { return blocks_; }
  bool is_aligned() const { return start_.rows == 0 && start_.columns == 0; }
  size_t height() const { return blocks_.height; }
  size_t width() const { return blocks_.width; }
  size_t depth() const { return blocks_.depth; }
  size_t chunks() const { return (depth() + kChunkChannels - 1) / kChunkChannels; }

  // A part of the image that has the same first pixel, and skips whole chunks of channels.
  CroutonImage cropped(const Index4& sizes, size_t first_chunk = 0) const {
    CroutonImage part = *this;
    part.blocks_.block_table += first_chunk;
    part.blocks_.height = sizes.height;
    part.blocks_.width = sizes.width;
    part.blocks_.depth = sizes.depth;
    return part;
  }

  // What a row and what a column contribute to the place of a pixel.
  Place row(size_t y) const {
    y += start_.rows;
    const size_t in_group = y % kFormat.group_rows;
    return place(y / kFormat.rows * blocks_.row_blocks,
                 (y % kFormat.rows - in_group) * kFormat.row_bytes() + in_group * kFormat.group_columns * sizeof(Code));
  }
  Place column(size_t x) const {
    x += start_.columns;
    const size_t group = x % kFormat.columns / kFormat.group_columns;
    return place(x / kFormat.columns * blocks_.depth_blocks,
                 group * kChunkChannels * kGroupBytes + x % kFormat.group_columns * sizeof(Code));
  }

  Pixel pixel(const Place& place) const {
    return {blocks_.block_table + place.entry, static_cast<size_t>(place.offset)};
  }
  Pixel pixel(size_t y, size_t x) const { return pixel(row(y) + column(x)); }

  // A pixel of the first block of a table.
  static Pixel pixel_in(void* const* blocks, size_t y, size_t x) {
    return CroutonImage({blocks, 0, 0, kFormat.columns, kFormat.rows, kChunkChannels}).pixel(y, x);
  }

 private:
  static Place place(ptrdiff_t entry, ptrdiff_t offset) { return {entry, offset}; }

  crouton_desc blocks_;
  BlockOffset start_;
};

template <typename Code>
using ImageOf = CroutonImage<kCroutonOf<Code>>;

// Whether pixels x and x + 1 of row y share their words, x being the first of them, so that a kernel may take both
// at once.
template <BlockFormat kFormat>
bool starts_pair(const CroutonImage<kFormat>& image, size_t y, size_t x) {
  if constexpr (kFormat.element_bytes == 1) {
    return false;
  } else {
    const auto first = image.pixel(y, x), second = image.pixel(y, x + 1);
    return first.offset % 4 == 0 && second.blocks == first.blocks && second.offset == first.offset + 2;
  }
}

}  // namespace kivra

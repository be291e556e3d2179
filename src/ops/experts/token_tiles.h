// Where the tokens of one expert lie once they are gathered. Token k of the expert's list goes to tile k / 32, the
// tiles being the blocks of the output in table order, at row (k mod 32) / 4 and column k mod 4 of its tile. An image
// one column wide has one token to a row instead, eight to a tile.
//
// A 16-bit block holds 8 rows of 4 columns of 32 channels. The two columns of a pair interleave: channel c of the even
// column is halfword 2c of the pair's 128 bytes and of the odd one halfword 2c + 1, so the 32-bit word c of a pair
// holds channel c of both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"
#include "ops_framework/foundation/view.h"
#include "platform/align.h"

namespace kivra::experts {

inline constexpr size_t kTileRows = 8;
inline constexpr size_t kTileColumns = 4;
inline constexpr size_t kTileTokens = kTileRows * kTileColumns;
inline constexpr size_t kPairWords = 32;

// Batch 0 of a 16-bit crouton tensor, by element coordinates that honour its padding.
class Crouton16 {
 public:
  explicit Crouton16(const Tensor& tensor) : grid_(tensor), desc_(grid_.batch(0)), offset_(grid_.offset()) {}

  const Index4& sizes() const { return grid_.sizes(); }
  const Index4& offset() const { return offset_; }
  // Rows and columns that the blocks holding elements cover, from the first element on.
  size_t row_room() const { return grid_.counts().height * kTileRows - offset_.height; }
  size_t column_room() const { return grid_.counts().width * kTileColumns - offset_.width; }
  size_t depth_blocks() const { return grid_.counts().depth; }

  // The 32 words of the pair that holds (h, w), in the depth block of channel 32 * block, when the depth starts at a
  // block's first channel.
  uint32_t* pair(size_t h, size_t w, size_t block) const {
    const size_t row = h + offset_.height, column = w + offset_.width;
    auto* start = desc_.block<uint32_t>(row / kTileRows, column / kTileColumns, block);
    return start + row % kTileRows * 2 * kPairWords + column % kTileColumns / 2 * kPairWords;
  }
  // The same pair in every depth block: the table entries from depth block 0 on, and the words into each block.
  struct PairPlace {
    void* const* entries;
    size_t offset;

    uint32_t* in_block(size_t block) const { return static_cast<uint32_t*>(entries[block]) + offset; }
  };
  PairPlace pair_place(size_t h, size_t w) const {
    const size_t row = h + offset_.height, column = w + offset_.width;
    return {desc_.block_table + row / kTileRows * desc_.row_blocks + column / kTileColumns * desc_.depth_blocks,
            row % kTileRows * 2 * kPairWords + column % kTileColumns / 2 * kPairWords};
  }

  // Which half of each word of its pair column w takes.
  size_t lane(size_t w) const { return (w + offset_.width) % 2; }

  uint16_t* element(size_t h, size_t w, size_t d) const {
    const size_t row = h + offset_.height, column = w + offset_.width, channel = d + offset_.depth;
    auto* start = desc_.block<uint16_t>(row / kTileRows, column / kTileColumns, channel / kPairWords);
    return start + row % kTileRows * 128 + column % kTileColumns / 2 * 64 + channel % kPairWords * 2 + column % 2;
  }

 private:
  BlockGrid grid_;
  crouton_desc desc_;
  Index4 offset_;
};

// The place of gathered token k in an output of this width.
struct TokenPlace {
  size_t h;
  size_t w;
};

constexpr TokenPlace token_place(size_t k, size_t width) {
  if (width <= 1) return {k, 0};
  const size_t tile = k / kTileTokens, in_tile = k % kTileTokens;
  const size_t tile_columns = ceil_div(width, kTileColumns);
  return {tile / tile_columns * kTileRows + in_tile / kTileColumns,
          tile % tile_columns * kTileColumns + in_tile % kTileColumns};
}

// How many tokens the gathered layout of these sizes holds.
constexpr size_t token_capacity(size_t height, size_t width) {
  if (width <= 1) return round_up(height, kTileRows);
  return ceil_div(height, kTileRows) * ceil_div(width, kTileColumns) * kTileTokens;
}

// The blocks that hold the first `count` tokens: a prefix of the block table, in which the depth varies fastest.
constexpr size_t active_blocks(size_t height, size_t width, size_t depth, size_t count) {
  const size_t depth_blocks = ceil_div(depth, kPairWords);
  if (width <= 1) return std::min(ceil_div(height, kTileRows), ceil_div(count, kTileRows)) * depth_blocks;
  return ceil_div(height, kTileRows) * std::min(ceil_div(width, kTileColumns), ceil_div(count, kTileTokens)) *
         depth_blocks;
}

}  // namespace kivra::experts

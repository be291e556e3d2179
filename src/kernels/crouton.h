// How kernels see one batch of a blocked tensor: a table of 2048-byte blocks, in the order block row, block column,
// depth block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/address_map.h"

namespace kivra {

inline constexpr BlockFormat kCrouton8{.element_bytes = 1, .rows = 8, .columns = 8};
inline constexpr BlockFormat kCrouton16{.element_bytes = 2, .rows = 8, .columns = 4, .group_columns = 2};
inline constexpr BlockFormat kCrouton32{.element_bytes = 4, .rows = 8, .columns = 2};
inline constexpr BlockFormat kH1WideCrouton16{.element_bytes = 2, .rows = 1, .columns = 32, .group_columns = 2};

template <typename Code>
inline constexpr BlockFormat kCroutonOf = sizeof(Code) == 1 ? kCrouton8 : kCrouton16;

// The format of a block is not part of the record: each kernel is made for one.
struct crouton_desc {
  void* const* block_table;  // the first entry of the batch
  uint32_t depth_blocks;
  uint32_t row_blocks;  // entries from one row of blocks to the next
  uint32_t width;       // the sizes, without padding
  uint32_t height;
  uint32_t depth;

  constexpr Index4 sizes() const { return {1, height, width, depth}; }
  constexpr size_t column_blocks() const { return depth_blocks != 0 ? row_blocks / depth_blocks : 0; }

  // The arguments count blocks.
  template <typename Element>
  Element* block(size_t row, size_t column, size_t depth_block) const {
    return static_cast<Element*>(block_table[row * row_blocks + column * depth_blocks + depth_block]);
  }

  AddressMap map(const BlockFormat& format) const {
    return AddressMap::blocked(block_table, format, {0, row_blocks, depth_blocks, 1});
  }
};

}  // namespace kivra

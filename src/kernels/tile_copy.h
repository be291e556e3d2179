// Copies between a tile and strided memory.
//
// A tile is 8 rows of 256 bytes. A row holds 8, 4 or 2 columns (for elements of 1, 2 or 4 bytes) of 32 channels. The
// columns follow one another, except in an interleaved 16-bit tile, where each pair alternates element by element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/address_map.h"

namespace kivra {

inline constexpr uint32_t kTileHeight = 8;
inline constexpr uint32_t kTileDepth = 32;
inline constexpr size_t kTileRowBytes = 256;

constexpr uint32_t tile_width(size_t element_bytes) { return kTileRowBytes / kTileDepth / element_bytes; }

// The elements of a tile, which has one batch. `interleaved` matters to 16-bit elements only. Beyond its edges the tile
// repeats.
AddressMap tile_map(const void* tile, size_t element_bytes, bool interleaved);

// The part of a tile to copy, and how it lies in the strided memory. Nothing outside it is read or written.
struct TileRegion {
  Index4 corner;  // in the tile
  Index4 sizes;
  ptrdiff_t row_stride;  // in bytes
  ptrdiff_t col_stride;
  bool interleaved;
};

// `base` is the address of the region's first element.
void extract_tile_vmemu_u8(void* tile, const void* base, const TileRegion& region);
void extract_tile_vmemu_u16(void* tile, const void* base, const TileRegion& region);
void extract_tile_vmemu_u32(void* tile, const void* base, const TileRegion& region);

void scatter_tile_u8(void* base, const void* tile, const TileRegion& region);
void scatter_tile_u16(void* base, const void* tile, const TileRegion& region);
void scatter_tile_u32(void* base, const void* tile, const TileRegion& region);

}  // namespace kivra

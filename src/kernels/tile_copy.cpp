/*
 * Copies a box of elements between a tile and strided memory, in either direction, for elements of
 * 1, 2 or 4 bytes. The public functions fix only the element size and pass to one shared template
 * per direction. That template takes a direct path when whole pixels, and whole pairs if
 * interleaved, can move; otherwise it describes both sides as address maps and leaves the box to
 * copy_box. No state is kept between calls.
 */
#include "kernels/tile_copy.h"

#include <cstring>

#include "kernels/box_copy.h"
#include "kernels/simd.h"

namespace kivra {
namespace {

constexpr size_t kPairs = 2;

// Whether the part is whole along the depth, and in an interleaved tile covers whole pairs of columns, so that rows of
// channels move as vectors without reading back what lies beside them.
bool is_whole_depth(const TileRegion& region, bool interleaved) {
  // The direct path has no loop over batches and starts at channel 0, so any other region must
  // take the mapped path.
  if (region.sizes.batch != 1 || region.corner.batch != 0 || region.corner.depth != 0) return false;
  if (region.sizes.depth != kTileDepth) return false;
  // In a 16-bit tile of four columns, corner 2 with width 2 is one whole pair; corner 1 with width
  // 2 would cut two pairs, and storing vectors there would overwrite columns 0 and 3.
  return !interleaved || (region.corner.width % kPairs == 0 && region.sizes.width % kPairs == 0);
}

// Moves whole pixels between the tile and memory: plain columns one by one, interleaved ones a pair at a time.
template <typename T, bool kToTile>
void move_pixels(std::byte* tile, std::byte* memory, const TileRegion& region, bool interleaved) {
  constexpr size_t kPixelBytes = kTileDepth * sizeof(T);
  for (ptrdiff_t h = 0; h < region.sizes.height; ++h) {
    // An even corner column lands on the start of its pair: for 16-bit elements column 2 begins at
    // 2 * 64 = byte 128.
    std::byte* tile_row = tile + (region.corner.height + h) * kTileRowBytes + region.corner.width * kPixelBytes;
    std::byte* memory_row = memory + h * region.row_stride;
    if (!interleaved) {
      for (ptrdiff_t w = 0; w < region.sizes.width; ++w) {
        std::byte* pixel = memory_row + w * region.col_stride;
        kToTile ? std::memcpy(tile_row + w * kPixelBytes, pixel, kPixelBytes)
                : std::memcpy(pixel, tile_row + w * kPixelBytes, kPixelBytes);
      }
      continue;
    }
    // The cap of 32 lanes keeps a vector from running past the pixel's last channel; 16-byte
    // vectors of 16-bit elements take four steps of 8.
    const simd::CappedTag<T, kTileDepth> tag;
    for (ptrdiff_t w = 0; w < region.sizes.width; w += kPairs) {
      T* woven = reinterpret_cast<T*>(tile_row + w * kPixelBytes);
      T* left = reinterpret_cast<T*>(memory_row + w * region.col_stride);
      T* right = reinterpret_cast<T*>(memory_row + (w + 1) * region.col_stride);
      for (size_t d = 0; d < kTileDepth; d += simd::Lanes(tag)) {
        if constexpr (kToTile) {
          // Channel 5 of the left column goes to woven[10] and that of the right to woven[11].
          simd::StoreInterleaved2(simd::LoadU(tag, left + d), simd::LoadU(tag, right + d), tag, woven + 2 * d);
        } else {
          simd::Vec<decltype(tag)> even, odd;
          simd::LoadInterleaved2(tag, woven + 2 * d, even, odd);
          simd::StoreU(even, tag, left + d);
          simd::StoreU(odd, tag, right + d);
        }
      }
    }
  }
}

AddressMap memory_side(const void* base, size_t element_bytes, const TileRegion& region) {
  // The batch stride can be 0 because a tile has one batch. The base already addresses the
  // region's first element, so only the tile's map is moved to the corner.
  return AddressMap::strided(base, element_bytes, {0, region.row_stride, region.col_stride, element_bytes});
}

AddressMap tile_side(const void* tile, size_t element_bytes, const TileRegion& region) {
  return tile_map(tile, element_bytes, region.interleaved).from(region.corner);
}

template <typename T>
void extract(void* tile, const void* base, const TileRegion& region) {
  // The flag counts for 16-bit elements only, the same test as in tile_map, so both paths agree on
  // the layout.
  const bool interleaved = region.interleaved && sizeof(T) == 2;
  if (is_whole_depth(region, interleaved)) {
    // The cast only fits the shared signature: in this direction memory is read, not written.
    return move_pixels<T, true>(static_cast<std::byte*>(tile), static_cast<std::byte*>(const_cast<void*>(base)), region,
                                interleaved);
  }
  constexpr size_t element_bytes = sizeof(T);
  copy_box(tile_side(tile, element_bytes, region), memory_side(base, element_bytes, region), region.sizes);
}

template <typename T>
void scatter(void* base, const void* tile, const TileRegion& region) {
  const bool interleaved = region.interleaved && sizeof(T) == 2;
  if (is_whole_depth(region, interleaved)) {
    return move_pixels<T, false>(static_cast<std::byte*>(const_cast<void*>(tile)), static_cast<std::byte*>(base),
                                 region, interleaved);
  }
  constexpr size_t element_bytes = sizeof(T);
  copy_box(memory_side(base, element_bytes, region), tile_side(tile, element_bytes, region), region.sizes);
}

}  // namespace

AddressMap tile_map(const void* tile, size_t element_bytes, bool interleaved) {
  const size_t group_columns = interleaved && element_bytes == 2 ? 2 : 1;
  const BlockFormat format{element_bytes, kTileHeight, tile_width(element_bytes), 1, group_columns};
  AddressMap map = AddressMap::blocked(nullptr, format, {});
  // The map holds a writable pointer for either direction, so a caller that passed a const tile
  // must use the map for reading only.
  map.buffer = static_cast<std::byte*>(const_cast<void*>(tile));
  return map;
}

void extract_tile_vmemu_u8(void* tile, const void* base, const TileRegion& region) {
  extract<uint8_t>(tile, base, region);
}
void extract_tile_vmemu_u16(void* tile, const void* base, const TileRegion& region) {
  extract<uint16_t>(tile, base, region);
}
void extract_tile_vmemu_u32(void* tile, const void* base, const TileRegion& region) {
  extract<uint32_t>(tile, base, region);
}

// The destination comes first here as well, so base and tile change places compared with
// extraction.
void scatter_tile_u8(void* base, const void* tile, const TileRegion& region) { scatter<uint8_t>(base, tile, region); }
void scatter_tile_u16(void* base, const void* tile, const TileRegion& region) { scatter<uint16_t>(base, tile, region); }
void scatter_tile_u32(void* base, const void* tile, const TileRegion& region) { scatter<uint32_t>(base, tile, region); }

}  // namespace kivra

#include "kernels/tile_copy.h"

#include "kernels/box_copy.h"

namespace kivra {
namespace {

AddressMap memory_side(const void* base, size_t element_bytes, const TileRegion& region) {
  return AddressMap::strided(base, element_bytes, {0, region.row_stride, region.col_stride, element_bytes});
}

AddressMap tile_side(const void* tile, size_t element_bytes, const TileRegion& region) {
  return tile_map(tile, element_bytes, region.interleaved).from(region.corner);
}

void extract(void* tile, const void* base, size_t element_bytes, const TileRegion& region) {
  copy_box(tile_side(tile, element_bytes, region), memory_side(base, element_bytes, region), region.sizes);
}

void scatter(void* base, const void* tile, size_t element_bytes, const TileRegion& region) {
  copy_box(memory_side(base, element_bytes, region), tile_side(tile, element_bytes, region), region.sizes);
}

}  // namespace

AddressMap tile_map(const void* tile, size_t element_bytes, bool interleaved) {
  const size_t group_columns = interleaved && element_bytes == 2 ? 2 : 1;
  const BlockFormat format{element_bytes, kTileHeight, tile_width(element_bytes), 1, group_columns};
  AddressMap map = AddressMap::blocked(nullptr, format, {});
  map.buffer = static_cast<std::byte*>(const_cast<void*>(tile));
  return map;
}

void extract_tile_vmemu_u8(void* tile, const void* base, const TileRegion& region) { extract(tile, base, 1, region); }
void extract_tile_vmemu_u16(void* tile, const void* base, const TileRegion& region) { extract(tile, base, 2, region); }
void extract_tile_vmemu_u32(void* tile, const void* base, const TileRegion& region) { extract(tile, base, 4, region); }

void scatter_tile_u8(void* base, const void* tile, const TileRegion& region) { scatter(base, tile, 1, region); }
void scatter_tile_u16(void* base, const void* tile, const TileRegion& region) { scatter(base, tile, 2, region); }
void scatter_tile_u32(void* base, const void* tile, const TileRegion& region) { scatter(base, tile, 4, region); }

}  // namespace kivra

// A tile is a dense piece of a rank-4 tensor with the shape of one crouton block: up to 8 rows of 256 bytes, each of 8,
// 4 or 2 columns (for elements of 1, 2 or 4 bytes) of 32 channels. `Tensor::read_tile` and `Tensor::write_tile` move
// tiles in and out of flat and crouton tensors alike, so that an op can be written once for all of them.
//
// A tile is named by the coordinates of its first element, which may lie outside the tensor. Only the part inside is
// moved: inside the sizes of a flat tensor, inside the blocks of a crouton tensor. A read leaves the rest of the
// buffer as it was. In a tile of 16-bit elements each pair of columns is interleaved, as in `Crouton_16`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/tile_copy.h"
#include "tensors/tensor.h"

namespace kivra::tileExt {

struct alignas(128) TileBuffer {
  std::byte bytes[kCroutonBytes];
};

// The flags of a read or a write. The low bits hold the number of rows; 0 means 8, and more than 8 throws.
inline constexpr uint32_t kHeightMask = 0x1F;
// Read into the buffer even if the tile could be handed out in place.
inline constexpr uint32_t kCopy = 0x20;
// The columns of a 16-bit tile follow one another instead of being interleaved.
inline constexpr uint32_t kUnshuffled = 0x40;
// Repeat the elements along every dimension of size 1.
inline constexpr uint32_t kBroadcast = 0x80;
// Only ask where the tile lies: if it cannot be handed out in place, answer the buffer and copy nothing.
inline constexpr uint32_t kAddressOnly = 0x100;

// What `Tensor::tile_support_bits` answers; 0 if the layout has no tiles.
inline constexpr uint32_t kSupportElementBytesMask = 0x0F;
inline constexpr uint32_t kSupportsTiles = 0x10;
inline constexpr uint32_t kSupportsTilesInPlace = 0x20;

// Copies `source` into `destination` over the latter's sizes. Throws unless both have rank 4 and one element size.
void raw_copy_by_tiles(Tensor& destination, const Tensor& source, uint32_t flags = 0);

}  // namespace kivra::tileExt

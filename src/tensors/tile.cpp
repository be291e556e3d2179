#include "tensors/tile.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kernels/box_copy.h"
#include "platform/log.h"
#include "tensors/fake_tensor.h"
#include "tensors/tensor_map.h"

namespace kivra {

using namespace tileExt;

namespace {

// Indexed by the logarithm of the element size.
constexpr std::array kExtractKernels = {extract_tile_vmemu_u8, extract_tile_vmemu_u16, extract_tile_vmemu_u32};
constexpr std::array kScatterKernels = {scatter_tile_u8, scatter_tile_u16, scatter_tile_u32};

// One call's tile: where it starts in the tensor, how large it is, and how its buffer is arranged.
struct Tile {
  Tile(uint32_t flags, size_t element_bytes, const Index4& origin)
      : origin(origin),
        sizes(1, flags & kHeightMask, tile_width(element_bytes), kTileDepth),
        element_bytes(element_bytes),
        interleaved(element_bytes == 2 && !(flags & kUnshuffled)) {
    if (sizes.height > kTileHeight) throw std::runtime_error("tile height");
    if (sizes.height == 0) sizes.height = kTileHeight;
  }

  AddressMap map(const void* buffer) const { return tile_map(buffer, element_bytes, interleaved); }

  Index4 origin;
  Index4 sizes;
  size_t element_bytes;
  bool interleaved;
};

// A box of tensor coordinates.
struct Box {
  Index4 first;
  Index4 sizes;
};

Box clip(const Tile& tile, const Box& bounds) {
  Box part;
  for (size_t i = 0; i < Index4::kAxes; ++i) {
    part.first[i] = std::max(tile.origin[i], bounds.first[i]);
    part.sizes[i] = std::min(tile.origin[i] + tile.sizes[i], bounds.first[i] + bounds.sizes[i]) - part.first[i];
  }
  return part;
}

[[noreturn]] void refuse(const char* access, const Tensor& tensor) {
  std::fprintf(stderr, "unsupported: %s tile on tensor type: %s\n", access, tensor.type().name);
  std::fflush(stderr);
  throw std::runtime_error("error");
}

// ---- Flat tensors, which are windows that cover their whole array ----

TileStoreWindow window_of(const Tensor& tensor) {
  if (!tensor.is_flat()) return static_cast<const TileStoreWindowTensor&>(tensor).window();
  const Dims4 dims = get_dims_4d(tensor);
  return {const_cast<void*>(tensor.raw_data()), tensor.element_bytes(), dims, dims, {}};
}

// Calls kernel(address, region) for the part of the tile inside the window, if there is one.
template <typename Kernel>
void with_part_inside(const TileStoreWindow& window, const Tile& tile, Kernel kernel) {
  const auto [first, sizes] = clip(tile, {{}, window.dims()});
  if (sizes.empty()) return;
  kernel(window.element_addr(first.batch, first.height, first.width, first.depth),
         TileRegion{first - tile.origin, sizes, static_cast<ptrdiff_t>(window.stride(kHeight)),
                    static_cast<ptrdiff_t>(window.stride(kWidth)), tile.interleaved});
}

void read_flat(const Tensor& tensor, const Tile& tile, void* buffer) {
  with_part_inside(window_of(tensor), tile, [&](const void* base, const TileRegion& region) {
    kExtractKernels[std::countr_zero(tile.element_bytes)](buffer, base, region);
  });
}

// ---- Crouton tensors ----

Box allocated_box(const Tensor& tensor) {
  return {Index4() - padding_of(tensor), {tensor.max_dim(0), tensor.max_dim(1), tensor.max_dim(2), tensor.max_dim(3)}};
}

// The tile's address if it lies in one block in the arrangement that was asked for; otherwise null.
const void* find_in_place(const Tensor& tensor, const Tile& tile) {
  if (!tensor.is_indirect() || tensor.layout().group_width != (tile.interleaved ? 2 : 1)) return nullptr;
  if (clip(tile, allocated_box(tensor)).sizes != tile.sizes) return nullptr;
  const Index4 padded = tile.origin + padding_of(tensor);
  const bool in_one_block = padded.height % kTileHeight + tile.sizes.height <= kTileHeight &&
                            padded.width % tile.sizes.width == 0 && padded.depth % kTileDepth == 0;
  const auto& [b, h, w, d] = tile.origin;
  return in_one_block ? tensor.element_addr(b, h, w, d) : nullptr;
}

void read_croutons(const Tensor& tensor, const Tile& tile, void* buffer) {
  const auto [first, sizes] = clip(tile, allocated_box(tensor));
  copy_box(tile.map(buffer).from(first - tile.origin), element_map(tensor).from(first), sizes);
}

void write_croutons(Tensor& tensor, Tile tile, const void* buffer) {
  if (const void* place = find_in_place(tensor, tile)) {
    if (place != buffer) std::memmove(const_cast<void*>(place), buffer, tile.sizes.height * kTileRowBytes);
    return;
  }
  // A write always covers whole groups of channels.
  tile.origin.depth &= ~ptrdiff_t{kTileDepth - 1};
  const auto [first, sizes] = clip(tile, allocated_box(tensor));
  copy_box(element_map(tensor).from(first), tile.map(buffer).from(first - tile.origin), sizes);
}

// ---- Broadcasting ----

// Moves the tile to the one position of every dimension of size 1, and shrinks it to that position.
Tile without_repeats(const Tensor& tensor, Tile tile) {
  for (size_t i = 0; i < Index4::kAxes; ++i) {
    if (tensor.dim(i) != 1) continue;
    tile.origin[i] = 0;
    tile.sizes[i] = 1;
  }
  return tile;
}

// Grows the `filled` corner of the buffer to the whole tile by repeating it, one axis after the other.
void repeat_over(const Tile& tile, Index4 filled, void* buffer) {
  const AddressMap map = tile.map(buffer);
  for (const size_t axis : {kDepth, kWidth, kHeight}) {
    if (filled[axis] == tile.sizes[axis]) continue;
    const AddressMap repeated = map.stepped(Index4(1, 1, 1, 1).with(axis, 0));
    copy_box(map.from(Index4().with(axis, 1)), repeated, filled.with(axis, tile.sizes[axis] - 1));
    filled[axis] = tile.sizes[axis];
  }
}

}  // namespace

uint32_t Tensor::tile_support_bits() const {
  switch (layout().id) {
    case Ldefs::Flat_8:
    case Ldefs::Flat_16:
    case Ldefs::Flat_32:
      return kSupportsTiles | element_bytes();
    case Ldefs::Crouton_8:
    case Ldefs::Crouton_16:
    case Ldefs::Crouton_32:
    case Ldefs::Crouton4x1_8:
      return kSupportsTilesInPlace | kSupportsTiles | element_bytes();
    default:
      return layout().is_fake() && element_bytes() <= sizeof(uint32_t) ? kSupportsTiles | element_bytes() : 0;
  }
}

const void* Tensor::read_tile(uint32_t flags, void* buffer, uint32_t b, int32_t h, int32_t w, int32_t d) const {
  if (tile_support_bits() == 0) refuse("read", *this);
  if (layout().is_fake()) return buffer;
  const Tile whole(flags, element_bytes(), {b, h, w, d});
  const Tile stored = flags & kBroadcast ? without_repeats(*this, whole) : whole;

  if (const void* place = stored.sizes == whole.sizes ? find_in_place(*this, stored) : nullptr) {
    return flags & kCopy ? std::memmove(buffer, place, whole.sizes.height * kTileRowBytes) : place;
  }
  if (flags & kAddressOnly) return buffer;
  if (is_flat()) {
    read_flat(*this, stored, buffer);
  } else {
    read_croutons(*this, stored, buffer);
  }
  repeat_over(whole, stored.sizes, buffer);
  return buffer;
}

void* Tensor::tile_for_writing(uint32_t flags, void* buffer, uint32_t b, int32_t h, int32_t w, int32_t d) {
  return const_cast<void*>(read_tile((flags & (kHeightMask | kUnshuffled)) | kAddressOnly, buffer, b, h, w, d));
}

void Tensor::write_tile(uint32_t flags, const void* tile, uint32_t b, int32_t h, int32_t w, int32_t d) {
  if (tile_support_bits() == 0) refuse("write", *this);
  if (is_indirect()) {
    write_croutons(*this, Tile(flags, element_bytes(), {b, h, w, d}), tile);
  } else {
    window_of(*this).write_tile(flags, tile, b, h, w, d);
  }
}

void TileStoreWindow::write_tile(uint32_t flags, const void* tile, uint32_t b, int32_t h, int32_t w, int32_t d) const {
  with_part_inside(*this, Tile(flags, element_bytes(), {b, h, w, d}), [&](void* base, const TileRegion& region) {
    kScatterKernels.at(std::countr_zero(element_bytes()))(base, tile, region);
  });
}

namespace tileExt {
namespace {

void copy_tile(Tensor& destination, const Tensor& source, uint32_t flags, void* buffer, const Dims4& origin) {
  const auto [b, h, w, d] = origin;
  void* const place = destination.tile_for_writing(flags, buffer, b, h, w, d);
  if (place != buffer) {
    source.read_tile(flags | kCopy, place, b, h, w, d);
  } else {
    destination.write_tile(flags, source.read_tile(flags, buffer, b, h, w, d), b, h, w, d);
  }
}

}  // namespace

void raw_copy_by_tiles(Tensor& destination, const Tensor& source, uint32_t flags) {
  const auto [batches, height, width, depth] = get_dims_4d(destination);
  get_dims_4d(source);
  KIVRA_DEBUG("tile_extract", 1883, "raw_copy_by_tiles << [%u, %u, %u, %u] %s\n", batches, height, width, depth,
              source.type().name);
  if (destination.tile_support_bits() == 0) refuse("write", destination);
  if (destination.element_bytes() != source.element_bytes()) throw std::runtime_error("element sizes differ");

  TileBuffer buffer{};
  for (uint32_t b = 0; b < batches; ++b) {
    for (uint32_t h = 0; h < height; h += kTileHeight) {
      const uint32_t tile_flags = (flags & ~kHeightMask) | std::min(kTileHeight, height - h);
      for (uint32_t w = 0; w < width; w += tile_width(destination.element_bytes())) {
        for (uint32_t d = 0; d < depth; d += kTileDepth)
          copy_tile(destination, source, tile_flags, &buffer, {b, h, w, d});
      }
    }
  }
}

}  // namespace tileExt
}  // namespace kivra

/*
 * Hands out aligned memory, either carved from a caller's large buffer or allocated by itself with
 * room to align. Single pieces are kept in a map by their aligned address, large buffers in a
 * list, and both go back when the allocator is destroyed.
 */
#include "graph/memory/allocator.h"

#include <algorithm>
#include <new>

#include "graph/memory/pool.h"
#include "platform/align.h"
#include "platform/log.h"
#include "platform/sanitizers.h"
#include "sim/memory.h"

namespace kivra {

void Allocator::Release::operator()(std::byte* memory) const noexcept {
  if (mapped_bytes != 0) {
    sim::unmap_large(memory, mapped_bytes);
  } else {
    delete[] memory;
  }
}

Allocator::Storage Allocator::obtain(size_t bytes) noexcept {
  // Under the address sanitizer everything comes from its heap, whose guards catch what runs off a pool.
#if !VREK_ADDRESS_SANITIZER
  if (bytes >= sim::kLargeBytes) {
    // If mapping fails, the heap is tried below, and the zero size in the deleter then marks the
    // memory as the heap's.
    if (std::byte* mapped = sim::map_large(bytes)) return Storage(mapped, Release{bytes});
  }
#endif
  return Storage(new (std::nothrow) std::byte[bytes]);
}

std::byte* Allocator::tracked_aligned_alloc(size_t align, size_t size, fa::BigBuff* big) {
  align = std::max<size_t>(align, fa::kMinPoolAlignment);
  // Aligning skips fewer than `align` bytes, so the piece always fits: 1000 bytes aligned to 256
  // take 1256, and from 0x1010 they start at 0x1100, 240 bytes in.
  const size_t with_slack = size + align;
  if (with_slack < size) throw std::bad_alloc();

  if (big != nullptr && with_slack <= big->size()) {
    std::byte* carved = align_up(big->data(), align);
    *big = big->subspan(with_slack);
    return carved;
  }
  Storage storage = obtain(with_slack);
  if (!storage) throw std::bad_alloc();
  std::byte* aligned = align_up(storage.get(), align);
  // The key is the aligned address, while the storage keeps the original one, which is what must
  // be released.
  tracked_.emplace(aligned, std::move(storage));
  return aligned;
}

void Allocator::tracked_free(const void* memory) noexcept {
  if (tracked_.erase(memory) == 0) {
    KIVRA_ERROR("allocator", 82, "Aligned pointer %p not in allocations table, not removed\n", memory);
  }
}

fa::BigBuff Allocator::allocate_buffer(size_t size) {
  Storage storage = obtain(size);
  if (!storage) {
    KIVRA_WARNING("runtime_alloc", 307, "Big buffer allocation failed size=%zu\n", size / sizeof(uint64_t));
    return {};
  }
  return {big_buffers_.emplace_back(std::move(storage)).get(), size};
}

}  // namespace kivra

// A serialized graph holds no addresses. It names storage by a pool of the memory plan and an offset, and the pool
// table turns those into addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivra {

class Deserz;

// Pools are numbered from 1.
inline constexpr uint32_t kVtcmPoolId = 1;

// Addresses in a pool of weights that only DMA reads carry the pool's tag in their low bits.
inline constexpr uintptr_t kAddressTagMask = 3;
inline constexpr uint32_t kCompressedTag = 2;  // the bit that asks the DMA engine to expand the data

inline uint32_t address_tag(const void* address) { return reinterpret_cast<uintptr_t>(address) & kAddressTagMask; }

template <typename T>
T* untag(T* address) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(address) & ~kAddressTagMask);
}

// Besides null, a block table may hold this value for a block that has no memory.
inline constexpr uintptr_t kAbsentBlockMarker = 2;

inline bool is_assigned(const void* block) { return reinterpret_cast<uintptr_t>(block) > kAbsentBlockMarker; }

struct PoolExtent {
  std::byte* base = nullptr;  // null while the pool has no memory
  uint32_t size = 0;
  uint8_t tag = 0;

  // Null if the pool has no memory.
  void* address(uint32_t offset) const { return base ? base + (offset | tag) : nullptr; }
};

class PoolTable {
 public:
  // The most entries that one word of a block table can stand for.
  static constexpr size_t kLongestRun = 255;

  virtual uint32_t pool_count() const = 0;
  // `id` is from 1 to `pool_count()`.
  virtual PoolExtent pool(uint32_t id) const = 0;

  // The same for an id from outside: throws `std::out_of_range` if there is no such pool.
  PoolExtent checked_pool(uint32_t id) const;

  // The tagged address of a byte of a pool. Null for pool 0, for a pool without memory, and, after an error line, for
  // an offset outside the pool.
  void* map_block_reference(uint32_t pool_id, uint32_t offset) const;

  // The tag that an address carries. Outside a tagged pool it is 0, and low bits are part of the address.
  uint32_t tag_of(const void* address) const;

  // Decodes one block table. A malformed one is logged, recorded as the reader's error, and answers false.
  bool deserialize_blocks(Deserz& reader, std::span<void*> table) const;

  // Whether each assigned block, of `block_bytes`, lies wholly inside a pool. Compressed data is smaller than its
  // tensor, so in a compressed pool only the start has to.
  bool holds(std::span<void* const> blocks, size_t block_bytes) const;

 protected:
  ~PoolTable() = default;
};

}  // namespace kivra

// The host groups all memory of a graph into pools, numbered from 1, and places every tensor block at an offset in one
// of them. Pool 1 is always the graph's VTCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fa {

constexpr uint32_t kMinPoolAlignment = 256;

enum class PoolClass : uint8_t { Main = 0, Vtcm = 1, SpillFill = 2, Constant = 15 };

enum PoolFlag : uint32_t {
  kPoolMultiCoreShared = 0x0001,
  kPoolWurlData = 0x0002,       // compressed weights, described by the pool that follows
  kPoolWurlCompanion = 0x0004,  // the metadata of the pool before it
  kPoolReplaceable = 0x0008,    // a patch may overwrite it
  kPoolFar = 0x0010,
  kPoolAnyBuffer = 0x0100,  // takes its data from whichever weight buffer lists it
  kPoolPersistent = 0x0200,
  kPoolTaggedWhenFar = 0x0400,

  // Set by the load.
  kPoolPlaced = 0x8000,        // a constant pool that has its data
  kPoolDemandPaged = 0x10000,  // it lies in the caller's demand-paged buffer
  kPoolInPlace = 0x20000,  // a constant pool read in place from a buffer of the caller's, which other graphs may read
};

// What the host attaches to a pool that can be switched for another.
struct SwitchWords {
  static constexpr uint32_t kNotSwitchable = 0xFFFFFFFF;

  uint32_t a = kNotSwitchable;
  uint32_t b = kNotSwitchable;
};

// A pool as the host planned it.
struct PoolSpec {
  uint32_t size = 0;
  uint32_t align = 1024;
  uint32_t flags = 0;
  PoolClass mem_class = PoolClass::Vtcm;
  SwitchWords switch_words;

  bool has(uint32_t all) const { return (flags & all) == all; }
  bool is_constant() const { return mem_class == PoolClass::Constant; }
  bool is_mc_shared() const { return mem_class == PoolClass::SpillFill && has(kPoolMultiCoreShared); }
  bool is_spill_fill() const { return mem_class == PoolClass::SpillFill && !has(kPoolMultiCoreShared); }
  bool is_persistent() const { return mem_class == PoolClass::Main && has(kPoolPersistent); }
  bool is_deferred_to_caller() const { return has(kPoolFar | kPoolPersistent); }
};

// A pool as it lies in memory.
struct PoolDesc : PoolSpec {
  std::byte* base = nullptr;
  uint8_t tag = 0;  // the low bits that the addresses of its blocks carry

  std::span<std::byte> memory() const { return {base, base != nullptr ? size : 0}; }
};

// Whether all `bytes` from `first` on lie inside `range`.
inline bool lies_in(std::span<const std::byte> range, const void* first, size_t bytes) {
  const auto* start = static_cast<const std::byte*>(first);
  return !range.empty() && start >= range.data() && bytes <= range.size() &&
         static_cast<size_t>(start - range.data()) <= range.size() - bytes;
}

// The metadata pool that follows a pool, or null.
inline const PoolDesc* wurl_companion(std::span<const PoolDesc> pools, uint32_t pool_id) {
  return pool_id < pools.size() && pools[pool_id].has(kPoolWurlCompanion) ? &pools[pool_id] : nullptr;
}

// The two pools of compressed weights whose aperture can take in the spill/fill area as well.
inline bool is_combinable_data(std::span<const PoolDesc> pools, uint32_t pool_id) {
  const PoolDesc& pool = pools[pool_id - 1];
  return pool.has(kPoolWurlData) && !pool.has(kPoolAnyBuffer) && wurl_companion(pools, pool_id) != nullptr;
}
inline bool is_combinable_companion(const PoolDesc& pool) {
  return pool.is_constant() && pool.has(kPoolWurlCompanion) && !pool.has(kPoolAnyBuffer);
}

// Compressed weights and their metadata, which the compression engine is told about together.
struct WurlAperturePair {
  std::span<std::byte> data;
  std::span<std::byte> metadata;
  bool from_any_buffer = false;
};

}  // namespace fa

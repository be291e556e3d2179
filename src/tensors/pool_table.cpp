/*
 * Translates pool ids and offsets into addresses, and finds the pool that an address belongs to,
 * using the extents that the derived class reports. The forward path checks id and offset before
 * it forms an address; the reverse lookups scan the pools in id order.
 */
#include "tensors/pool_table.h"

#include <stdexcept>

#include "platform/align.h"
#include "platform/log.h"

namespace kivra {
namespace {

bool lies_inside(const PoolExtent& pool, const void* block, size_t bytes) {
  // An address below the base wraps to a huge unsigned offset, so one comparison rejects both
  // sides of the pool.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(pool.base);
  if (!pool.base || offset >= pool.size) return false;
  return (pool.tag & kCompressedTag) != 0 || range_fits(offset & ~uintptr_t{pool.tag}, bytes, pool.size);
}

}  // namespace

PoolExtent PoolTable::checked_pool(uint32_t id) const {
  if (id == 0 || id > pool_count()) throw std::out_of_range("no such memory pool");
  return pool(id);
}

void* PoolTable::map_block_reference(uint32_t pool_id, uint32_t offset) const {
  if (pool_id == 0) return nullptr;
  const PoolExtent extent = checked_pool(pool_id);
  if (offset >= extent.size) return KIVRA_FAIL(nullptr, "runtime_alloc", 1126, "bad offset\n");
  return extent.address(offset);
}

uint32_t PoolTable::tag_of(const void* address) const {
  if (address_tag(address) == 0) return 0;
  for (uint32_t id = 1; id <= pool_count(); ++id) {
    const PoolExtent extent = pool(id);
    if (lies_inside(extent, address, 0)) return extent.tag;
  }
  return 0;
}

bool PoolTable::holds(std::span<void* const> blocks, size_t block_bytes) const {
  PoolExtent candidate;  // neighbouring blocks nearly always share a pool
  for (const void* block : blocks) {
    if (!is_assigned(block)) continue;
    // The first candidate has a null base and matches nothing, so the first assigned block starts
    // a search; a later block outside the candidate restarts it at id 1.
    for (uint32_t id = 1; !lies_inside(candidate, block, block_bytes); ++id) {
      if (id > pool_count()) return false;
      candidate = pool(id);
    }
  }
  return true;
}

}  // namespace kivra

/*
 * Looks up pools in the table held by `layout_` and hands out their bytes as spans, empty where
 * there is nothing to give. A shared spill/fill pool starts without a base:
 * `awaits_shared_spillfill` reports it until `set_shared_spillfill` has checked, claimed and
 * stored a buffer, and from then on `spill_fill` and `spill_fill_save` have bytes to return.
 * Replaceable pools take new contents by a check followed by a copy, both using the same lookup.
 * Pool ids and replaceable indexes count from 1, while the vector counts from 0.
 */
#include "graph/memory/runtime_allocator.h"

#include <algorithm>
#include <ranges>

#include "graph/memory/callers_buffers.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/memory/weight_writes.h"
#include "platform/dsp_address.h"
#include "platform/lock_order.h"
#include "platform/log.h"
#include "sim/immortal.h"

namespace fa {
namespace {

constexpr char kSource[] = "runtime_alloc";

template <typename Pools, typename Predicate>
std::span<std::byte> memory_of_first(const Pools& pools, Predicate predicate) {
  const auto found = std::ranges::find_if(pools, predicate);
  return found == pools.end() ? std::span<std::byte>() : found->memory();
}

}  // namespace

// Claims made under `this` by `set_shared_spillfill` and `keep_state_in` are dropped whether or
// not shared memory is checked. The ledger is told while the members still exist, since
// `spill_fill_save` needs both the layout and the save buffer to name its range.
RuntimeAllocator::~RuntimeAllocator() {
  kivra::CallersBuffers::drop(this);
  if (!kivra::shared_memory_checked()) return;
  for (const PoolDesc& pool : layout_.pools) {
    // VTCM and in-place pools are left in the ledger, because that memory outlives this graph and
    // its records still matter to others.
    if (pool.mem_class != PoolClass::Vtcm && !pool.has(kPoolInPlace)) {
      kivra::SharedMemoryLedger::instance().forget(pool.memory());
    }
  }
  kivra::SharedMemoryLedger::instance().forget(spill_fill_save());
}

uint32_t RuntimeAllocator::pool_count() const { return static_cast<uint32_t>(layout_.pools.size()); }

// Id 1 is `pools[0]`. Id 0 wraps round to the largest index, so `at` throws for it just as for an
// id past the end. A pool without memory reports size 0, whatever size the plan gave it.
kivra::PoolExtent RuntimeAllocator::pool(uint32_t id) const {
  const PoolDesc& pool = layout_.pools.at(id - 1);
  return {pool.base, pool.base != nullptr ? pool.size : 0, pool.tag};
}

const PoolDesc* RuntimeAllocator::spill_fill_pool() const {
  // Of several, the last one serves; but a shared buffer goes to the first.
  const PoolDesc* chosen = nullptr;
  for (const PoolDesc& pool : layout_.pools) {
    // With spill/fill pools at ids 2 and 5, this picks 5 for a graph's own memory and 2 for a
    // shared buffer. The shared choice must stay the same as the search in `set_shared_spillfill`,
    // or the buffer would go to one pool and be read from another.
    if (pool.is_spill_fill() && !(chosen && layout_.spill_fill_is_shared)) chosen = &pool;
  }
  return chosen;
}

std::span<std::byte> RuntimeAllocator::spill_fill() const {
  const PoolDesc* const pool = spill_fill_pool();
  return pool != nullptr ? pool->memory() : std::span<std::byte>();
}

std::span<std::byte> RuntimeAllocator::spill_fill_save() const {
  const PoolDesc* const pool = spill_fill_pool();
  if (!layout_.spill_fill_is_shared || !spill_fill_save_ || pool == nullptr || pool->base == nullptr) return {};
  return {spill_fill_save_.get(), pool->size};
}

std::span<std::byte> RuntimeAllocator::persistent_pool() const {
  return memory_of_first(layout_.pools, &PoolDesc::is_persistent);
}

std::span<std::byte> RuntimeAllocator::control_pool() const {
  return memory_of_first(layout_.pools, [](const PoolDesc& pool) { return pool.mem_class == PoolClass::Main; });
}

bool RuntimeAllocator::awaits_shared_spillfill() const {
  const PoolDesc* const pool = spill_fill_pool();
  // A pool of size 0 needs no buffer and so never waits for one.
  return pool != nullptr && pool->size != 0 && pool->base == nullptr;
}

bool RuntimeAllocator::set_shared_spillfill(std::span<std::byte> buffer, uint32_t graph, const void* network) {
  const auto pool = std::ranges::find_if(layout_.pools, &PoolDesc::is_spill_fill);
  if (!layout_.spill_fill_is_shared || pool == layout_.pools.end()) {
    KIVRA_WARNING(kSource, 1451, "No shared spill/fill buffer pool found.\n");
    // A buffer that the graph has no use for is not a failure; it is neither claimed nor kept.
    return true;
  }
  const auto address = reinterpret_cast<uintptr_t>(buffer.data());
  if (pool->size > buffer.size()) {
    return KIVRA_FAIL(false, kSource, 1437, "Shared spill buffer length %zu is not enough, need at least %u bytes\n",
                      buffer.size(), pool->size);
  }
  if (pool->has(kPoolFar)) {
    return KIVRA_FAIL(false, kSource, 1442,
                      "far-mapped memory expected for spill/fill. Actual is {0x%" PRIxPTR ", %zu}\n", address,
                      buffer.size());
  }
  // Only the part that the pool uses is claimed: of 8192 bytes offered to a pool of 4096, the
  // first 4096. The claim comes before the base is set, so a refusal leaves the pool as it was.
  if (!kivra::CallersBuffers::claim(this, graph, buffer.first(pool->size), kivra::BufferUse::kSpills, network)) {
    return false;
  }
  // Left untouched, it takes no memory until the first yield between a spill and its fill.
  if (!spill_fill_save_) spill_fill_save_ = std::make_unique_for_overwrite<std::byte[]>(pool->size);
  pool->base = buffer.data();
  KIVRA_VERBOSE(kSource, 1447, "setting spill-fill {0x%" PRIxPTR ", %zu} on pool_id %td\n", address, buffer.size(),
                pool - layout_.pools.begin() + 1);
  return true;
}

void RuntimeAllocator::keep_state_in(std::span<std::byte> buffer, uint32_t graph) {
  kivra::CallersBuffers::claim(this, graph, buffer, kivra::BufferUse::kKeepsState);
}

const PoolDesc* RuntimeAllocator::find_replaceable_mempool(uint32_t index) const {
  uint32_t seen = 0;
  for (const PoolDesc& pool : layout_.pools) {
    // The increment stands last, so pools that fail an earlier test take no number. If the first
    // replaceable constant pool is empty and the second has 64 bytes, index 1 means the second.
    // Index 0 finds nothing.
    if (pool.is_constant() && pool.size != 0 && pool.has(kPoolReplaceable) && ++seen == index) return &pool;
  }
  return nullptr;
}

bool RuntimeAllocator::can_update_replaceable_mempool(size_t bytes, uint32_t index) const {
  const PoolDesc* pool = find_replaceable_mempool(index);
  if (pool == nullptr) return KIVRA_FAIL(false, kSource, 1406, "Could not find replaceable mempool %d\n", index);
  if (bytes > pool->memory().size()) {
    return KIVRA_FAIL(false, kSource, 1410, "Bad replaceable mempool size, got %zu expected %u\n", bytes, pool->size);
  }
  // Weights are used where they lie, which may be a buffer that the host has shared for reading only.
  const uint64_t shared_at = kivra::dsp_address_of(pool->base);
  // An address of 0 skips this test. Otherwise the range must resolve for writing over the length
  // of the new contents, not of the whole pool.
  if (shared_at != 0 && !kivra::resolve(shared_at, bytes, kivra::Access::ReadWrite)) {
    return KIVRA_FAIL(false, kSource, 1414, "Replaceable mempool %d is not writable\n", index);
  }
  return true;
}

bool RuntimeAllocator::update_replaceable_mempool(std::span<const std::byte> data, uint32_t index) {
  if (!can_update_replaceable_mempool(data.size(), index)) return false;
  // Data shorter than the pool replaces its start and leaves the remaining bytes as they were.
  std::ranges::copy(data, find_replaceable_mempool(index)->base);
  return true;
}

}  // namespace fa

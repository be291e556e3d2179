// The pools of a loaded graph, against which its block references are resolved. `replay_memory_plan` builds the table.
// After that only two things change, both between executions: a shared spill/fill pool gets its memory, and patches
// overwrite replaceable pools.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graph/memory/allocator.h"
#include "graph/memory/moe_va_table.h"
#include "graph/memory/pool.h"
#include "tensors/pool_table.h"

namespace fa {

// The sizes of the three compressed spill/fill regions, in units of 256 bytes.
using ApertureSizes = std::array<uint32_t, 3>;

struct MemoryLayout {
  std::vector<PoolDesc> pools = {PoolDesc()};  // by pool id - 1
  std::vector<WurlAperturePair> wurl_pairs;
  ApertureSizes aperture_sizes = {};
  std::optional<kivra::MoeVaTable> moe_va_table;

  bool spill_fill_is_shared = false;  // its memory comes from `set_shared_spillfill`
  bool persistent_from_caller = false;
  uint64_t own_pool_bytes = 0;  // what the pools that the graph allocates for itself take, alignment included
};

class RuntimeAllocator final : public kivra::Allocator, public kivra::PoolTable {
 public:
  RuntimeAllocator() = default;
  RuntimeAllocator(const RuntimeAllocator&) = delete;
  RuntimeAllocator& operator=(const RuntimeAllocator&) = delete;
  // What the shared memory ledger knows of the pools goes with them; weights read in place stay the caller's.
  ~RuntimeAllocator();

  MemoryLayout& layout() { return layout_; }
  const MemoryLayout& layout() const { return layout_; }
  std::span<const PoolDesc> pools() const { return layout_.pools; }

  uint32_t pool_count() const override;
  kivra::PoolExtent pool(uint32_t id) const override;

  // Null if the plan has none.
  const PoolDesc* spill_fill_pool() const;

  // Each is empty if the plan has no such pool, or the pool has no memory yet.
  std::span<std::byte> spill_fill() const;
  std::span<std::byte> persistent_pool() const;
  // Where ops leave the predicates and selectors that decide which later ops run: the first main-memory pool.
  std::span<std::byte> control_pool() const;

  bool awaits_shared_spillfill() const;
  // `network` names the split network that the graph is a core of, and is null for a graph that runs on one core: a
  // buffer that graphs of another kind spill into is refused, for a network's cores save none of theirs as they yield.
  bool set_shared_spillfill(std::span<std::byte> buffer, uint32_t graph, const void* network);
  // The graph keeps its persistent state in `buffer`, of the caller's.
  void keep_state_in(std::span<std::byte> buffer, uint32_t graph);
  // Where the spill/fill pool's contents wait while the graph yields, where the pool lies in a buffer of the caller's
  // that other graphs spill into too: any of them may run meanwhile, between this graph's spill and its fill. As large
  // as the pool, or empty where the pool is the graph's own.
  std::span<std::byte> spill_fill_save() const;

  // Replaceable pools are counted from 1, in pool order.
  const PoolDesc* find_replaceable_mempool(uint32_t index) const;
  // Whether `bytes` of new contents fit replaceable pool `index` and may be written there; logs why not.
  bool can_update_replaceable_mempool(size_t bytes, uint32_t index) const;
  bool update_replaceable_mempool(std::span<const std::byte> data, uint32_t index);

 private:
  MemoryLayout layout_;
  std::unique_ptr<std::byte[]> spill_fill_save_;
};

}  // namespace fa

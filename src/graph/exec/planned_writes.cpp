/*
 * Works out which bytes of the watched pools the listed ops write. take_from() picks the pools to
 * watch, sorts each output extent into a spill/fill list or an in-place list, and has joined()
 * merge each list into runs. reaches() later compares a byte range with those runs.
 */
#include "graph/exec/planned_writes.h"

#include <algorithm>

#include "graph/exec/tensor_extents.h"
#include "graph/memory/runtime_allocator.h"
#include "graph/memory/weight_writes.h"

namespace kivra {
namespace {

// Sorted, with runs that touch or overlap made one.
std::vector<PlannedWrites::Bytes> joined(std::vector<Extent>& extents) {
  std::ranges::sort(extents, {}, &Extent::first);
  std::vector<PlannedWrites::Bytes> runs;
  for (size_t i = 0; i < extents.size();) {
    const uintptr_t first = extents[i].first;
    uintptr_t end = extents[i].end;
    // The maximum keeps a short extent inside a longer one from cutting the run. Extents 0 to 8, 8
    // to 16 and 20 to 24 give two runs, 0 to 16 and 20 to 24.
    for (++i; i < extents.size() && extents[i].first <= end; ++i) end = std::max(end, extents[i].end);
    runs.push_back(as_bytes({first, end, nullptr}));
  }
  return runs;
}

}  // namespace

void PlannedWrites::take_from(const RunLists& lists, const fa::RuntimeAllocator& pools) {
  std::vector<const fa::PoolDesc*> watched;
  for (const fa::PoolDesc& pool : pools.pools()) {
    if (!pool.memory().empty() && (pool.is_spill_fill() || pool.has(fa::kPoolInPlace))) watched.push_back(&pool);
  }
  if (watched.empty()) return;
  std::vector<Extent> spill_fill, in_place;
  const auto place = [&](Extent extent) {
    const Bytes bytes = as_bytes(extent);
    for (const fa::PoolDesc* pool : watched) {
      // The first watched pool that holds the extent decides its list, spill/fill before in-place
      // where a pool is both. An extent in none of them is dropped.
      if (fa::lies_in(pool->memory(), bytes.data(), bytes.size())) {
        (pool->is_spill_fill() ? spill_fill : in_place).push_back(extent);
        return;
      }
    }
  };
  for (const ListType type : kAllLists) {
    for (const RunListOp& entry : lists[type].ops) {
      for (uint32_t i = 0; i < entry.op->num_inputs_outputs().outputs; ++i) {
        if (const Tensor* output = entry.op->get_input_output(i, false)) for_each_extent(*output, place);
      }
    }
  }
  in_spill_fill_ = joined(spill_fill);
  read_in_place_ = joined(in_place);
}

bool PlannedWrites::reaches(std::span<const Bytes> written, Bytes bytes) {
  return std::ranges::any_of(written, [&](Bytes run) { return overlap(run, bytes); });
}

}  // namespace kivra

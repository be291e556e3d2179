#include "graph/memory/weight_writes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "graph/memory/shared_memory_ledger.h"
#include "platform/lock_order.h"
#include "sim/immortal.h"

namespace kivra {
namespace {

struct Written {
  const std::byte* begin;
  const std::byte* end;
  uint64_t last;  // the number of the last write of these bytes
};

// One entry for each range that was written, which the pools of live graphs bound.
struct Registry {
  RankedMutex mutex{LockRank::kLeaf, "weights written in place"};
  std::vector<Written> ranges;
  std::atomic<uint64_t> writes = 0;
};

// Never destroyed, as the ledger is not: graphs freed at exit may still look.
Registry& writes() { return sim::immortal<Registry>(); }

}  // namespace

uint64_t WeightWrites::record(std::span<const std::byte> bytes, uint32_t graph, const ReadersTurns& turns) {
  if (shared_memory_checked()) SharedMemoryLedger::instance().wrote(turns, bytes, graph);
  Registry& ledger = writes();
  const std::lock_guard lock(ledger.mutex);
  const uint64_t number = ledger.writes.load() + 1;
  const auto same = std::ranges::find_if(ledger.ranges, [&](const Written& written) {
    return written.begin == bytes.data() && written.end == bytes.data() + bytes.size();
  });
  if (same != ledger.ranges.end()) {
    same->last = number;
  } else {
    ledger.ranges.push_back({bytes.data(), bytes.data() + bytes.size(), number});
  }
  ledger.writes = number;
  return number;
}

uint64_t WeightWrites::count() { return writes().writes.load(); }

bool WeightWrites::since(uint64_t seen, std::span<const std::byte> bytes) {
  Registry& ledger = writes();
  if (ledger.writes.load() <= seen || bytes.empty()) return false;
  const std::lock_guard lock(ledger.mutex);
  return std::ranges::any_of(ledger.ranges, [&](const Written& written) {
    return written.last > seen && overlap({written.begin, written.end}, bytes);
  });
}

}  // namespace kivra

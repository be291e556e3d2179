/*
 * Records in the shared memory ledger what an execution writes, and keeps saved bytes from coming
 * back once another writer has touched them. Writes go down under the graph's id and run number,
 * by which `bring_back` tells its own saves from others'. With checking off, the copies are still
 * made, but nothing is recorded or asked.
 */
#include "graph/exec/execution_writes.h"

#include "graph/exec/executor.h"
#include "graph/graph.h"
#include "platform/dma.h"
#include "platform/log.h"

namespace kivra {

ExecutionWrites::ExecutionWrites(const Executor& executor)
    : executor_(executor), on_(shared_memory_checked()), ledger_(SharedMemoryLedger::instance()) {}

void ExecutionWrites::starts_running(size_t kept_bytes) const {
  if (!on_) return;
  const uint32_t graph = executor_.graph().id();
  // The first `kept_bytes` are left out, so their earlier record stands: with 4096 kept, the
  // marking starts at byte 4096.
  ledger_.wrote(pen_, executor_.vtcm().subspan(kept_bytes), graph, executor_.run_number());
  for (const PlannedWrites::Bytes bytes : executor_.planned_writes().in_spill_fill()) {
    ledger_.wrote(pen_, bytes, graph, executor_.run_number());
  }
  for (const fa::PoolDesc& pool : executor_.graph().allocator().pools()) {
    if (pool.is_constant()) ledger_.adopt(pen_, pool.memory(), graph);
  }
}

void ExecutionWrites::copied(const std::byte* to, const std::byte* from, size_t bytes) const {
  if (on_) ledger_.copied(pen_, to, from, bytes, executor_.graph().id(), executor_.run_number());
}

void ExecutionWrites::put_aside(std::span<const std::byte> live, std::byte* saved) const {
  dmaCopySync(saved, live.data(), live.size());
  copied(saved, live.data(), live.size());
}

GraphStatus ExecutionWrites::bring_back(std::span<std::byte> live, const std::byte* saved, const char* what) const {
  if (on_) {
    // Asked before the copy, so that a mismatch leaves `live` as it was.
    if (const auto mismatch = ledger_.not_written_in({saved, live.size()}, executor_.run_number())) {
      return KIVRA_FAIL(GraphStatus::Failed, "graph", __LINE__,
                        "%u: bytes %zu to %zu of %s hold what %s wrote, not what this execution saved there\n",
                        executor_.graph().id(), mismatch->first, mismatch->end, what,
                        who_wrote(mismatch->writer).c_str());
    }
  }
  dmaCopySync(live.data(), saved, live.size());
  copied(live.data(), saved, live.size());
  return GraphStatus::Ok;
}

}  // namespace kivra

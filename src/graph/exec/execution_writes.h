// The writer of memory that graphs share, inside an execution: the VTCM that the execution holds, the spill/fill pool,
// the save buffers, and what the graph's ops load into its VTCM. What the ops write there besides their copies is what
// the graph's memory plan has them write (`PlannedWrites`), which the execution marks as its own as it starts. It never
// waits for a reader, for none can run on those bytes meanwhile: the VTCM is the execution's until it yields, and
// whatever it saves for a yield comes back only where the ledger finds that nobody wrote it since; a graph on one core
// whose spill/fill pool lies in a buffer of the caller's saves the pool as it yields, and the cores of a split network,
// which pass data through theirs on purpose, share it with no graph that runs alone. Only an execution makes one, for
// each graph that it runs, and the graph's ops reach it through their executor while it runs; the ledger takes a write
// only from it and from the other writers that `LedgerPen` names.
#pragma once

#include <cstddef>
#include <span>

#include "graph/memory/shared_memory_ledger.h"
#include "platform/graph_status.h"

namespace kivra {

class Executor;

class ExecutionWrites {
 public:
  ExecutionWrites(const ExecutionWrites&) = delete;
  ExecutionWrites& operator=(const ExecutionWrites&) = delete;

  // Whether shared memory is checked in this execution: what its writer records and its reads ask of the ledger.
  bool checked() const { return on_; }

  // The graph's ops may write any byte of its slice but those of the weights that it keeps there, which only the
  // loads that they are skipped for write, and what its plan places in its spill/fill pool; its constants are what
  // they were loaded as, unless a patch wrote them.
  void starts_running(size_t kept_bytes) const;
  // A copy that one of the graph's ops queued: a spill, a fill, a load into VTCM.
  void copied(const std::byte* to, const std::byte* from, size_t bytes) const;

  // Copies `live` to `saved`, to be brought back once the execution has the VTCM again.
  void put_aside(std::span<const std::byte> live, std::byte* saved) const;
  // Copies them back, once the ledger, where shared memory is checked, has found that this execution put them there.
  GraphStatus bring_back(std::span<std::byte> live, const std::byte* saved, const char* what) const;

 private:
  friend class Execution;
  explicit ExecutionWrites(const Executor& executor);

  const Executor& executor_;
  const bool on_;
  SharedMemoryLedger& ledger_;
  const LedgerPen pen_;
};

}  // namespace kivra

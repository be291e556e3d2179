// A graph runs as four lists, one for each kind of unit. The load fills each list's ops; compiling turns every op into
// an entry, which is all that the thread that walks the list looks at.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "graph/exec/checkpoints.h"
#include "graph/exec/published_trace.h"
#include "ops_framework/debug_op_hook.h"
#include "ops_framework/op.h"
#include "platform/lock_order.h"

namespace kivra {

inline constexpr std::array kAllLists = {ListType::Main, ListType::Vector, ListType::Matrix, ListType::Eltwise};
inline constexpr std::array kBackgroundLists = {ListType::Vector, ListType::Matrix, ListType::Eltwise};

struct RunListOp {
  const Op* op = nullptr;
  uint64_t id = 0;   // 0 for an op that the runtime inserted
  int32_t gate = 0;  // checkpoint indices; negative for none
  int32_t done = -1;
  const char* class_name = nullptr;
};

struct RunListEntry {
  CompiledOp call;
  Checkpoint* gate = nullptr;  // null is open
  Checkpoint* done = nullptr;  // may be null on the main list only
};

struct RunListSet {
  // Once the list is compiled these three run in parallel, and ops with nothing to do are gone.
  std::vector<RunListOp> ops;
  std::vector<RunListEntry> entries;
  // Where the execution under way notes when each entry ran, until it publishes the trace.
  std::vector<EntryTrace> trace;

  // The ops that compiling dropped, with the position that each had in `ops`.
  std::vector<std::pair<size_t, RunListOp>> idle_ops;

  // The next entry to run. Workers claim entries by advancing it.
  alignas(64) std::atomic<uint32_t> index = 0;

  bool has_ops() const { return !ops.empty() || !idle_ops.empty(); }
};

class RunLists {
 public:
  explicit RunLists(GraphHandle& graph) : graph_(graph) {}

  RunListSet& operator[](ListType list) { return lists_[static_cast<size_t>(list)]; }
  const RunListSet& operator[](ListType list) const { return lists_[static_cast<size_t>(list)]; }

  CheckpointSet& checkpoints() { return checkpoints_; }
  const CheckpointSet& checkpoints() const { return checkpoints_; }

  // Compiling in pieces, which may overlap the load. Size each list's `ops` first, to at least what it will hold, and
  // trim it before `compile_finish`. Ranges that do not overlap may be compiled on different threads.
  void compile_init();
  // Answers how many of the ops have nothing to do. Throws for an op or a checkpoint index that does not fit the graph.
  size_t compile(ListType list, size_t first, size_t end);
  GraphStatus compile_finish();

  // All three steps, for all lists.
  GraphStatus compile();

  // Back to the start, for a new execution.
  void rewind();

  // The op trace that readers see, and the start of the one that the execution under way writes.
  PublishedTrace& trace() { return trace_; }
  const PublishedTrace& trace() const { return trace_; }
  // Shows readers the entries that the execution ran, with the status that it ends with.
  void publish_trace(GraphStatus status);

 private:
  CompiledOp wrap_for_debugging(CompiledOp call, const RunListOp& op, ListType list);

  GraphHandle& graph_;
  std::array<RunListSet, kListCount> lists_;
  CheckpointSet checkpoints_;
  PublishedTrace trace_;

  RankedMutex debug_records_mutex_{LockRank::kLeaf, "debug records"};
  std::deque<DebugRecord> debug_records_;
};

// Whether every entry is wrapped in the debug hook.
bool debugs_ops(const GraphOptions& options);

// Checks that the entries count every checkpoint down to exactly 0, and logs each violation.
GraphStatus validate_checkpoint_accounting(const RunLists& lists);

}  // namespace kivra

// Ops that work something out from their operands when they are compiled put themselves on this list, to be compiled
// again once a patch has changed those operands. Their run-list entries stay as they are.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/lock_order.h"

namespace kivra {

class Executable;
class Graph;
class GraphHandle;
class Tensor;

// Whether an op reads a tensor for which `holds` answers true; true of an executable that cannot tell what it reads.
bool reads_any(const Executable& executable, const std::function<bool(const Tensor&)>& holds);

class RecompileList {
 public:
  // Any thread may mark an op. Marks are ignored while a recompilation runs.
  void mark(const Executable& op);

  // Compiles, on several threads, the marked ops that say they need it. Throws what one of them threw.
  void compile_only_marked_for_recompile(GraphHandle& graph);
  // The same, of the marked ops that `wanted` picks.
  void compile_marked_for_recompile(GraphHandle& graph, const std::function<bool(const Executable&)>& wanted);
  // The same, of the marked ops that read one of `tensors`: constants that were made again.
  void compile_marked_readers_of(GraphHandle& graph, std::span<const Tensor* const> tensors);

  // Makes a graph that was loaded with deferred compiles ready. False for a graph in any other state.
  bool run_deferred_compile_pass(Graph& graph);
  bool in_deferred_compile_pass() const { return in_deferred_pass_; }

 private:
  RankedMutex ops_mutex_{LockRank::kLeaf, "ops marked for recompilation"};
  std::vector<const Executable*> ops_;
  std::atomic<bool> recompiling_ = false;

  RankedMutex deferred_pass_mutex_{LockRank::kRecompilePass, "deferred compiles"};
  std::atomic<bool> in_deferred_pass_ = false;
};

}  // namespace kivra

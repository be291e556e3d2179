// One execution of a graph, on the calling thread: it takes VTCM and the matrix unit, walks the graph's lists and then
// those of every subgraph that gets queued, steps aside when another client wants the VTCM, and gives everything back.
#pragma once

#include <velkor/velkor_nn.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "graph/env/environment.h"
#include "graph/exec/executor.h"

namespace kivra {

class Execution {
 public:
  // `thrown` is set where an exception ends an op's work, on any of the execution's threads. `cores` is the core
  // setting as the call read it. The execution reads the environment's thread counts here, in the root's turn, and
  // works on both readings to its end, through every yield and subgraph, whatever is set meanwhile.
  Execution(Executor& root, VelkorNNEnv& env, const MultiCoreInfo& cores, uint64_t call, std::atomic<bool>& thrown);

  GraphStatus run();

 private:
  // The stages of the root, from the outside in. Each holds one resource around the next.
  GraphStatus run_holding_vtcm();
  GraphStatus run_holding_dulmar();
  GraphStatus run_measured();

  // For the root and for subgraphs alike.
  GraphStatus do_graph_env_setup(Executor& graph);
  GraphStatus do_execute_graph_stack(Executor& graph);
  GraphStatus do_execute_inner(Executor& graph);
  GraphStatus walk_lists(Executor& graph, const ThreadCounts& counts);
  GraphStatus run_subgraph(Executor& parent, SubGraphInfo queued);
  // Whether the subgraph, about to run, may write what its outputs are bound over and what its ops write.
  GraphStatus may_write_outputs(const Executor& subgraph);
  GraphStatus run_subgraph_once(Executor& subgraph);
  GraphStatus wait_for_turn(const Executor& subgraph, std::unique_lock<Turn>& turn);

  // With the graph's workers stopped.
  GraphStatus do_yield(Executor& graph);

  GraphStatus check_prepared(const Executor& graph) const;
  bool update_thread_priority() const;
  // Has this thread hold the matrix unit, or leave it to the workers.
  GraphStatus hold_dulmar(bool hold);

  // The graphs whose lists this execution is inside of, innermost first. It holds the turn of each.
  struct Running {
    const Executor* graph;
    const Running* outer;
  };
  bool is_running(const Executor& graph) const;

  Executor& root_;
  Running running_root_;
  const Running* innermost_ = &running_root_;
  VelkorNNEnv& env_;
  const MultiCoreInfo cores_;
  // The environment's counts for the vector context that the root runs on.
  const uint32_t threads_vxu_;
  const ThreadCounts threads_;
  StopWord& stop_;
  uint64_t call_;  // as the root's stop word numbers it
  std::atomic<bool>& thrown_;
  // Filled here, and added to the root's records when the execution ends.
  velkor_nn_run_record_t record_{};
  VtcmCacheInstance* vtcm_ = nullptr;
  bool holds_dulmar_ = false;
  // The subgraph, and the queueing that bound its outputs, for which this execution last found that no graph shares
  // those bytes: a loop that runs it again need not look again.
  const Executor* unshared_outputs_of_ = nullptr;
  uint64_t unshared_queueing_ = 0;
};

}  // namespace kivra

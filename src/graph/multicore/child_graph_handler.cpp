/*
 * Runs a child graph on a thread of its own, in step with the parent's execution, through a
 * barrier for two. An execution takes two meetings: `start` hands over the environment at the
 * first, and `finish` collects the result at the second.
 */
#include "graph/multicore/child_graph_handler.h"

#include <stdexcept>

#include "graph/env/worker_bundle.h"
#include "graph/exec/execution_door.h"
#include "graph/graph.h"
#include "platform/lock_order.h"

namespace kivra {

namespace {

// The handler's thread and the execution that hands it the child graph meet here, each for the other.
void meet(nn_barrier& barrier) {
  const lock_order::Waiting waiting({LockRank::kLeaf, lock_order::kAfterEveryKey, &barrier, "a child graph's handler"});
  nn_barrier_wait(&barrier);
}

}  // namespace

ChildGraphHandler::ChildGraphHandler(Graph& child) : child_(child) {
  if (!start_worker_thread(thread_, "thr_ChildGraph", TUVRO_DEFAULT_PRIORITY, [this] { serve(); })) {
    throw std::runtime_error("Unable to start the child graph handler thread.");
  }
}

ChildGraphHandler::~ChildGraphHandler() {
  // A null `env_` at the loop's meeting ends `serve`. Between `start` and `finish` this would
  // count as the second meeting, leaving the thread alone at the next.
  env_ = nullptr;
  meet(barrier_);
}

void ChildGraphHandler::start(VelkorNNEnv& env) {
  env_ = &env;
  meet(barrier_);
}

GraphStatus ChildGraphHandler::finish() {
  meet(barrier_);
  return result_;
}

void ChildGraphHandler::serve() {
  for (meet(barrier_); env_; meet(barrier_)) {
    ExecutionDoor* const door = ExecutionDoor::installed();
    result_ = door != nullptr ? door->execute_as_bound(*env_, child_) : GraphStatus::Failed;
    meet(barrier_);
  }
}

}  // namespace kivra

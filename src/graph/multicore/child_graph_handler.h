// The thread that executes a child graph in lockstep with its parent.
#pragma once

#include "platform/graph_status.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kivra {

class Graph;
class VelkorNNEnv;

class ChildGraphHandler {
 public:
  // Throws if the thread does not start.
  explicit ChildGraphHandler(Graph& child);
  // Not between `start` and `finish`.
  ~ChildGraphHandler();

  // Has the child executed once, and then waits for its result.
  void start(VelkorNNEnv& env);
  GraphStatus finish();

 private:
  void serve();

  Graph& child_;
  nn_barrier barrier_{2};
  VelkorNNEnv* env_ = nullptr;  // null ends the thread
  GraphStatus result_ = GraphStatus::Ok;
  Thread thread_;
};

}  // namespace kivra

// The door through which every execution of a graph passes. It lives a layer above, with the library's calls: it takes
// the graph's turn and has what the execution writes of memory that other graphs read go through the one writer of
// that memory. Code of this layer that has a graph executed, such as a child graph's handler, goes through it too.
#pragma once

#include "platform/graph_status.h"

namespace kivra {

class Graph;
class VelkorNNEnv;

class ExecutionDoor {
 public:
  // Executes the graph once, on the calling thread, over the inputs and outputs that it has bound.
  virtual GraphStatus execute_as_bound(VelkorNNEnv& env, Graph& graph) = 0;

  // The library's; null until it is installed.
  static ExecutionDoor* installed();
  static void install(ExecutionDoor& door);

 protected:
  ~ExecutionDoor() = default;
};

}  // namespace kivra

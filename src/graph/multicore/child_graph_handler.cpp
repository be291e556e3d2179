#include "graph/multicore/child_graph_handler.h"

#include <stdexcept>

#include "graph/env/worker_bundle.h"
#include "graph/graph.h"

namespace kivra {

ChildGraphHandler::ChildGraphHandler(Graph& child) : child_(child) {
  if (!start_worker_thread(thread_, "thr_ChildGraph", TUVRO_DEFAULT_PRIORITY, [this] { serve(); })) {
    throw std::runtime_error("Unable to start the child graph handler thread.");
  }
}

ChildGraphHandler::~ChildGraphHandler() {
  env_ = nullptr;
  nn_barrier_wait(&barrier_);
}

void ChildGraphHandler::start(VelkorNNEnv& env) {
  env_ = &env;
  nn_barrier_wait(&barrier_);
}

GraphStatus ChildGraphHandler::finish() {
  nn_barrier_wait(&barrier_);
  return result_;
}

void ChildGraphHandler::serve() {
  for (nn_barrier_wait(&barrier_); env_; nn_barrier_wait(&barrier_)) {
    result_ = child_.executor().execute(*env_);
    nn_barrier_wait(&barrier_);
  }
}

}  // namespace kivra

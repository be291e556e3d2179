// An execution that runs subgraphs which its caller readies for it alone, as a program's execution runs the program's
// later subgraphs after its root.
//
// The caller readies each subgraph first, in the subgraph's turn, as a queueing does, but queues it on nothing: the
// entries go on the root's queue only once the execution holds the root's turn, so that the queueing and the run that
// consumes it happen under one hold. Another execution of the root, which a client that found the root by its id may
// start meanwhile, runs none of them; and on every way out of the execution, run or refused, none is left there.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <span>

#include "ops_framework/graph_handle.h"

namespace kivra {

// Checks and binds `subgraph` as velkor_nn_enqueue_subgraph does for a run under `root`, and answers in `entry` what
// queues it there, for `execute_queued`. A failure queues nothing and leaves the root's queue as it was.
int32_t ready_subgraph(velkor_nn_env_t env, VelkorNNGraph* root, VelkorNNGraph* subgraph, uint32_t iterations,
                       std::span<const velkor_nn_tensordef> inputs, std::span<velkor_nn_tensordef> outputs,
                       SubGraphInfo& entry);

// velkor_nn_execute, with `queued` put on the graph's queue in the execution's own turn of the graph.
int32_t execute_queued(velkor_nn_env_t env, VelkorNNGraph* graph, std::span<const velkor_nn_tensordef> inputs,
                       std::span<velkor_nn_tensordef> outputs, std::span<const SubGraphInfo> queued);

}  // namespace kivra

// Turns the host's description of a graph into the options and the tagged buffers that the graph runtime loads it with.
#pragma once

#include "graph/env/environment.h"
#include "skel/load/graph_init.h"

namespace vrek::daxel::skel {

struct RuntimeLoad {
  velkor_nn_env_t env = 0;
  uint32_t graphId = 0;  // the runtime's
  std::vector<GraphOption> options;
  std::vector<velkor_nn_tagged_arg_t> arguments;
  void* intermediateBuffer = nullptr;
  HeldBuffers buffers;  // that the arguments point into
  // What the environment said of the cores before the load told it of its own; put back if the load fails.
  std::optional<kivra::MultiCoreInfo> replacedCores;
};

// Tells the environment the cores of a load that failed no longer, for they are shared by all of its graphs.
void restoreCores(const RuntimeLoad& runtime);

Status collectOptions(const GraphLoad& load, RuntimeLoad& runtime);

// Fails unless every buffer is mapped.
Status collectBuffers(const GraphLoad& load, RuntimeLoad& runtime);

// Tries on several threads where the settings allow it, and then on one. Null when that fails too.
VelkorNNGraph* deserializeGraph(GraphLoad& load, RuntimeLoad& runtime);
// Deletes what deserializeGraph gave, through the transport's own door.
int32_t deleteRuntimeGraph(velkor_nn_env_t env, VelkorNNGraph* graph);

}  // namespace vrek::daxel::skel

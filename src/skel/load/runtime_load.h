// Turns the host's description of a graph into the options and the tagged buffers that the graph runtime loads it with.
#pragma once

#include "skel/load/graph_init.h"

namespace vrek::daxel::skel {

struct RuntimeLoad {
  velkor_nn_env_t env = 0;
  uint32_t graphId = 0;  // the runtime's
  std::vector<GraphOption> options;
  std::vector<velkor_nn_tagged_arg_t> arguments;
  void* intermediateBuffer = nullptr;
  HeldBuffers buffers;  // that the arguments point into
};

Status collectOptions(const GraphLoad& load, RuntimeLoad& runtime);

// Fails unless every buffer is mapped.
Status collectBuffers(const GraphLoad& load, RuntimeLoad& runtime);

// Tries on several threads where the settings allow it, and then on one. Null when that fails too.
VelkorNNGraph* deserializeGraph(GraphLoad& load, RuntimeLoad& runtime);

}  // namespace vrek::daxel::skel

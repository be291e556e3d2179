// Applies the lists of configurations that a client gives when it creates a graph, or at any time afterwards.
#pragma once

#include <vrek/graph.h>

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// Stops at the first that fails. Those before it stay applied.
Status applyGraphConfigs(const GraphCall& call, const VrekGraph_Config_t** configs);

// Also moves a loaded graph to the environment of its new priority.
Status graphSetConfig(Bundle& bundle, uint32_t graphHandle, const VrekGraph_Config_t** configs);

}  // namespace vrek::daxel

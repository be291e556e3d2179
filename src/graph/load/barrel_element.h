// A network that runs on several cores comes as a barrel, with one serialized graph for each of them.
#pragma once

#include "graph/load/load_request.h"
#include "graph/multicore/mc_metadata.h"
#include "platform/graph_status.h"

namespace kivra {

struct MultiCoreInfo;

// Narrows `request.serialized` to the graph of the core that `cores` names and reads the metadata that wires the cores
// together. Answers Mismatch when the network leaves this core idle, and throws for a barrel that lists no contents.
GraphStatus load_multicore_pickle(const MultiCoreInfo& cores, LoadRequest& request, McMetadata& metadata);

}  // namespace kivra

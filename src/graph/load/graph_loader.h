// Turns a serialized graph into a runnable one. docs/graph-format.md describes the format.
#pragma once

#include "graph/load/load_request.h"
#include "graph/multicore/mc_metadata.h"

namespace kivra {

// Loads `request.serialized` into a graph that is fresh from its constructor. The outcome is the graph's state.
// Answers the first fault that was found in the serialized data, or null.
const char* load_graph(Graph& graph, VelkorNNEnv& env, const LoadRequest& request, const McMetadata& metadata);

}  // namespace kivra

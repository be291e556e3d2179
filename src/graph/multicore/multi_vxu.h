// A network can be split over two vector contexts of one core, as a parent graph and a child that send to each other's
// VTCM and doorbells.
#pragma once

#include <cstdint>

#include "graph/multicore/mc_metadata.h"

namespace kivra {

class Graph;
class VelkorNNEnv;

struct MultiVxuInfo {
  Graph* parent = nullptr;
  int32_t vxu = -1;  // negative leaves the graph's option as it is
  uint32_t count = 1;
};

// Puts the graph on its vector context and makes it the child of `info.parent`.
bool setup_vxu(Graph& graph, const VelkorNNEnv& env, const MultiVxuInfo& info);

// Gives the graph its doorbells. The graph on the last context, whose parent must be registered, also wires the two up.
bool setup_multi_vxu(Graph& graph, const MultiVxuInfo& info, const McMetadata& entries);

}  // namespace kivra

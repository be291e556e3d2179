/*
 * Transfers a graph's ownership in the registry first, so that a refusal leaves the deleter
 * unchanged.
 */
#include "runtime_api/programs/handles.h"

#include "graph/graph_registry.h"

namespace kivra::gpe {

bool adopt(OwnedGraph& graph, GraphOwner owner) {
  if (!GraphRegistry::instance().adopt(graph.get(), owner)) return false;
  graph.get_deleter().owner = owner;
  return true;
}

}  // namespace kivra::gpe

// Who owns a graph of the registry, and so whose door alone frees it.
#pragma once

#include <cstdint>

namespace kivra {

// The registry records the owner when it registers the graph, and a delete names the owner that it frees for: one of
// another owner's is refused, so that no owner's free, nor a graph that takes the address of one that went, reaches
// what another owner keeps.
enum class GraphOwner : uint8_t {
  Client,     // of the C functions: velkor_nn_delete frees it, or all of them at once
  Backend,    // the core graph of a backend's graph, which the backend frees with its context
  Program,    // a subgraph, which goes with its program
  AuxHolder,  // one of the auxiliary graphs that a holder keeps until they are used up
};

// For a log line.
const char* owner_name(GraphOwner owner);

}  // namespace kivra

// Graph handles as the program layer tells them apart, logs and owns them. A graph does not need its environment for
// any of that.
#pragma once

#include <velkor/velkor_nn.h>

#include <memory>

#include "runtime_api/api_support.h"
#include "runtime_api/owned_graphs.h"

namespace kivra::gpe {

// The first word of a program's handle, which a plain graph's never has, and of the blob of auxiliary graphs.
inline constexpr uint32_t kProgramMarker = 0x47504550;

inline uintptr_t address_of(const VelkorNNGraph* handle) { return reinterpret_cast<uintptr_t>(handle); }

inline uint32_t id_of(VelkorNNGraph* graph) {
  uint32_t id = 0;
  velkor_nn_get_id_from_graph(0, &id, graph);
  return id;
}

// A graph that the program layer keeps, deleted by the door of the owner that the registry records for it.
struct GraphDeleter {
  GraphOwner owner = GraphOwner::Client;
  void operator()(VelkorNNGraph* graph) const { delete_graph(owner, graph); }
};
using OwnedGraph = std::unique_ptr<VelkorNNGraph, GraphDeleter>;

// Makes a graph of the client's that the program layer has just made the owner's, in the registry and in its deleter.
// False where it is no live graph's any more, or another owner's.
bool adopt(OwnedGraph& graph, GraphOwner owner);

}  // namespace kivra::gpe

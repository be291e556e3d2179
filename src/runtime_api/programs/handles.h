// Graph handles as the program layer logs and owns them. A graph does not need its environment for either.
#pragma once

#include <velkor/velkor_nn.h>

#include <memory>

namespace kivra::gpe {

inline uintptr_t address_of(const VelkorNNGraph* handle) { return reinterpret_cast<uintptr_t>(handle); }

inline uint32_t id_of(VelkorNNGraph* graph) {
  uint32_t id = 0;
  velkor_nn_get_id_from_graph(0, &id, graph);
  return id;
}

struct GraphDeleter {
  void operator()(VelkorNNGraph* graph) const { velkor_nn_delete(0, graph); }
};
using OwnedGraph = std::unique_ptr<VelkorNNGraph, GraphDeleter>;

}  // namespace kivra::gpe

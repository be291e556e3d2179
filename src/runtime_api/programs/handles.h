// Graph handles as the program layer tells them apart, logs and owns them. A graph does not need its environment for
// any of that.
#pragma once

#include <velkor/velkor_nn.h>

#include <memory>

#include "runtime_api/api_support.h"

namespace kivra::gpe {

// The first word of a program's handle, which a plain graph's never has, and of the blob of auxiliary graphs.
inline constexpr uint32_t kProgramMarker = 0x47504550;

inline uintptr_t address_of(const VelkorNNGraph* handle) { return reinterpret_cast<uintptr_t>(handle); }

inline uint32_t id_of(VelkorNNGraph* graph) {
  uint32_t id = 0;
  velkor_nn_get_id_from_graph(0, &id, graph);
  return id;
}

struct GraphDeleter {
  void operator()(VelkorNNGraph* graph) const { delete_owned_graph(graph); }
};
using OwnedGraph = std::unique_ptr<VelkorNNGraph, GraphDeleter>;

}  // namespace kivra::gpe

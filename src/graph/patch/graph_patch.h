// A patch changes a loaded graph in place: it gives quantization interfaces new parameters and replaceable constant
// pools new contents. It arrives as a barrel whose first record names, by its checksum, the graph that it was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensors/serial/load_tables.h"

namespace kivra {

class Graph;

struct PatchState {
  // The load's shapes and interfaces; a patch names an interface by its number here, counting from 1.
  std::vector<SharedObject> shared_objects;

  // How long the stages of the last patch took.
  uint64_t quantization_update_us = 0;
  uint64_t recompile_us = 0;
};

// Every record is read and checked before the first changes anything, so that a patch that answers false, or throws for
// a blob that is no barrel, leaves the graph as it was. Logs why it answers false.
bool apply_graph_patch(Graph& graph, std::span<const std::byte> barrel);

}  // namespace kivra

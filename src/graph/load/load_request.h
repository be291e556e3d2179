// Everything that a caller hands to a load. A buffer that was not given has no address.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "graph/multicore/multi_vxu.h"

namespace kivra {

struct LoadRequest {
  // Only read during the load.
  std::span<const std::byte> serialized;  // a graph, or a barrel with one for each core
  std::span<const optionpair> options;
  std::span<const std::byte> mc_metadata;
  std::span<const velkor_nn_placeholder_init_entry_t> placeholder_init;

  // The graph may use these for as long as it lives.
  std::span<std::byte> params_weights;
  std::span<std::byte> weights;
  std::vector<std::span<std::byte>> named_weights;
  std::span<std::byte> demand_paged_weights;
  std::span<std::byte> persistent_buffer;
  std::span<std::byte> vtcm_backup;
  // The buffers of the caller's that `attach` gives the graph, which it writes as it executes.
  std::vector<std::span<const std::byte>> attached;

  // `serialized` lives as long as those, and what follows the graph in it takes the place of `params_weights`.
  bool single_buffer = false;

  const Graph* root = nullptr;  // whose VTCM the graph shares
  MultiVxuInfo vxu;

  // Given the loaded graph before it is registered, where no other thread can reach it yet, such as a delete of every
  // graph. What it answers is the load's answer; the graph is registered all the same, for its caller to delete.
  std::function<int32_t(Graph&)> attach;
};

}  // namespace kivra

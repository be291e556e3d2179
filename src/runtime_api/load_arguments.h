// Sorts the tagged arguments of velkor_nn_deserialize_graph.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "graph/graph_hold.h"
#include "graph/load/load_request.h"

namespace kivra {

struct LoadArguments {
  // Answers 0, or the exported function's result after logging what is wrong. Of a tag that names one buffer, the last
  // entry holds.
  int32_t add(const velkor_nn_tagged_arg_t& argument);

  LoadRequest request;
  bool has_weights = false;
  // The root graph that the request names, held until the load is over: the subgraph takes what it shares of the
  // root while it loads.
  std::optional<GraphHold> root;

  // Given to the graph once it is loaded.
  std::optional<std::span<std::byte>> spill_fill;
  std::optional<std::span<std::byte>> doorbells;
  bool has_shared_tensors = false;
};

}  // namespace kivra

// Sorts the tagged arguments of an execution.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <optional>
#include <span>

namespace kivra {

struct ExecuteArguments {
  using Records = std::span<velkor_nn_wide_tensordef>;

  // Logs what is wrong with a list that it refuses.
  static std::optional<ExecuteArguments> parse(const velkor_nn_tagged_arg_t* args, int32_t count);

  std::optional<Records> inputs;
  std::optional<Records> outputs;
  std::optional<velkor_nn_subgraph_t> subgraph;
};

}  // namespace kivra

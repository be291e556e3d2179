// Gives the tensors that keep their contents between executions their first ones: the caller's data, or real zeros.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <span>
#include <unordered_map>

namespace kivra {

class Graph;
class Op;

class PersistentState {
 public:
  PersistentState(Graph& graph, std::span<const velkor_nn_placeholder_init_entry_t> init_entries);

  // Clears the persistent pool, unless it is the caller's, and shares it out among the graph's state tensors.
  void init_persistent_state_pool() const;

  // Fills the output of a placeholder op. Data of the wrong size is logged and left out.
  void init_persistent_op_data(const Op& op, uint64_t op_id) const;

 private:
  Graph& graph_;
  std::unordered_map<uint64_t, velkor_nn_placeholder_init_entry_t> init_data_;
};

}  // namespace kivra

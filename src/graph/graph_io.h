// The tensors through which a graph meets its caller. They live in the graph's crate. Inputs and outputs are pointed at
// the caller's buffers for each execution; persistent-state tensors keep their contents from one execution to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivra {

class Tensor;

class GraphIo {
 public:
  GraphIo() = default;
  // A serialized graph lists its persistent-state tensors as the last `state_count` outputs.
  GraphIo(std::vector<Tensor*> inputs, std::vector<Tensor*> outputs, size_t state_count);

  std::span<Tensor* const> inputs() const { return inputs_; }
  std::span<Tensor* const> outputs() const { return std::span(outputs_).first(outputs_.size() - state_count_); }
  std::span<Tensor* const> persistent_state() const { return std::span(outputs_).last(state_count_); }

  // Null for an index out of range. The first reaches the persistent state too, behind the outputs.
  Tensor* get_input_output_tensor(int32_t index, bool input) const;
  Tensor* get_persistent_state_tensor(int32_t index) const;

  // A direct execution binds the caller's buffers for its own length only: the graph may be queued as a subgraph, bound
  // to the buffers of its queueing, and run after this execution with those.
  void save_buffers();
  void restore_buffers() const;

 private:
  std::vector<Tensor*> inputs_;
  std::vector<Tensor*> outputs_;
  size_t state_count_ = 0;
  std::vector<void*> saved_buffers_;  // those of the inputs, then those of the outputs
};

}  // namespace kivra

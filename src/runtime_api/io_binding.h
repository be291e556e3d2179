// Points a graph's inputs and outputs at a caller's buffers, and tells the caller afterwards what the outputs hold.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <span>

#include "platform/graph_status.h"

namespace kivra {

class Graph;
class VelkorNNEnv;
struct MultiCoreInfo;

enum class Validation : bool { Skip, SizesAndRanks };

// `Record` is either form of the tensor record.
template <typename Record>
class IoBinding {
 public:
  // `cores` is the core setting as the call read it.
  IoBinding(Graph& graph, const VelkorNNEnv& env, const MultiCoreInfo& cores, std::span<const Record> inputs,
            std::span<Record> outputs);

  // Answers BufferTooSmall for a short buffer, and Failed for whatever else does not fit the graph.
  GraphStatus bind(Validation validation) const;

  void describe_outputs() const;
  // The bytes that an execution may write: each output's buffer, as long as the caller says or the output needs.
  size_t output_count() const;
  std::span<const std::byte> output_bytes(size_t index) const;
  bool writes_into(std::span<const std::byte> bytes) const;

 private:
  GraphStatus bind_inputs(Validation validation) const;
  GraphStatus bind_outputs(Validation validation) const;

  Graph& graph_;
  std::span<const Record> inputs_;
  std::span<Record> outputs_;
};

extern template class IoBinding<velkor_nn_tensordef>;
extern template class IoBinding<velkor_nn_wide_tensordef>;

}  // namespace kivra

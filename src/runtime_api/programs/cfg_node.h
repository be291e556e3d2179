// One step of a program's control flow: a subgraph, and the buffers that it reads and writes.
//
// A basic node and a static loop node run alike, once; the loop count is only carried.
#pragma once

#include <velkor/velkor_nn.h>

#include <span>
#include <vector>

#include "formats/graph_blob/program_blob.h"
#include "ops_framework/graph_handle.h"

namespace kivra::gpe {

class GpeSerializerBase;

namespace CFG {

// Where the data of one input or output of a subgraph lives.
struct Port {
  enum class Home { IntermediateBuffer, CallerInput, CallerOutput };

  Home home;
  uint32_t place;  // A byte offset in the buffer, or the index of the caller's record.
};

// A subgraph's inputs, or its outputs. The two lists run in step.
struct Boundary {
  std::vector<Port> ports;
  std::vector<velkor_nn_tensordef> records;

  void add(const TensorRecord& tensor, Port port);
  size_t count(Port::Home home) const;
};

class Node {
 public:
  explicit Node(NodeRecord record) : record_(std::move(record)) {}

  uint32_t id() const { return record_.id; }
  const NodeRecord& record() const { return record_; }
  void place_pickle(uint64_t offset, uint64_t length);

  // The node does not own its graph, which is its program's: a delete of every graph leaves it alone. False, with the
  // node left as it was, for a handle that is no live graph's.
  bool has_graph() const { return graph_ != nullptr; }
  VelkorNNGraph* graph() const;
  bool attach_graph(VelkorNNGraph* graph);

  // False if the node names a tensor that the table lacks.
  bool gatherTensordefs(std::span<const TensorRecord> tensors);

  // Whether the intermediate tensors lie inside a buffer of this size. Logs those that do not.
  bool fits_buffer(uint32_t size) const;
  void move_to_buffer(void* buffer);

  // False if the node needs a record that the caller did not give.
  bool gatherUserTensordefs(std::span<const velkor_nn_tensordef> user_inputs,
                            std::span<const velkor_nn_tensordef> user_outputs);
  void scatterUserTensordefs(std::span<velkor_nn_tensordef> user_outputs) const;

  // Executes the node's graph, which runs `queued` after its own ops.
  int32_t execute(velkor_nn_env_t env, std::span<const SubGraphInfo> queued);
  // Binds the node's graph to run after the root's, and answers the entry that queues it there.
  int32_t ready_under(velkor_nn_env_t env, const Node& root, SubGraphInfo& entry);

  // The lists are arguments because a writer numbers the tensors anew.
  void serialize(GpeSerializerBase& out, std::span<const uint32_t> inputs, std::span<const uint32_t> outputs) const;

 private:
  void log_user_tensordefs() const;

  NodeRecord record_;
  Boundary inputs_;
  Boundary outputs_;
  VelkorNNGraph* graph_ = nullptr;
};

}  // namespace CFG
}  // namespace kivra::gpe

// Loads and executes a written graph through the runtime's exported functions.
//
//   LoadedGraph loaded(graph.serialize());
//   const Execution run = loaded.execute({HostTensor::random(spec, 1)});
#pragma once

#include <velkor/velkor_nn.h>

#include <memory>
#include <vector>

#include "graph/graph_owner.h"
#include "testing/harness/guarded_buffer.h"
#include "testing/writer/serialize.h"

namespace vrek::testing {

class Environment {
 public:
  explicit Environment(const char* uri = nullptr);
  ~Environment();
  Environment(const Environment&) = delete;

  velkor_nn_env_t handle() const { return handle_; }

 private:
  velkor_nn_env_t handle_ = 0;
};

struct LoadOptions {
  std::vector<optionpair> options = {};
  std::vector<velkor_nn_tagged_arg_t> args = {};  // Beside those that carry the graph's constants.
  uint32_t id = 0;
  std::shared_ptr<Environment> environment = {};        // By default one that all graphs alive at a time share.
  kivra::GraphOwner owner = kivra::GraphOwner::Client;  // who the registry keeps it for, and whose door frees it
};

velkor_nn_tagged_arg_t buffer_arg(velkor_nn_arg_tag_t tag, std::span<const uint8_t> buffer);

// The buffers of one execution and the records that describe them. Outputs start out poisoned.
class Bindings {
 public:
  Bindings(const std::vector<HostTensor>& input_data, std::vector<TensorSpec> output_specs);

  // Throws std::runtime_error if anything was written outside the buffers.
  std::vector<HostTensor> read_outputs() const;

  std::vector<velkor_nn_tensordef> inputs;
  std::vector<velkor_nn_tensordef> outputs;

 private:
  velkor_nn_tensordef bind(const HostTensor& tensor);

  std::vector<TensorSpec> output_specs_;
  std::vector<GuardedBuffer> buffers_;
};

struct Execution {
  int32_t status;
  std::vector<HostTensor> outputs;
};

class LoadedGraph {
 public:
  explicit LoadedGraph(const SerializedGraph& graph, LoadOptions options = {});
  ~LoadedGraph();
  LoadedGraph(const LoadedGraph&) = delete;

  int32_t load_status() const { return load_status_; }
  VelkorNNGraph* handle() const { return handle_; }
  velkor_nn_env_t env() const { return environment_->handle(); }

  // Inputs may be in any layout; the graph receives their codes flat. After a failed load these answer its status.
  Execution execute(const std::vector<HostTensor>& inputs = {}) const;
  int32_t execute(Bindings& bindings) const;
  Bindings bind(const std::vector<HostTensor>& inputs = {}) const;

 private:
  std::shared_ptr<Environment> environment_;
  GuardedBuffer graph_;
  GuardedBuffer weights_;
  std::vector<TensorSpec> input_specs_;
  std::vector<TensorSpec> output_specs_;
  VelkorNNGraph* handle_ = nullptr;
  kivra::GraphOwner owner_;
  int32_t load_status_;
};

// The op ids of the trace of the last execution, in order: its frame's and those of the entries that ran. Throws if the
// graph has no trace to give.
std::vector<uint64_t> traced_op_ids(const LoadedGraph& graph);

}  // namespace vrek::testing

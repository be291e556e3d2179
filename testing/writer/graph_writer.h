// Plays the host's graph preparation, which the runtime itself never does: it takes ops in the order in which they are
// to run, finds room for their tensors, and writes the serialized graph.
//
//   GraphWriter graph;
//   const TensorSpec values{"ff", {1, 4, 4, 32}};
//   const TensorId in = graph.input(values);
//   graph.output(graph.op("Relu@ff*2", values, {in}));
//   const SerializedGraph bytes = graph.serialize();
//
// Memory is never reused, and a gap that belongs to no tensor lies on both sides of each.
#pragma once

#include <string>
#include <vector>

#include "testing/writer/graph_plan.h"
#include "testing/writer/serialize.h"

namespace vrek::testing {

// Where a tensor's storage lies. By default it is fresh, in the pool that its type code asks for.
struct Placement {
  PoolId pool = PoolId::kNone;
  bool scattered = false;  // Blocks lie out of order, with gaps between them.

  // Shares another tensor's storage: from a byte offset on, or the listed blocks of it.
  std::optional<TensorId> alias_of = {};
  uint32_t alias_offset = 0;
  Words alias_blocks = {};

  std::optional<uint32_t> offset = {};  // An exact place in the pool, which grows to hold the tensor.
};

struct OpOutput {
  OpOutput(TensorSpec output_spec, Placement output_placement = {})
      : spec(std::move(output_spec)), placement(std::move(output_placement)) {}

  TensorSpec spec;
  Placement placement;
};

// Spells a signature from operand codes, outputs first: ("Relu", {"fB", "fB", "t"}) gives "Relu@fB*2.t". An op that
// takes the graph handle ends its list with an empty code.
std::string signature(std::string_view name, const std::vector<std::string>& codes);

class GraphWriter {
 public:
  GraphWriter();

  // The next graph input, of a flat type, brought into a tensor of that spec by the plain input op.
  TensorId input(const TensorSpec& spec, const Placement& placement = {});
  // Makes a flat or crouton tensor the next graph output, which is flat.
  void output(TensorId tensor);

  // Add to the graph's boundary without any op, and answer the selector operand by which boundary ops name the tensor.
  TensorId declare_input(const TensorSpec& spec);
  TensorId declare_output(const TensorSpec& spec);
  TensorId declare_persistent_state(const TensorSpec& spec);

  // Data in a constant pool, or a shape or scalar operand.
  TensorId constant(const HostTensor& data, const Placement& placement = {});
  TensorId shape(Dims dims) { return constant(HostTensor::shape(std::move(dims))); }
  TensorId scalar(float value) { return constant(HostTensor::scalar(value)); }
  TensorId scalar(int32_t value) { return constant(HostTensor::scalar(value)); }

  // A tensor in working memory that no op makes. Only an Inspector puts a preset's data there.
  TensorId variable(const TensorSpec& spec, const Placement& placement = {});
  TensorId preset(const HostTensor& data, const Placement& placement = {});

  // Scratch tensors are outputs like any other.
  TensorId op(std::string signature, TensorSpec output, std::vector<TensorId> inputs, OpOptions options = {});
  std::vector<TensorId> op_with_outputs(std::string signature, const std::vector<OpOutput>& outputs,
                                        std::vector<TensorId> inputs, OpOptions options = {});
  // One of the engine's own ops, such as "@Spill", with the words of its record.
  void engine_op(std::string name, Words body = {}, OpOptions options = {});

  PoolId add_pool(PoolClass memory_class, uint32_t flags = 0, size_t size = 0);
  uint32_t add_checkpoint(uint32_t initial_value) { return plan_.add_checkpoint(initial_value); }
  void add_aux_record(AuxRecord record) { plan_.aux_records.push_back(std::move(record)); }

  TensorSpec spec(TensorId id) const { return plan_.tensor(id).spec; }
  const GraphPlan& plan() const { return plan_; }
  GraphPlan& plan() { return plan_; }

  SerializedGraph serialize(const Encoding& encoding = {}) const { return testing::serialize(plan_, encoding); }

 private:
  TensorId add_tensor(PlannedTensor tensor);
  TensorId declare(std::vector<TensorId>& boundary, const TensorSpec& spec, uint32_t selector_mode);
  TensorId place(const TensorSpec& spec, const Placement& placement);
  Words allocate(PoolId pool, const Geometry& geometry, const Placement& placement);
  Words share(const PlannedTensor& source, const Geometry& geometry, const Placement& placement) const;
  PoolId persistent_pool();

  GraphPlan plan_;
};

}  // namespace vrek::testing

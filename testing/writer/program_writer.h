// Writes a graph program, and what goes with one: its patches and auxiliary graphs.
//
//   ProgramWriter program;
//   const uint32_t between = program.intermediate(codes);
//   program.node(first.serialize(), {program.input(codes)}, {between});
//   program.node(second.serialize(), {between}, {program.output(codes)});
//   const SerializedProgram bytes = program.serialize();
#pragma once

#include <optional>
#include <vector>

#include "testing/writer/serialize.h"

namespace vrek::testing {

struct SerializedProgram {
  ByteVector blob;
  ByteVector weights;  // Only if they were taken out of the blob.
  uint32_t buffer_size;
  std::vector<TensorSpec> inputs;
  std::vector<TensorSpec> outputs;
};

class ProgramWriter {
 public:
  struct Tensor {
    enum Kind : uint32_t { kIntermediate, kInput, kOutput } kind;
    TensorSpec spec;
    uint32_t user_index;
    uint32_t buffer_offset;
  };

  struct Node {
    uint32_t id;
    ByteVector graph;
    Words inputs;
    Words outputs;
    std::optional<uint32_t> next = {};
    std::optional<uint32_t> loop_count = {};  // Makes it a static loop node.
  };

  // Each answers the tensor's position in the table. Inputs and outputs are the caller's in the order of these calls.
  uint32_t input(const TensorSpec& spec);
  uint32_t output(const TensorSpec& spec);
  uint32_t intermediate(const TensorSpec& spec);

  // Adds to the end of the chain. The graph's constants must be inline or appended. Ids count from 1 by default.
  void node(const SerializedGraph& graph, Words inputs, Words outputs, std::optional<uint32_t> id = {});

  SerializedProgram serialize() const;
  // As a context's loader hands a program over: the appended constants are cut out, and the node records unchanged.
  SerializedProgram serialize_with_weights_apart() const;

  // Open to tests that want a faulty program.
  std::vector<Tensor> tensors;
  std::vector<Node> nodes;
  uint32_t buffer_size = 0;

 private:
  uint32_t add_tensor(Tensor::Kind kind, const TensorSpec& spec, uint32_t buffer_offset = 0);
  std::vector<TensorSpec> specs_of(Tensor::Kind kind) const;
  ByteVector header(uint64_t first_graph_offset) const;
};

// One patch for each node, in chain order.
ByteVector write_program_patch(const std::vector<ByteVector>& patches);

ByteVector write_aux_blob(const std::vector<ByteVector>& graphs);
// What the graphs of such a blob read, one input each.
ByteVector write_aux_inputs(const std::vector<ByteVector>& inputs);

}  // namespace vrek::testing

/*
 * Works out where each input and output of a subgraph lives, and keeps one tensor record for each,
 * filled in stages. gatherTensordefs builds ports and records from the program's tensor table,
 * move_to_buffer points the intermediate ones into a buffer, and gatherUserTensordefs fills in the
 * caller's. The graph can then be run by execute, or bound behind another node's by ready_under,
 * and scatterUserTensordefs hands the output records back. move_to_buffer checks no range itself,
 * so fits_buffer has to be asked first with the size of that buffer.
 */
#include "runtime_api/programs/cfg_node.h"

#include <algorithm>

#include "graph/graph_registry.h"
#include "platform/api_log.h"
#include "runtime_api/programs/handles.h"
#include "runtime_api/programs/serializer.h"
#include "runtime_api/queued_execution.h"

namespace kivra::gpe::CFG {
namespace {

using Home = Port::Home;

// The home decides how `place` is read: for a program output it is an index into the caller's
// records, for anything else a byte offset in the buffer.
Port output_port(const TensorRecord& tensor) {
  if (tensor.kind == TensorKind::ProgramOutput) return {Home::CallerOutput, tensor.user_index};
  return {Home::IntermediateBuffer, tensor.buffer_offset};
}

// A program output can also be an input, of a node that reads what was written for the caller. It
// then resolves to the caller's output record and not to the buffer.
Port input_port(const TensorRecord& tensor) {
  return tensor.kind == TensorKind::ProgramInput ? Port{Home::CallerInput, tensor.user_index} : output_port(tensor);
}

// Goes through all ports instead of stopping at the first misfit, so that the log names each one.
// An offset of 256 with a length of 64 ends at 320 and is refused for a buffer of 300 bytes. Ports
// in the caller's records are skipped, as their `place` is no offset.
bool fits(const Boundary& boundary, uint32_t size, uint32_t node_id, const char* side) {
  bool all_fit = true;
  for (size_t i = 0; i < boundary.ports.size(); ++i) {
    const auto [home, offset] = boundary.ports[i];
    const uint32_t length = boundary.records[i].data_len;
    if (home != Home::IntermediateBuffer) continue;
    // With no buffer at all, any intermediate tensor is refused, even one of length zero.
    if (size == 0) {
      all_fit = API_FAIL(false,
                         "set_buffer_ptr: buffer_size=0 but node %u has IGT %s tdef[%zu] — pointer fixup skipped, "
                         "execution will crash\n",
                         node_id, side, i);
    } else if (!range_fits(offset, length, size)) {
      all_fit = API_FAIL(false, "set_buffer_ptr: node %u %s tdef[%zu] offset 0x%x + len %u exceeds buffer_size %u\n",
                         node_id, side, i, offset, length, size);
    }
  }
  return all_fit;
}

}  // namespace

// The data pointer stays null until move_to_buffer or gatherUserTensordefs sets it, so a record is
// not ready to run when it leaves here. The whole length counts as valid from the start.
void Boundary::add(const TensorRecord& tensor, Port port) {
  velkor_nn_tensordef record = {.dims = {},
                                .rank = tensor.rank,
                                .data = nullptr,
                                .data_len = tensor.length,
                                .data_valid_len = tensor.length,
                                .dtype = tensor.dtype};
  std::ranges::copy(tensor.dims, record.dims);
  records.push_back(record);
  ports.push_back(port);
}

size_t Boundary::count(Home home) const { return std::ranges::count(ports, home, &Port::home); }

void Node::place_pickle(uint64_t offset, uint64_t length) {
  record_.pickle_offset = offset;
  record_.pickle_length = length;
}

// Before attachment this logs an error and still returns, with null.
VelkorNNGraph* Node::graph() const {
  if (!has_graph()) API_ERROR("Attempting to get graph from node %u before attachment\n", id());
  return graph_;
}

bool Node::attach_graph(VelkorNNGraph* graph) {
  if (!kivra::GraphRegistry::instance().adopt(graph, GraphOwner::Program)) {
    return API_FAIL(false, "Node %u: subgraph 0x%zx is no live graph of the client's or a program's\n", id(),
                    address_of(graph));
  }
  // An earlier graph is simply replaced and not freed, since the node does not own it.
  if (has_graph()) API_VERBOSE("Node %u already has a graph attached\n", id());
  graph_ = graph;
  return true;
}

// Every index is checked before the first one is used, so a refusal leaves both lists as they
// were. In a table of 4 tensors, index 4 is refused. The lists are appended to, never cleared, so
// this is meant to run once for a node: a second call would double them.
bool Node::gatherTensordefs(std::span<const TensorRecord> tensors) {
  API_VERBOSE("Gathering Tensordefs for %u\n", id());
  const auto is_unknown = [&](uint32_t index) { return index >= tensors.size(); };
  if (std::ranges::any_of(record_.inputs, is_unknown) || std::ranges::any_of(record_.outputs, is_unknown)) {
    return API_FAIL(false, "GPE deserialize: node %u names a tensor beyond the table of %zu\n", id(), tensors.size());
  }
  for (const uint32_t index : record_.inputs) {
    const Port port = input_port(tensors[index]);
    if (port.home == Home::IntermediateBuffer) {
      API_VERBOSE("input_tdefs[%zu] = tensordefs[%u]\n", inputs_.ports.size(), index);
    }
    inputs_.add(tensors[index], port);
  }
  for (const uint32_t index : record_.outputs) outputs_.add(tensors[index], output_port(tensors[index]));
  return true;
}

bool Node::fits_buffer(uint32_t size) const {
  // Kept in a variable, and the outputs tested first in the return, so that a misfit among the
  // inputs does not keep those of the outputs out of the log.
  const bool inputs_fit = fits(inputs_, size, id(), "input");
  return fits(outputs_, size, id(), "output") && inputs_fit;
}

// The offsets stay in the ports, so a later call with another buffer moves every pointer again. A
// place of 0x40 becomes the buffer's address plus 64 bytes.
void Node::move_to_buffer(void* buffer) {
  for (Boundary* boundary : {&inputs_, &outputs_}) {
    for (size_t i = 0; i < boundary->ports.size(); ++i) {
      const auto [home, offset] = boundary->ports[i];
      if (home == Home::IntermediateBuffer) boundary->records[i].data = static_cast<std::byte*>(buffer) + offset;
    }
  }
}

// On a false return the records before the missing one have been overwritten already. The ports
// are untouched, so a later call with enough records fills them all again.
bool Node::gatherUserTensordefs(std::span<const velkor_nn_tensordef> user_inputs,
                                std::span<const velkor_nn_tensordef> user_outputs) {
  API_VERBOSE("Gathering User tensordefs for %u\n", id());
  for (Boundary* boundary : {&inputs_, &outputs_}) {
    for (size_t i = 0; i < boundary->ports.size(); ++i) {
      const auto [home, index] = boundary->ports[i];
      if (home == Home::IntermediateBuffer) continue;
      // An input that reads a program output has the home CallerOutput and so takes its pointer
      // from `user_outputs`, even though it stands in the input list.
      const std::span given = home == Home::CallerInput ? user_inputs : user_outputs;
      if (index >= given.size()) {
        return API_FAIL(false, "execute_cfg: node %u needs user %s %u, but there are %zu\n", id(),
                        home == Home::CallerInput ? "input" : "output", index, given.size());
      }
      velkor_nn_tensordef& record = boundary->records[i];
      if (home == Home::CallerInput) {
        // Copied whole, so the shape and type of an input are those that the caller gives for this
        // run.
        record = given[index];
      } else {
        // A caller need not describe an output, so its shape stays the program's.
        record.data = given[index].data;
        record.data_len = given[index].data_len;
      }
    }
  }
  // Asked first because the counts in that log walk the port lists, which a run without verbose
  // logging need not pay for.
  if (vrek::logEnabled(VREK_LOG_LEVEL_VERBOSE)) log_user_tensordefs();
  return true;
}

void Node::log_user_tensordefs() const {
  const uint32_t graph_id = id_of(graph_);
  const size_t user_inputs = inputs_.count(Home::CallerInput);
  API_VERBOSE("gatherUserTensordefs\n");
  API_VERBOSE("subgraph: 0x%zx\n", address_of(graph_));
  API_VERBOSE("subgraph with id %u has %zu user inputs and %zu ig inputs\n", graph_id, user_inputs,
              inputs_.ports.size() - user_inputs);
  API_VERBOSE("subgraph with id %u has %zu user outputs and %zu ig outputs\n", graph_id,
              outputs_.count(Home::CallerOutput), outputs_.count(Home::IntermediateBuffer));
}

// Indexes without a range check: gatherUserTensordefs has tested the same indices, so the span
// given here must be at least as long as the one given there. The record is copied whole, which
// brings the shape and valid length back to the caller along with the pointer.
void Node::scatterUserTensordefs(std::span<velkor_nn_tensordef> user_outputs) const {
  API_VERBOSE("Scattering User tensordefs for %u\n", id());
  for (size_t i = 0; i < outputs_.ports.size(); ++i) {
    const auto [home, index] = outputs_.ports[i];
    if (home != Home::CallerOutput) continue;
    API_VERBOSE("user_output_tensordefs[%u] = output[%zu]\n", index, i);
    user_outputs[index] = outputs_.records[i];
  }
}

// The records go in as they stand, so all data pointers must have been set by then.
int32_t Node::execute(velkor_nn_env_t env, std::span<const SubGraphInfo> queued) {
  return execute_queued(env, graph(), inputs_.records, outputs_.records, queued);
}

int32_t Node::ready_under(velkor_nn_env_t env, const Node& root, SubGraphInfo& entry) {
  // One run even for a static loop node, whose loop count is not consulted.
  constexpr uint32_t kIterations = 1;
  return ready_subgraph(env, root.graph(), graph(), kIterations, inputs_.records, outputs_.records, entry);
}

// The order of the writes is the format. For two inputs and one output the lists come out as 2, a,
// b, 1, c, each count ahead of its indices, so that a reader knows how many to take.
void Node::serialize(GpeSerializerBase& out, std::span<const uint32_t> inputs,
                     std::span<const uint32_t> outputs) const {
  out.serialize(record_.id);
  out.serialize(record_.pickle_offset);
  out.serialize(record_.pickle_length);
  out.serialize(static_cast<uint8_t>(record_.type));
  for (const std::span<const uint32_t> indices : {inputs, outputs}) {
    out.serialize(static_cast<uint32_t>(indices.size()));
    for (const uint32_t index : indices) out.serialize(index);
  }
  out.serialize(record_.next_id);
  // Present for this type alone; the type is written earlier, so a reader can tell whether a count
  // follows.
  if (record_.type == NodeType::StaticLoop) out.serialize(record_.loop_count);
}

}  // namespace kivra::gpe::CFG

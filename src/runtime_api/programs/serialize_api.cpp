// The exported functions that lay a program out as its header followed by its subgraphs, or its auxiliary graphs as
// their blob. The subgraphs come first in time, since the header says where they lie.

#include <velkor/gpe.h>

#include <cstring>
#include <utility>

#include "platform/api_log.h"
#include "runtime_api/programs/combining.h"
#include "runtime_api/programs/program_registry.h"
#include "runtime_api/programs/serializer.h"

using namespace kivra;
using namespace kivra::gpe;
using vrek::MutableBytes;

namespace {

// Runs the same `serialize_program` as `write_header`, with a serializer that only counts, so the
// size and the bytes written later follow one description of the header.
size_t measure_header(const GPEProgram& program) {
  GpeSerializerT<true> counter;
  serialize_program(counter, program);
  return counter.size();
}

// Call it after the subgraphs have been placed, because the header it writes says where they lie.
void write_header(const GPEProgram& program, MutableBytes header) {
  GpeSerializerT<false> writer = make_program_writer(header);
  serialize_program(writer, program);
}

MutableBytes output_bytes(void* output, uint64_t size) { return span_of(static_cast<uint8_t*>(output), size); }

// What is left from `offset` on. Its address is null only if the output's is, which asks for the length alone.
MutableBytes rest_of(MutableBytes output, uint64_t offset) {
  // `subspan` may not start beyond the end, hence the clamp. With 100 bytes of output and an
  // offset of 120 the rest is empty but not null, so the backend is given no room rather than
  // asked for a length.
  return output.subspan(std::min<uint64_t>(offset, output.size()));
}

// A header of 64 bytes and subgraphs of 100 and 40 give offsets 64 and 164 and a length of 204. A
// null output runs the same loop to get that length and places nothing. `length` is set only once
// every subgraph has answered.
int32_t serialize_whole(velkor_nn_env_t env, GPEProgram& program, MutableBytes output, uint64_t& length) {
  const bool measures = output.data() == nullptr;
  const uint64_t start = vrek::getTimeUs();
  const size_t header_size = measure_header(program);
  // Subgraphs begin right after the header, whose size is taken before they are placed; the layout
  // holds only while placing them does not change that size.
  uint64_t offset = header_size;
  for (CFG::Node& node : program.chain()) {
    const MutableBytes rest = rest_of(output, offset);
    uint64_t size = 0;
    if (const int32_t status = velkor_nn_serialize(env, node.graph(), rest.data(), rest.size(), &size)) {
      return API_FAIL(status, "gpe_serialize: velkor_nn_serialize %s failed for subgraph, err=%d\n",
                      measures ? "measure" : "write", status);
    }
    if (!measures) node.place_pickle(offset, size);
    offset += size;
  }
  length = offset;
  if (measures) return 0;
  write_header(program, output.first(std::min(header_size, output.size())));
  API_VERBOSE("gpe_serialize: took %" PRIu64 " us (%" PRIu64 " bytes)\n", vrek::getTimeUs() - start, length);
  return 0;
}

// Carries on past a failed serialization and merges the statuses with a bitwise or: 0 means that
// all of them gave 0, while 1 and 2 together would come back as 3.
int32_t serialize_to_containers(GPEProgram& program, uint32_t& first_container, uint32_t options) {
  int32_t statuses = 0;
  uint64_t offset = measure_header(program);
  first_container = 0;
  for (CFG::Node& node : program.chain()) {
    uint32_t container = 0;
    statuses |= velkor_nn_serialize_to_mem(node.graph(), &container, options);
    // The first container that is not 0 becomes the caller's handle for the whole program; the
    // registry maps it back, so `gpe_bin_container_get` and `gpe_bin_container_erase` can find the
    // program from it.
    if (first_container == 0 && container != 0) {
      first_container = container;
      ProgramRegistry::instance().add_container(container, program);
    }
    program.preparation().bin_containers.push_back(container);
    uint64_t length = 0;
    // Null output and size 0 ask for the length alone, which places this subgraph and tells where
    // the next one begins.
    velkor_nn_bin_container_get(container, nullptr, 0, &length, 0);
    node.place_pickle(offset, length);
    offset += length;
  }
  return statuses;
}

int32_t copy_containers(GPEProgram& program, MutableBytes output, uint64_t& length) {
  const bool measures = output.data() == nullptr;
  const std::span containers = program.preparation().bin_containers;
  const std::span nodes = program.chain();
  const size_t header_size = measure_header(program);
  // Tested first, so that the `first(header_size)` at the end cannot reach beyond the output.
  if (!measures && header_size > output.size()) {
    return API_FAIL(kApiFailure, "gpe_bin_container_get: buffer too small for GPE header (%zu < %zu)\n", output.size(),
                    header_size);
  }

  int32_t statuses = 0;
  uint64_t offset = header_size;
  for (size_t i = 0; i < containers.size(); ++i) {
    // Containers and nodes are paired by index, in the order of the chain. A size query places
    // nothing and needs no nodes, so a mismatch matters only when writing.
    if (!measures && i >= nodes.size()) {
      return API_FAIL(kApiFailure,
                      "gpe_bin_container_get: serialization handle/node count mismatch idx=%zu handles=%zu nodes=%zu\n",
                      i, containers.size(), nodes.size());
    }
    const MutableBytes rest = rest_of(output, offset);
    uint64_t size = 0;
    statuses |= velkor_nn_bin_container_get(containers[i], rest.data(), rest.size(), &size, 0);
    if (!measures) nodes[i].place_pickle(offset, size);
    offset += size;
  }
  if (!measures) write_header(program, output.first(header_size));
  length = offset;
  return statuses;
}

// Appends to an auxiliary-graph blob. Without an output it only counts.
class AuxBlobWriter {
 public:
  explicit AuxBlobWriter(MutableBytes output) : output_(output) {}

  uint64_t size() const { return size_; }
  bool has_overflowed() const { return !measures() && size_ > output_.size(); }

  // A value that does not fit is skipped whole, and `has_overflowed` reports it afterwards. Copied
  // with `memcpy`, since a 64-bit graph size can follow an odd number of 32-bit values and so lie
  // unaligned.
  template <typename T>
  void put(T value) {
    if (range_fits(size_, sizeof value, output_.size())) std::memcpy(&output_[size_], &value, sizeof value);
    size_ += sizeof value;
  }

  // A record is the node id, the number of tensor ids, the ids, the graph's size and its bytes.
  // With two ids and a graph of 100 bytes that is 4 + 4 + 8 + 8 + 100 = 124 bytes.
  int32_t put_record(velkor_nn_env_t env, size_t index, uint32_t node_id, const AuxGraph& aux) {
    put(node_id);
    put(static_cast<uint32_t>(aux.tensor_ids.size()));
    for (const uint32_t id : aux.tensor_ids) put(id);

    uint64_t graph_size = 0;
    if (const int32_t status = velkor_nn_serialize(env, aux.graph.get(), nullptr, 0, &graph_size)) {
      return API_FAIL(status, "gpe_serialize_aux_to_mem: failed to query pickle size for %s %zu, err=%d\n",
                      measures() ? "aux handle" : "node", measures() ? index : node_id, status);
    }
    put(graph_size);
    // Taken before `size_` moves past the graph, so that it begins where the graph's bytes go.
    const MutableBytes rest = rest_of(output_, size_);
    size_ += graph_size;
    return measures() ? 0 : write_graph(env, node_id, aux.graph.get(), graph_size, rest);
  }

 private:
  bool measures() const { return output_.data() == nullptr; }

  static int32_t write_graph(velkor_nn_env_t env, uint32_t node_id, VelkorNNGraph* graph, uint64_t size,
                             MutableBytes output) {
    if (size > output.size()) {
      return API_FAIL(kApiFailure,
                      "gpe_serialize_aux_to_mem: buffer too small at node %u (need %" PRIu64 " bytes, %zu remaining)\n",
                      node_id, size, output.size());
    }
    uint64_t written = 0;
    if (const int32_t status = velkor_nn_serialize(env, graph, output.data(), size, &written)) return status;
    // The queried size is already in the blob, so a graph of any other length would no longer
    // match its record.
    if (written == size) return 0;
    return API_FAIL(kApiFailure,
                    "gpe_serialize_aux_to_mem: size mismatch for node %u: queried %" PRIu64 ", actual %" PRIu64 "\n",
                    node_id, size, written);
  }

  MutableBytes output_;
  uint64_t size_ = 0;
};

int32_t serialize_aux_graphs(velkor_nn_env_t env, GPEProgram& program, MutableBytes output, uint64_t* length) {
  AuxBlobWriter blob(output);
  blob.put(kProgramMarker);
  blob.put(program.subgraph_count());
  const AuxGraph missing;
  // `i` counts only nodes that have a graph, and `aux_graphs()` is read by that count, not by node
  // id; it moves on in the `put_record` call, after `aux` was chosen.
  for (size_t i = 0; const CFG::Node& node : program.nodes_with_graphs()) {
    const AuxGraph& aux = i < program.aux_graphs().size() ? program.aux_graphs()[i] : missing;
    if (const int32_t status = blob.put_record(env, i++, node.id(), aux)) return status;
  }
  if (blob.has_overflowed()) return API_FAIL(kApiFailure, "gpe_serialize_aux_to_mem: buffer too small\n");
  if (length != nullptr) *length = blob.size();
  return 0;
}

// By node id, so that the order of the chain does not matter.
int32_t hash_quant_params(const GPEProgram& program, uint64_t& combined) {
  std::map<uint32_t, uint64_t> hashes;
  for (const CFG::Node& node : program.nodes_with_graphs()) {
    uint64_t& hash = hashes[node.id()];
    if (const int32_t status = velkor_nn_get_quant_params_hash(node.graph(), &hash)) {
      return API_FAIL(status, "gpe_get_quant_params_hash: failed for node %u, res=%d\n", node.id(), status);
    }
    API_VERBOSE("gpe_get_quant_params_hash: node %u hash=0x%" PRIx64 "\n", node.id(), hash);
  }
  if (hashes.empty()) {
    return API_FAIL(kApiFailure, "gpe_get_quant_params_hash: no prepared subgraphs found for program %u\n",
                    program.id());
  }
  constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15;
  // `combined` is the caller's variable, left alone until all nodes have answered. Each step
  // depends on the one before, so the sorted map fixes the result. A single node with hash 1 gives
  // 0x9E3779B97F4A7C16, the constant plus 1.
  combined = 0;
  for (const auto& [node_id, hash] : hashes) combined ^= hash + kGoldenRatio + (combined << 6) + (combined >> 2);
  return 0;
}

}  // namespace

int32_t gpe_serialize(velkor_nn_env_t env, VelkorNNGraph* handle, void* output, uint32_t size, uint64_t* length) {
  if (!no_env_or_open(env) || !has_array(output, size)) return kApiFailure;
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) {
    API_WARNING("gpe_serialize: not a GPE program, falling back to velkor_nn_serialize\n");
    return velkor_nn_serialize(env, handle, output, size, length);
  }
  API_WARNING("gpe_serialize: GPE program found, program_id=%u\n", program->id());
  if (!has_room(length)) return kApiFailure;
  return guarded([&] { return serialize_whole(env, *program, output_bytes(output, size), *length); });
}

int32_t gpe_serialize_to_mem(VelkorNNGraph* handle, uint32_t* container, uint32_t options) {
  API_VERBOSE("gpe_serialize_to_mem called: ser_options=%u\n", options);
  const ProgramHold program = enter({"serialize_to_mem", Greeting::Found}, handle);
  if (program == nullptr) return velkor_nn_serialize_to_mem(handle, container, options);
  if (!has_room(container)) return kApiFailure;
  return guarded([&] { return serialize_to_containers(*program, *container, options); });
}

int32_t gpe_bin_container_get(uint32_t container, void* output, uint64_t size, uint64_t* length, uint32_t reserved) {
  API_VERBOSE("gpe_bin_container_get called: handle=%u dstp=%s\n", container,
              output != nullptr ? "non-null (data copy)" : "null (size query)");
  const ProgramHold program =
      enter({"bin_container_get", Greeting::Found}, ProgramRegistry::instance().find_by_container(container));
  if (program == nullptr) return velkor_nn_bin_container_get(container, output, size, length, reserved);
  if (!has_room(length)) return kApiFailure;
  return guarded([&] { return copy_containers(*program, output_bytes(output, size), *length); });
}

int32_t gpe_bin_container_erase(uint32_t container) {
  const ProgramHold program =
      enter({"bin_container_erase", Greeting::None}, ProgramRegistry::instance().find_by_container(container));
  if (program == nullptr) return velkor_nn_bin_container_erase(container);

  // Empties the program's list before the containers are erased, so it keeps no handle to one that
  // is gone. Erasing by the first container erases those of the other subgraphs too.
  const std::vector<uint32_t> containers = std::exchange(program->preparation().bin_containers, {});
  API_VERBOSE("gpe_bin_container_erase: GPE program found, program_id=%u, erasing %zu subgraph handles\n",
              program->id(), containers.size());
  int32_t statuses = 0;
  for (const uint32_t each : containers) statuses |= velkor_nn_bin_container_erase(each);
  ProgramRegistry::instance().remove_container(container);
  return statuses;
}

int32_t gpe_serialize_aux_to_mem(velkor_nn_env_t env, VelkorNNGraph* handle, void* output, uint64_t size,
                                 uint64_t* length) {
  if (!no_env_or_open(env) || !has_array(output, size)) return kApiFailure;
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    if (!has_room(length)) return kApiFailure;
    return guarded([&] { return serialize_aux_graphs(env, *program, output_bytes(output, size), length); });
  }
  API_VERBOSE("gpe_serialize_aux_to_mem: not GPE, using velkor_nn_serialize\n");
  // The program path takes 64-bit sizes, but as a 32-bit one 4294967296 would become 0, so larger
  // buffers are refused here.
  if (size > UINT32_MAX) {
    return API_FAIL(kApiFailure, "gpe_serialize_aux_to_mem: buffer_size %" PRIu64 " exceeds uint32_t max\n", size);
  }
  return velkor_nn_serialize(env, handle, output, size, length);
}

int32_t gpe_get_quant_params_hash(VelkorNNGraph* handle, uint64_t* hash) {
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) return velkor_nn_get_quant_params_hash(handle, hash);
  if (!has_room(hash)) return kApiFailure;
  if (!program->has_root()) {
    return API_FAIL(kApiFailure, "gpe_get_quant_params_hash: no CFG root for program %u\n", program->id());
  }
  return guarded([&] { return hash_quant_params(*program, *hash); });
}

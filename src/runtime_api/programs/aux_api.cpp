// The exported functions that load, run and delete auxiliary graphs. Those of a blob are held together, apart from
// every program; a single one is a plain graph of its own.

#include <velkor/gpe.h>

#include "formats/graph_blob/word_cursor.h"
#include "graph/graph_registry.h"
#include "platform/api_log.h"
#include "runtime_api/api_support.h"
#include "runtime_api/programs/aux_blob.h"
#include "runtime_api/programs/aux_holders.h"
#include "runtime_api/programs/owned_programs.h"
#include "runtime_api/programs/program_registry.h"
#include "tensors/dtype.h"

using namespace kivra;
using namespace kivra::gpe;
using vrek::Bytes, vrek::MutableBytes;

namespace {

// Registered for its owner: the caller's for a single graph, which is a plain graph of the caller's, and the holder for
// those of a blob, so that no delete of another owner's takes one while it loads or after.
int32_t load_graph(velkor_nn_env_t env, Bytes serialized, GraphOwner owner, OwnedGraph& loaded) {
  VelkorNNGraph* graph = nullptr;
  const int32_t status =
      deserialize_graph(owner, env, &graph, 0, serialized.data(), serialized.size(), nullptr, 0, nullptr, 0);
  loaded = OwnedGraph(graph, GraphDeleter{owner});
  if (status == 0) velkor_nn_set_retention_mode(env, graph, 0);
  return status;
}

int32_t load_single_graph(velkor_nn_env_t env, Bytes serialized, GraphOwner owner, VelkorNNGraph** aux) {
  if (serialized.size() > UINT32_MAX) {
    return API_FAIL(kApiFailure, "gpe_aux_graph_deserialize: aux_buffer_size %zu exceeds uint32_t max\n",
                    serialized.size());
  }
  OwnedGraph graph;
  if (const int32_t status = load_graph(env, serialized, owner, graph)) return status;
  *aux = graph.release();
  return 0;
}

int32_t load_records(velkor_nn_env_t env, std::span<const AuxRecord> records, VelkorNNGraph** aux) {
  std::vector<AuxGraph> graphs;
  for (const AuxRecord& record : records) {
    graphs.push_back({.graph = nullptr, .tensor_ids = record.tensor_ids});
    if (const int32_t status = load_graph(env, record.graph, GraphOwner::AuxHolder, graphs.back().graph)) {
      return status;
    }
  }
  *aux = AuxHolders::instance().add(std::move(graphs));
  return 0;
}

velkor_nn_tensordef vector_record(Bytes bytes, DType dtype, uint32_t element_size) {
  const auto size = static_cast<uint32_t>(bytes.size());
  return {.dims = {1, 1, 1, size / element_size},
          .rank = 4,
          .data = const_cast<uint8_t*>(bytes.data()),
          .data_len = size,
          .data_valid_len = size,
          .dtype = static_cast<uint32_t>(dtype)};
}

// Validating, because the sizes come from the host and nobody else compares them with the graph's.
int32_t run_once(velkor_nn_env_t env, OwnedGraph graph, Bytes input, MutableBytes output) {
  const velkor_nn_tensordef input_record = vector_record(input, DType::QUInt8, sizeof(uint8_t));
  velkor_nn_tensordef output_record = vector_record(output, DType::Int32, sizeof(int32_t));
  return velkor_nn_execute(env, graph.get(), &input_record, 1, &output_record, 1);
}

bool exceeds_record(Bytes input, uint64_t output_size) { return input.size() > UINT32_MAX || output_size > UINT32_MAX; }

int32_t run_single_graph(velkor_nn_env_t env, VelkorNNGraph* aux, GraphOwner owner, Bytes input, MutableBytes output) {
  API_VERBOSE("gpe_aux_graph_execute: not GPE, using velkor_nn_execute_novalidate\n");
  if (output.empty()) return 0;
  OwnedGraph graph(aux, GraphDeleter{owner});
  if (exceeds_record(input, output.size())) {
    return API_FAIL(kApiFailure,
                    "gpe_aux_graph_execute: non-GPE buffer sizes exceed uint32_t max (input=%zu output=%zu)\n",
                    input.size(), output.size());
  }
  return run_once(env, std::move(graph), input, output);
}

std::optional<Bytes> take_input(vrek::WordCursor& inputs, size_t index) {
  vrek::WordCursor ahead = inputs;
  const uint64_t size = ahead.read<uint64_t>();
  if (!ahead.ok())
    return API_FAIL(std::nullopt, "gpe_aux_graph_execute: input buffer underrun for subgraph %zu\n", index);
  const Bytes input = inputs.readCountedBytes();
  if (inputs.ok()) return input;
  return API_FAIL(std::nullopt, "gpe_aux_graph_execute: input_size %" PRIu64 " overruns buffer for subgraph %zu\n",
                  size, index);
}

int32_t run_in_turn(velkor_nn_env_t env, std::span<AuxGraph> graphs, vrek::WordCursor inputs, MutableBytes output,
                    std::span<const uint64_t> output_sizes) {
  for (size_t i = 0; i < graphs.size(); ++i) {
    const std::optional<Bytes> input = take_input(inputs, i);
    if (!input) return kApiFailure;
    const uint64_t size = i < output_sizes.size() ? output_sizes[i] : 0;
    if (size > output.size()) {
      return API_FAIL(kApiFailure,
                      "gpe_aux_graph_execute: output buffer overrun skipping subgraph %zu (need %" PRIu64
                      ", %zu remaining)\n",
                      i, size, output.size());
    }
    if (exceeds_record(*input, size)) {
      return API_FAIL(kApiFailure,
                      "gpe_aux_graph_execute: subgraph %zu sizes exceed uint32_t max (input=%zu output=%" PRIu64 ")\n",
                      i, input->size(), size);
    }
    if (const int32_t status = run_once(env, std::move(graphs[i].graph), *input, output.first(size))) return status;
    output = output.subspan(size);
  }
  return 0;
}

// Goes on after a failure, and answers the first.
int32_t delete_each(std::vector<AuxGraph>& graphs) {
  int32_t first_failure = 0;
  for (size_t i = 0; i < graphs.size(); ++i) {
    const GraphOwner owner = graphs[i].graph.get_deleter().owner;
    VelkorNNGraph* const graph = graphs[i].graph.release();
    if (graph == nullptr) continue;
    if (const int32_t status = delete_graph(owner, graph)) {
      API_ERROR("gpe_delete_aux_graphs: velkor_nn_delete failed for subgraph %zu aux=0x%zx err=%d\n", i,
                address_of(graph), status);
      if (first_failure == 0) first_failure = status;
    }
  }
  graphs.clear();
  return first_failure;
}

// A single auxiliary graph is a plain graph of the caller's own: neither a program, nor the subgraph of one, nor one
// of the graphs that a holder keeps, nor another owner's, all of which their owners delete.
bool refuses_as_single_graph(const char* function, VelkorNNGraph* aux, GraphOwner owner) {
  if (GPEProgram::from_handle(aux)) {
    return API_FAIL(true, "%s: handle 0x%zx is a program, not auxiliary graphs; the program is left as it was\n",
                    function, address_of(aux));
  }
  const std::optional<GraphOwner> keeper = aux != nullptr ? GraphRegistry::instance().owner_of(aux) : std::nullopt;
  if (keeper.value_or(owner) != owner) {
    return API_FAIL(true, "%s: graph 0x%zx belongs to %s, which deletes it\n", function, address_of(aux),
                    owner_name(*keeper));
  }
  return false;
}

}  // namespace

namespace kivra::gpe {

int32_t aux_graph_deserialize(GraphOwner owner, velkor_nn_env_t env, const void* serialized, uint64_t length,
                              VelkorNNGraph** aux) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (!has_room(aux)) return kApiFailure;
  *aux = nullptr;
  const EnvHold open = open_env(env);
  if (!open) return kApiFailure;
  return guarded([&] {
    const Bytes bytes = vrek::asBytes(serialized, length);
    const std::optional<std::vector<AuxRecord>> records = parse_aux_blob(bytes);
    return records ? load_records(env, *records, aux) : load_single_graph(env, bytes, owner, aux);
  });
}

int32_t aux_graph_execute(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* aux, const void* input,
                          uint64_t input_size, void* output, uint64_t output_size, const uint64_t* constpool_sizes,
                          uint32_t constpool_count) {
  const Bytes input_bytes = vrek::asBytes(input, input_size);
  const MutableBytes output_bytes = span_of(static_cast<uint8_t*>(output), output_size);
  // Auxiliary graphs are used up by their execution, whether that runs or is refused, a closed environment's refusal
  // too: what is left of them goes with their holder.
  const std::unique_ptr<AuxHolder> holder = AuxHolders::instance().take(aux);
  if (!no_env_or_open(env)) return kApiFailure;
  if (holder == nullptr) {
    // Also where it is given no output to fill, and so stays: what names no graph is refused.
    if (refuses_as_single_graph("gpe_aux_graph_execute", aux, owner) || !live_graph(aux)) return kApiFailure;
    if (!has_array(input, input_size) || !has_array(output, output_size) ||
        !has_array(constpool_sizes, constpool_count)) {
      return kApiFailure;
    }
    return guarded([&] { return run_single_graph(env, aux, owner, input_bytes, output_bytes); });
  }

  if (output == nullptr && output_size != 0) {
    return API_FAIL(kApiFailure,
                    "gpe_aux_graph_execute: GPE path requires non-null output_buffer when output_buffer_size=%" PRIu64
                    " > 0\n",
                    output_size);
  }
  if (constpool_sizes == nullptr) {
    return API_FAIL(kApiFailure, "gpe_aux_graph_execute: constpool_sizes is required for GPE execute (program=0x%zx)\n",
                    address_of(aux));
  }
  if (!has_array(input, input_size)) return kApiFailure;
  return guarded([&] {
    return run_in_turn(env, holder->graphs(), {input_bytes, 0}, output_bytes, {constpool_sizes, constpool_count});
  });
}

int32_t delete_aux_graphs(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* program, VelkorNNGraph* aux) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (const ProgramHold found = GPEProgram::from_handle(program)) {
    if (ProgramRegistry::instance().handle_of(found->id(), owner) != found.get()) {
      return API_FAIL(kApiFailure, "gpe_delete_aux_graphs: program %u belongs to another owner\n", found->id());
    }
    API_VERBOSE("gpe_delete_aux_graphs: runtime GPE, clearing %zu aux handles\n", found->aux_graphs().size());
    return delete_each(found->aux_graphs());
  }
  if (const std::unique_ptr<AuxHolder> holder = AuxHolders::instance().take(aux)) {
    API_VERBOSE("gpe_delete_aux_graphs: LABU mode, deleting virtual GPEProgram and %zu aux handles\n",
                holder->graphs().size());
    return delete_each(holder->graphs());
  }
  API_VERBOSE("gpe_delete_aux_graphs: non-GPE, deleting single aux handle 0x%zx\n", address_of(aux));
  if (refuses_as_single_graph("gpe_delete_aux_graphs", aux, owner)) return kApiFailure;
  return aux != nullptr ? delete_graph(owner, aux) : 0;
}

}  // namespace kivra::gpe

int32_t gpe_aux_graph_deserialize(velkor_nn_env_t env, const void* serialized, uint64_t length, VelkorNNGraph** aux) {
  return aux_graph_deserialize(GraphOwner::Client, env, serialized, length, aux);
}

int32_t gpe_aux_graph_execute(velkor_nn_env_t env, VelkorNNGraph* aux, const void* input, uint64_t input_size,
                              void* output, uint64_t output_size, const uint64_t* constpool_sizes,
                              uint32_t constpool_count) {
  return aux_graph_execute(GraphOwner::Client, env, aux, input, input_size, output, output_size, constpool_sizes,
                           constpool_count);
}

int32_t gpe_delete_aux_graphs(velkor_nn_env_t env, VelkorNNGraph* program, VelkorNNGraph* aux) {
  return delete_aux_graphs(GraphOwner::Client, env, program, aux);
}

// Makes auxiliary graphs from API-record files: one for each node of a program, or one beside a plain graph.

#include <velkor/gpe.h>

#include "platform/api_log.h"
#include "platform/files.h"
#include "runtime_api/api_support.h"
#include "runtime_api/programs/apirec_file.h"
#include "runtime_api/programs/program.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

constexpr FileComplaints kComplaints = {.missing = "gpe_prepare_aux_graphs: file not found",
                                        .unopenable = "gpe_prepare_aux_graphs: cannot open",
                                        .unmeasurable = "gpe_prepare_aux_graphs: failed to read",
                                        .empty = "gpe_prepare_aux_graphs: empty file",
                                        .cut_short = "gpe_prepare_aux_graphs: cannot read"};

int32_t init_aux_graph(velkor_nn_env_t env, vrek::Bytes record, uint64_t vtcm_size, OwnedGraph& graph) {
  // Named so that the text lives until the call returns, since the option below holds only a
  // pointer into it.
  const std::string size = std::to_string(vtcm_size);
  const optionpair options[] = {{"prepare_aux_graph", "1"}, {"vtcm_size", size.c_str()}, {"O", "3"}};
  return init_from_apirec(env, record, options, graph);
}

// Reads the record file, makes the graph from it and prepares it. The graph is left in `aux.graph`
// even if the prepare fails, so it is the caller who drops it along with `aux`. The tensor ids
// must be filled in beforehand to show up in the log, and have no other use here.
int32_t prepare_for_node(velkor_nn_env_t env, uint32_t node_id, const std::string& path, uint64_t vtcm_size,
                         AuxGraph& aux) {
  const auto record = read_apirec_file(path, kComplaints);
  if (!record) return kApiFailure;
  API_VERBOSE("gpe_prepare_aux_graphs: node_id=%u buf_size=%zu tensor_ids=%zu\n", node_id, record->size(),
              aux.tensor_ids.size());

  int32_t status = init_aux_graph(env, *record, vtcm_size, aux.graph);
  API_VERBOSE("gpe_prepare_aux_graphs: node_id=%u velkor_nn_init_apirec ret=%d aux_handle=0x%zx\n", node_id, status,
              address_of(aux.graph.get()));
  if (status != 0) return status;

  status = velkor_nn_prepare(env, aux.graph.get());
  API_VERBOSE("gpe_prepare_aux_graphs: node_id=%u velkor_nn_prepare ret=%d\n", node_id, status);
  if (status != 0)
    API_ERROR("gpe_prepare_aux_graphs: velkor_nn_prepare failed for node_id=%u ret=%d\n", node_id, status);
  return status;
}

// The new list is built aside and stored only once the last node has succeeded. If the third of
// five nodes fails, the two finished graphs go with the local list, the program is left with no
// auxiliary graphs, and the record files of those two nodes have been removed already, so another
// attempt needs them written again.
int32_t prepare_for_program(velkor_nn_env_t env, GPEProgram& program, const std::string& base, uint64_t vtcm_size) {
  // The old graphs are let go before the first new one is made, so the two sets do not exist side
  // by side.
  program.aux_graphs().clear();
  std::vector<AuxGraph> graphs;
  for (const CFG::Node& node : program.nodes_with_graphs()) {
    const std::string path = name_for_subgraph(base, node);
    const std::vector<uint64_t> ids = parse_const_tracking_config(program.preparation().const_tracking_of(node));
    AuxGraph aux{.graph = nullptr, .tensor_ids = {ids.begin(), ids.end()}};
    if (const int32_t status = prepare_for_node(env, node.id(), path, vtcm_size, aux)) return status;
    // The graph passes to the program's ownership before it is stored. A refusal ends the whole
    // call, as the list would otherwise hold a graph that is no longer live.
    if (!adopt(aux.graph, GraphOwner::Program)) {
      return API_FAIL(kApiFailure, "gpe_prepare_aux_graphs: aux graph of node %u was deleted as it was made\n",
                      node.id());
    }
    API_VERBOSE("gpe_prepare_aux_graphs: node_id=%u storing aux_handle=0x%zx idx=%zu\n", node.id(),
                address_of(aux.graph.get()), graphs.size());
    graphs.push_back(std::move(aux));
    // The file has served its purpose once the graph exists, so a failed delete is only logged and
    // the call goes on.
    if (!vrek::osRemove(path))
      API_VERBOSE("gpe_prepare_aux_graphs: could not delete temp aux apirec: %s\n", path.c_str());
  }
  program.aux_graphs() = std::move(graphs);
  return 0;
}

// Takes the path as it is given, without a node's name added, and leaves the file in place.
// `graph` owns the result until both steps have succeeded; only then is it released into `*aux`,
// which stays null on every earlier return.
int32_t prepare_single_graph(velkor_nn_env_t env, const std::string& path, uint64_t vtcm_size, VelkorNNGraph** aux) {
  API_VERBOSE("gpe_prepare_aux_graphs: not a GPE program, falling back to velkor_nn\n");
  const auto record = read_apirec_file(path, kComplaints);
  if (!record) return kApiFailure;
  OwnedGraph graph;
  if (const int32_t status = init_aux_graph(env, *record, vtcm_size, graph)) return status;
  if (const int32_t status = velkor_nn_prepare(env, graph.get())) return status;
  *aux = graph.release();
  return 0;
}

}  // namespace

// The handle picks the route. A program gets one graph for each node with a graph, kept inside the
// program, and `*aux` stays null. A null handle or a live plain graph gets a single graph through
// `*aux`.
int32_t gpe_prepare_aux_graphs(velkor_nn_env_t env, VelkorNNGraph* handle, const char* apirec_base_path,
                               uint64_t vtcm_size, VelkorNNGraph** aux) {
  if (!no_env_or_open(env)) return kApiFailure;
  // Must come before the write to `*aux` just below.
  if (!has_room(aux)) return kApiFailure;
  *aux = nullptr;
  const EnvHold open = open_env(env);
  if (!open) return kApiFailure;
  API_VERBOSE("gpe_prepare_aux_graphs: graph_handle=0x%zx aux_apirec_base_path=%s vtcm_size=%" PRIu64 "\n",
              address_of(handle), apirec_base_path, vtcm_size);
  return guarded([&] {
    const ProgramHold program = GPEProgram::from_handle(handle);
    // A handle that is neither null nor a program has to be a live graph; without this test a
    // stale one would pass for a plain graph and take the single-graph route.
    if (program == nullptr && handle != nullptr && !live_graph(handle)) return kApiFailure;
    if (program == nullptr) return prepare_single_graph(env, apirec_base_path, vtcm_size, aux);
    return prepare_for_program(env, *program, apirec_base_path, vtcm_size);
  });
}

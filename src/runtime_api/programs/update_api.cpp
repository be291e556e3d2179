// Builds a program anew, with some of its constants replaced, from the API-record files that its tee mode left.

#include <velkor/gpe.h>

#include <algorithm>

#include "formats/graph_blob/graph_blob.h"
#include "platform/api_log.h"
#include "runtime_api/api_support.h"
#include "runtime_api/programs/apirec_file.h"
#include "runtime_api/programs/program_registry.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

constexpr FileComplaints kComplaints = {.missing = "Apirec file not found:",
                                        .unopenable = "Failed to open apirec file:",
                                        .unmeasurable = "Failed to get size of apirec file:",
                                        .empty = nullptr,
                                        .cut_short = "Failed to read apirec file:",
                                        .counts_missing_bytes = true};

// What one call asks for, shared by all the subgraphs. The tensors are a view of the caller's
// array. Without applies_tensors the records are used as read, and the new graphs are pointed at
// the old ones instead.
struct Update {
  velkor_nn_env_t env;
  std::span<const velkor_nn_tensor_update_t> tensors;
  bool applies_tensors;
  bool freezes_quantization;
};

// Patches the record in place with the updates whose tensor ids this node tracks. For updates to 3
// and 7 where the node tracks 7 and 9, only 7 is applied. With no match the record stays as it is
// and the answer is 0, which counts as success, since an update may belong to another subgraph.
int32_t patch_record(const Update& update, const std::string& tracking, std::vector<uint8_t>& record) {
  const std::vector<uint64_t> tracked = parse_const_tracking_config(tracking);
  std::vector<velkor_nn_tensor_update_t> own;
  for (const velkor_nn_tensor_update_t& tensor : update.tensors) {
    if (std::ranges::find(tracked, tensor.tensor_id) != tracked.end()) own.push_back(tensor);
  }
  return own.empty() ? 0 : velkor_nn_get_patched_apirec(record.data(), record.size(), own.data(), own.size());
}

bool load_replacement_plan(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t container, int index) {
  uint64_t size = 0;
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size.
  velkor_nn_bin_container_get(container, nullptr, 0, &size, 0);
  std::vector<uint8_t> serialized(size);
  velkor_nn_bin_container_get(container, serialized.data(), serialized.size(), &size, 0);

  // The plan is the first pickle found, so an empty list is refused before front() is reached.
  const auto pickles = vrek::daxel::blob::findPickles(serialized);
  if (!pickles || pickles->empty()) {
    API_ERROR("get_pickle_offset_and_size failed for subgraph %d, error: %d\n", index,
              static_cast<int>(vrek::daxel::blob::ContentRecord::NoGraph));
    return API_FAIL(false, "Error getting blob location for subgraph %d\n", index);
  }
  if (velkor_nn_load_replacement_plan(env, graph, pickles->front().data(), pickles->front().size()) == 0) return true;
  return API_FAIL(false, "Unable to load replacement plan for subgraph %d\n", index);
}

// Null on failure.
OwnedGraph rebuild_subgraph(const Update& update, const GPEProgram& source, uint32_t index) {
  const Preparation& preparation = source.preparation();
  const CFG::Node& node = source.chain()[index];
  const std::string tracking = preparation.const_tracking_of(node);
  auto record = read_apirec_file(name_for_subgraph(preparation.apirec_template, node), kComplaints);
  // The patch has to come before init_from_apirec, because the graph is built from the record's
  // bytes.
  if (!record || (update.applies_tensors && patch_record(update, tracking, *record) != 0)) return nullptr;

  // The first entry points into the tracking string, which therefore has to stay alive and
  // unchanged through the init call.
  const optionpair options[] = {{"const_tracking_config", tracking.c_str()},
                                {"const_tracking_enable", tracking.empty() ? "0" : "1"},
                                {"disable_const_reduce", "1"},
                                {"quant_is_updateable", update.freezes_quantization ? "0" : "1"}};
  OwnedGraph graph;
  if (init_from_apirec(update.env, *record, options, graph) != 0) {
    return API_FAIL(nullptr, "Failed to init apirec for subgraph %d\n", index);
  }
  // Hands over the old graph's address as decimal text. This is skipped when tensors were applied,
  // or when the source node has no graph.
  if (!update.applies_tensors && node.has_graph()) {
    velkor_nn_set_option(update.env, graph.get(), "base_graph_handle_for_default_patch_prepare",
                         std::to_string(address_of(node.graph())).c_str());
  }
  // Containers are matched by place in the chain, not by node id. With two containers and three
  // nodes, the node at index 2 gets no plan; nor does a node with empty tracking.
  const bool has_plan = !tracking.empty() && index < preparation.bin_containers.size();
  if (has_plan && !load_replacement_plan(update.env, graph.get(), preparation.bin_containers[index], index)) {
    return nullptr;
  }
  return graph;
}

// Builds every graph before the registry is touched, so a subgraph that fails leaves no half-made
// program behind.
GPEProgram* rebuild_program(const Update& update, const GPEProgram& source) {
  std::vector<OwnedGraph> graphs;
  std::map<uint32_t, std::string> const_tracking;
  for (const CFG::Node& node : source.chain()) {
    // The count before the new graph is added is this node's place in the chain, so the graphs
    // keep the chain's order, as copy_chain receives them.
    const uint32_t index = graphs.size();
    if (!graphs.emplace_back(rebuild_subgraph(update, source, index))) return nullptr;
    // Tracking is carried over only for nodes that have a container, and is keyed by node id,
    // unlike the containers.
    if (index < source.preparation().bin_containers.size()) {
      const_tracking[node.id()] = source.preparation().const_tracking_of(node);
    }
  }
  return &ProgramRegistry::instance().add(GraphOwner::Client, [&](GPEProgram& program) {
    program.copy_chain(source, std::move(graphs));
    program.preparation().const_tracking = std::move(const_tracking);
  });
}

}  // namespace

// Answers kNotAProgram for a handle that is no program, and kApiFailure for the other refusals
// made here. The output is written only on success. The source stays held until the call returns,
// as the rebuild reads its chain, graphs and preparation throughout.
int32_t gpe_load_apirec_and_update(VelkorNNGraph** updated, VelkorNNGraph* handle,
                                   const velkor_nn_tensor_update_t* updates, uint32_t update_count, velkor_nn_env_t env,
                                   uint8_t apply_updates, uint8_t freeze_quantization) {
  if (!no_env_or_open(env) || !has_room(updated)) return kApiFailure;
  const ProgramHold source = GPEProgram::from_handle(handle);
  if (source == nullptr) return kNotAProgram;
  if (!source->has_root()) return API_FAIL(kApiFailure, "No CFG root found\n");
  // The template gives each subgraph's record file its name, so without it there is nothing to
  // rebuild from.
  if (source->preparation().apirec_template.empty()) {
    return API_FAIL(kApiFailure, "No apirec filename template stored in program\n");
  }
  return guarded([&] {
    const Update update{env, span_of(updates, update_count), apply_updates != 0, freeze_quantization != 0};
    GPEProgram* const program = rebuild_program(update, *source);
    if (program == nullptr) return kApiFailure;
    *updated = program;
    return 0;
  });
}

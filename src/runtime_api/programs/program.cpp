#include "runtime_api/programs/program.h"

#include "platform/api_log.h"

namespace kivra::gpe {
namespace {

using CFG::Node;
using NodesById = std::map<uint32_t, Node>;

// Of two records with one id, the later counts.
std::optional<NodesById> link_nodes(const ProgramBlob& blob) {
  std::map<uint32_t, NodeRecord> records;
  for (const NodeRecord& record : blob.nodes) records[record.id] = record;

  NodesById nodes;
  for (auto& [id, record] : records) {
    if (!records.contains(record.next_id)) record.next_id = kNoNextNode;
    if (!nodes.emplace(id, record).first->second.gatherTensordefs(blob.tensors)) return std::nullopt;
  }
  return nodes;
}

// Without a node of the entry id, the chain starts at the lowest id.
std::optional<std::vector<Node>> follow_chain(NodesById nodes, uint32_t entry_id) {
  std::vector<Node> chain;
  if (nodes.empty()) return chain;
  uint32_t id = nodes.contains(entry_id) ? entry_id : nodes.begin()->first;
  do {
    auto taken = nodes.extract(id);
    if (taken.empty()) return API_FAIL(std::nullopt, "GPE deserialize: the chain returns to node %u\n", id);
    id = chain.emplace_back(std::move(taken.mapped())).record().next_id;
  } while (id != kNoNextNode);
  return chain;
}

}  // namespace

std::string Preparation::const_tracking_of(const Node& node) const {
  return const_tracking.contains(node.id()) ? const_tracking.at(node.id()) : "";
}

GPEProgram::GPEProgram(uint32_t id) : VelkorNNGraph{kProgramMarker}, id_(id) {
  API_VERBOSE("Creating GPEProgram with ID %u\n", id_);
}

// A program owns its subgraphs, so that whatever takes it out of the registry deletes them too.
GPEProgram::~GPEProgram() {
  delete_subgraphs(0);
  API_VERBOSE("Destroying GPEProgram with ID %u\n", id_);
}

bool GPEProgram::read(vrek::Bytes bytes) {
  chain_.clear();
  aux_graphs_.clear();
  preparation_.op_graph = {};
  preparation_.const_tracking.clear();
  preparation_.bin_containers.clear();

  const std::optional<ProgramBlob> blob = GpeDeserializer::deserialize(bytes);
  std::optional<NodesById> nodes = blob ? link_nodes(*blob) : std::nullopt;
  std::optional<std::vector<Node>> chain = nodes ? follow_chain(std::move(*nodes), blob->entry_node_id) : std::nullopt;
  if (!chain) return false;
  chain_ = std::move(*chain);
  flag_ = blob->flag.value_or(flag_);
  buffer_size_ = static_cast<uint32_t>(blob->buffer_size);
  return true;
}

void GPEProgram::copy_chain(const GPEProgram& source, std::vector<OwnedGraph> graphs) {
  chain_ = source.chain_;
  flag_ = source.flag_;
  buffer_size_ = source.buffer_size_;
  for (size_t i = 0; i < chain_.size(); ++i) chain_[i].attach_graph(graphs[i].release());
}

int32_t GPEProgram::delete_subgraphs(velkor_nn_env_t /*env*/) {
  int32_t last_failure = 0;
  // The root goes last, since the others use its VTCM.
  for (const Node& node : nodes_with_graphs() | std::views::reverse) {
    const uint32_t graph_id = id_of(node.graph());
    if (const int32_t status = delete_graph(GraphOwner::Program, node.graph())) {
      last_failure = API_FAIL(status, "Error deleting graph %d\n", graph_id);
    }
  }
  chain_.clear();
  return last_failure;
}

GraphStatus GPEProgram::set_buffer_ptr(void* buffer) {
  if (!has_root()) return GraphStatus::Failed;
  if (buffer == nullptr && buffer_size_ != 0) {
    return API_FAIL(GraphStatus::Failed, "set_buffer_ptr: null ptr with buffer_size=%u\n", buffer_size_);
  }
  bool all_fit = true;
  for (const Node& node : chain_) all_fit &= node.fits_buffer(buffer_size_);
  if (!all_fit) return GraphStatus::Failed;

  for (Node& node : chain_) node.move_to_buffer(buffer);
  return GraphStatus::Ok;
}

int32_t GPEProgram::execute_cfg(velkor_nn_env_t env, std::span<const velkor_nn_tensordef> inputs,
                                std::span<velkor_nn_tensordef> outputs) {
  constexpr int32_t kFailed = to_result(GraphStatus::Failed);
  if (!has_root()) return API_FAIL(kFailed, "No CFG found for program %u\n", id_);
  for (Node& node : chain_) {
    if (!node.gatherUserTensordefs(inputs, outputs)) return kFailed;
  }

  // A graph runs what is queued on it after its own ops, last queued first. The subgraphs are readied here and queued
  // by the root's execution in its own turn of the root, so that no other execution of the root runs them.
  Node& root = chain_.front();
  std::vector<SubGraphInfo> queued;
  for (Node& node : chain().subspan(1) | std::views::reverse) {
    if (const int32_t status = node.ready_under(env, root, queued.emplace_back())) {
      return API_FAIL(status, "Error enqueuing subgraph, error code: %d\n", status);
    }
  }
  if (const int32_t status = root.execute(env, queued)) return API_FAIL(status, "Failed to execute batch root graph\n");

  for (const Node& node : chain_) node.scatterUserTensordefs(outputs);
  return 0;
}

void GPEProgram::cache_option(const std::string& name, const std::string& value) {
  option_cache_[name] = value;
  API_VERBOSE("Cached option '%s' = '%s' for program %u\n", name.c_str(), value.c_str(), id_);
}

std::string GPEProgram::cached_option(const std::string& name) const {
  return option_cache_.contains(name) ? option_cache_.at(name) : "";
}

std::string name_for_subgraph(const std::string& base, const Node& node) {
  return base + "_subgraph_" + std::to_string(node.id());
}

}  // namespace kivra::gpe

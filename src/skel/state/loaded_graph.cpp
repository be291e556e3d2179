#include "skel/state/loaded_graph.h"

#include <velkor/gpe.h>

#include <string>

namespace vrek::daxel::skel {

void LoadedGraph::abortRunning() {
  const std::lock_guard lock(abortMutex_);
  if (running_) *running_ = true;
  if (VelkorNNGraph* const program = program_.handle()) gpe_trigger_graph_abort(runtimeHandle_, program);
}

void LoadedGraph::abort(AbortFlag& execution) {
  const std::lock_guard lock(abortMutex_);
  execution = true;
  if (running_ == &execution) gpe_trigger_graph_abort(runtimeHandle_, program_.handle());
}

void LoadedGraph::setRunning(AbortFlag* execution) {
  const std::lock_guard lock(abortMutex_);
  running_ = execution;
}

void LoadedGraph::setHandles(VelkorNNGraph* program, velkor_nn_env_t env) {
  const std::lock_guard lock(abortMutex_);
  program_ = {program, kivra::GraphOwner::Transport};
  runtimeHandle_ = env;
}

bool LoadedGraph::setGraphOption(const char* name, uint32_t value) {
  const std::string text = std::to_string(value);
  return gpe_set_option(runtimeHandle_, programHandle(), name, text.c_str()) == 0 ||
         API_FAIL(false, "Graph failed to set %s to %s\n", name, text.c_str());
}

bool LoadedGraphTable::erase(const GraphPtr& graph) {
  const auto graphs = graphs_.lock();
  const auto entry = graphs->find(graph->key);
  if (entry == graphs->end() || entry->second != graph) return false;
  graphs->erase(entry);
  return true;
}

GraphPtr LoadedGraphTable::find(const GraphVariantKey& key) const {
  const auto graphs = graphs_.lock();
  const auto entry = graphs->find(key);
  return entry != graphs->end() ? entry->second : nullptr;
}

GraphPtr LoadedGraphTable::findForExecute(const GraphVariantKey& key) const {
  if (key.mc != 0) return find(key);
  const auto graphs = graphs_.lock();
  const auto entry = graphs->lower_bound(key);
  const bool found = entry != graphs->end() && entry->first.ctx == key.ctx && entry->first.graph == key.graph;
  return found ? entry->second : nullptr;
}

GraphPtr LoadedGraphTable::findByRegistryId(uint64_t registryId) const {
  const auto graphs = graphs_.lock();
  for (const auto& [key, graph] : *graphs) {
    if (graph->backendGraph->handle == registryId) return graph;
  }
  return nullptr;
}

std::vector<GraphPtr> LoadedGraphTable::variantsOf(uint64_t contextId, uint64_t graphId) const {
  const auto graphs = graphs_.lock();
  const auto end = graphs->upper_bound({contextId, graphId, UINT64_MAX});
  std::vector<GraphPtr> variants;
  for (auto entry = graphs->lower_bound({contextId, graphId}); entry != end; ++entry) variants.push_back(entry->second);
  return variants;
}

bool LoadedGraphTable::hasGraphsOf(uint64_t contextId) const {
  const auto graphs = graphs_.lock();
  const auto entry = graphs->lower_bound({contextId});
  return entry != graphs->end() && entry->first.ctx == contextId;
}

LoadedGraphTable& getLoadedGraphTable() {
  static LoadedGraphTable table;
  return table;
}

Status graphNotFound(uint64_t graphId) {
  return API_FAIL(VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST, "Unable to find graph %" PRIu64 " for execution\n", graphId);
}

}  // namespace vrek::daxel::skel

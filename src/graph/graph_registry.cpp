#include "graph/graph_registry.h"

#include <algorithm>
#include <exception>

#include "graph/graph.h"
#include "graph/load/barrel_element.h"
#include "graph/load/graph_loader.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph_registry";
constexpr size_t kMagicAndLengthBytes = 8;

}  // namespace

GraphRegistry::GraphRegistry() = default;

// Never destroyed: the backend's own static destructors still delete graphs, in an order that nothing fixes.
GraphRegistry& GraphRegistry::instance() {
  static GraphRegistry& registry = *new GraphRegistry;
  return registry;
}

uint32_t GraphRegistry::reserve_ids(uint32_t count) {
  const std::lock_guard lock(graphs_mutex_);
  uint32_t first = next_id_;
  for (uint32_t id = first; id - first < std::max(count, 1u); ++id) {
    if (id == kAnyId || graphs_.contains(id)) first = id + 1;
  }
  next_id_ = first + 1;
  for (uint32_t i = 0; i < count; ++i) graphs_.emplace(first + i, nullptr);
  set_default_init_state(first);
  return first;
}

Graph& GraphRegistry::create_graph(const VelkorNNEnv& env, uint32_t id, std::span<const optionpair> options) {
  return store(std::make_unique<Graph>(env, id == kAnyId ? reserve_ids(1) : id, options));
}

GraphRegistry::LoadResult GraphRegistry::deserialize_graph(VelkorNNEnv& env, uint32_t id, LoadRequest request) try {
  if (request.serialized.size() <= kMagicAndLengthBytes) {
    KIVRA_ERROR(kSource, 439, "Invalid input buffer.\n");
    return {.status = GraphStatus::BadSerializedData};
  }
  McMetadata metadata;
  if (const GraphStatus status = load_multicore_pickle(env, request, metadata); failed(status)) {
    KIVRA_ERROR(kSource, 447, "Error while deserializing multicore barrel/pickle.\n");
    return {.status = status};
  }

  auto graph = std::make_unique<Graph>(env, id == kAnyId ? reserve_ids(1) : id, request.options);
  const char* error = load_graph(*graph, env, request, metadata);
  const GraphStatus status = graph->get_status();
  if (error != nullptr) {
    KIVRA_ERROR(kSource, 466, "Deserialize error: %s\n", error);
    return {.status = status == GraphStatus::OutOfMemory ? status : GraphStatus::BadSerializedData};
  }
  if (failed(status)) return {.status = status};
  return {.graph = &store(std::move(graph))};
} catch (const std::exception& failure) {
  KIVRA_ERROR(kSource, 480, "%s\n", failure.what());
  return {.status = GraphStatus::BadSerializedData};
}

Graph& GraphRegistry::store(std::unique_ptr<Graph> graph) {
  const std::lock_guard lock(graphs_mutex_);
  std::unique_ptr<Graph>& entry = graphs_[graph->id()];
  entry = std::move(graph);
  return *entry;
}

Graph* GraphRegistry::get_graph(uint32_t id) {
  const std::lock_guard lock(graphs_mutex_);
  const auto found = graphs_.find(id);
  if (found != graphs_.end()) return found->second.get();
  KIVRA_DEBUG(kSource, 527, "graph %u not found\n", id);
  return nullptr;
}

Graph* GraphRegistry::find_handle(const VelkorNNGraph* handle) {
  if (handle == nullptr) return nullptr;
  const std::lock_guard lock(graphs_mutex_);
  for (const auto& [id, graph] : graphs_) {
    if (graph && static_cast<const VelkorNNGraph*>(graph.get()) == handle) return graph.get();
  }
  return nullptr;
}

Graph* GraphRegistry::find_parent_graph(const Graph* child) {
  const std::lock_guard lock(graphs_mutex_);
  for (const auto& [id, graph] : graphs_) {
    if (graph && graph->is_parent() && graph->get_child() == child) return graph.get();
  }
  return nullptr;
}

bool GraphRegistry::delete_graph(uint32_t id) {
  const std::scoped_lock lock(graphs_mutex_, abort_mutex_);
  init_aborted_.erase(id);
  return graphs_.erase(id) != 0;
}

void GraphRegistry::delete_all_graphs() {
  const std::scoped_lock lock(graphs_mutex_, abort_mutex_);
  init_aborted_.clear();
  graphs_.clear();
}

void GraphRegistry::trigger_init_abort(uint32_t id) {
  KIVRA_INFO(kSource, 568, "[InitAbort] Init Abort triggered for %u\n", id);
  const std::lock_guard lock(abort_mutex_);
  init_aborted_.insert(id);
}

void GraphRegistry::set_default_init_state(uint32_t id) {
  KIVRA_INFO(kSource, 575, "[DefaultInitStatus] Graph %u set to default init state\n", id);
  const std::lock_guard lock(abort_mutex_);
  init_aborted_.erase(id);
}

bool GraphRegistry::is_init_aborted(uint32_t id) {
  const std::lock_guard lock(abort_mutex_);
  return init_aborted_.contains(id);
}

}  // namespace kivra

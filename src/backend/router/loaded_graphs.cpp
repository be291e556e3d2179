// The router's side of a loaded graph's life: loading it from its context's binary, adjusting it and freeing it.
#include <velkor/gpe.h>

#include "backend/router/graph_env_registry.h"
#include "backend/router/graph_options.h"
#include "backend/router/profiling.h"
#include "backend/router/router.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "runtime_api/owned_graphs.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

// The settings that a prepared graph still heeds.
constexpr uint32_t kLoadSettings[] = {Settings::kPriority.id,      Settings::kKebo.id,
                                      Settings::kKeboWeights.id,   Settings::kSlcAllocate.id,
                                      Settings::kCachedWeights.id, Settings::kSorvikThreads.id};

constexpr uint64_t kMegabyte = uint64_t{1} << 20;

constexpr uint32_t kNoPerfItem = 0;
constexpr uint32_t kCompressionPerfItem = 1027;

void collectInitOptions(const GraphSite& site) {
  if (site.graph.settings.get(Settings::kApiRecorder)) return;
  for (const uint32_t id : kLoadSettings) applyAllGraphSettings(site, id);
  // The binary's window of VTCM, where the transport places the graph too. A size or offset of 0 is what the runtime
  // takes when it is given none (no setting names the options' coarser units), so a load passes only the others.
  std::vector<GraphOption>& options = site.graph.initOptions;
  for (const auto& [key, name] :
       {std::pair{Settings::kVtcmTotalSize, "vtcm_total_size"}, std::pair{Settings::kVtcmOffset, "vtcm_offset"}}) {
    if (const uint32_t value = site.graph.settings.get(key)) addGraphOption(options, name, std::to_string(value));
  }
  // A client's buffers are ordinary cached memory.
  addGraphOption(options, "io_dma_bypass", "0");
}

Status deserialize(const GraphLoadRecord& record, const LoadArguments& arguments, velkor_nn_env_t env) {
  DaxelGraph& graph = *record.graph;
  for (const auto& [name, value] : arguments.options) {
    API_VERBOSE("Deserialization: Graph %u with init graph option: %s = %s\n", graph.handle, name.c_str(),
                value.c_str());
  }
  const std::vector<optionpair> pairs = makeInitOptionPairs(arguments.options);
  VelkorNNGraph* core = nullptr;
  if (record.serialized.size() > UINT32_MAX ||
      kivra::deserialize_graph(kivra::GraphOwner::Backend, env, &core, 0, record.serialized.data(),
                               static_cast<uint32_t>(record.serialized.size()), pairs.data(),
                               static_cast<uint32_t>(pairs.size()), arguments.buffers.data(),
                               static_cast<int32_t>(arguments.buffers.size())) != 0) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Failed to create graph %u from binary.\n", graph.handle);
  }
  graph.coreGraph = Router::getCoreGraphId(core, env);
  if (graph.graphId == 0) graph.graphId = graph.coreGraph;
  return VREK_SUCCESS;
}

// `memoryLimit` is in megabytes; it holds for this load only.
Status loadRecord(const GraphSite& site, const GraphLoadRecord& record, uint64_t memoryLimit, ProfileWriter* profile) {
  DaxelGraph& graph = site.graph;
  collectInitOptions(site);
  LoadArguments arguments = {.options = graph.initOptions};
  addGraphOption(arguments.options, "memory_alloc_limit", std::to_string(memoryLimit));
  if (const Status status = site.router.sharedBuffers().attachBuffers(*site.context, record, arguments)) return status;

  const uint64_t start = getTimeUs();
  if (const Status status = deserialize(record, arguments, site.remoteHandle)) return status;
  if (const Status status = recordLoadTime(start, getTimeUs(), profile)) return status;

  if (graph.settings.get(Settings::kKebo) || graph.settings.get(Settings::kKeboWeights)) {
    const auto [activations, weights] = Router::getKeboCompressionStatus(Router::core(graph), site.remoteHandle);
    API_VERBOSE("Compression status for KEBO activations: %d, KEBO Weights: %d, for graph %u\n", activations, weights,
                graph.handle);
  }
  graph.settings.set(Settings::kLoaded, true);
  return VREK_SUCCESS;
}

}  // namespace

// The graphs of a context share one bound on the pools that they allocate for themselves: the megabytes of their
// setting kMemoryAllocLimit, or where that is 0 or not set the runtime's default for the option memory_alloc_limit.
// Each graph loads with what the graphs before it have left, in whole megabytes.
Status Router::loadGraph(DaxelContext& context, DaxelDevice& device, GraphEnvRegistry& environments,
                         ProfileWriter* profile) {
  static const auto runtimeDefault = static_cast<uint32_t>(kivra::GraphOptions().memory_alloc_limit);
  uint64_t taken = 0;
  for (const GraphLoadRecord& record : context.graphRecords.copy()) {
    if (context.createState == CreateState::AbortMarked) return VREK_CONTEXT_ERROR_ABORTED;
    DaxelGraph& graph = *record.graph;
    const uint32_t megabytes = graph.settings.getOr(Settings::kMemoryAllocLimit, 0);
    const uint64_t bound = uint64_t{megabytes ? megabytes : runtimeDefault} * kMegabyte;
    const uint64_t left = bound > taken ? (bound - taken) / kMegabyte : 0;
    if (left == 0) {
      return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY,
                      "The graphs before graph %u take the %" PRIu64
                      " MB that the pools of context %u may have (memory_alloc_limit)\n",
                      graph.handle, bound / kMegabyte, context.handle);
    }
    const GraphSite site = {*this, graph, &context, &device, environments.getRemoteHandle(graph.getGraphEnvId())};
    if (const Status status = loadRecord(site, record, left, profile)) {
      return API_FAIL(status, "Failed to create graph %u from buffer with err %d\n", graph.handle,
                      static_cast<int>(status));
    }
    // The runtime's graph is held while it is asked, so that a delete elsewhere waits for the answer.
    const kivra::GraphHold core = kivra::GraphRegistry::instance().hold_handle(Router::core(graph));
    if (!core) {
      return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Graph %u was deleted while it was loaded\n",
                      graph.handle);
    }
    taken += core->pool_demand();
    context.deviceKeys.exchange({graph.deviceKey});
  }
  return VREK_SUCCESS;
}

VelkorNNGraph* Router::core(const DaxelGraph& graph) {
  return graph.coreGraph != 0 ? kivra::GraphRegistry::instance().handle_of(graph.coreGraph, kivra::GraphOwner::Backend)
                              : nullptr;
}

uint32_t Router::getCoreGraphId(VelkorNNGraph* core, velkor_nn_env_t env) {
  uint32_t id = 0;
  return velkor_nn_get_id_from_graph(env, &id, core) == 0 ? id : 0;
}

KeboCompressionStatus Router::getKeboCompressionStatus(VelkorNNGraph* core, velkor_nn_env_t env) {
  constexpr KeboCompressionStatus kUnknown;
  if (gpe_set_perf_item(env, core, kCompressionPerfItem) != 0) {
    return API_FAIL(kUnknown, "Failed to set perf info for compression enable\n");
  }
  uint64_t words = 0;
  if (gpe_get_perf_item(env, core, &words) != 0) return API_FAIL(kUnknown, "Failed to get compression enable status\n");
  if (gpe_set_perf_item(env, core, kNoPerfItem) != 0) {
    return API_FAIL(kUnknown, "Failed to reset perf info for compression enable\n");
  }
  return {.activations = static_cast<uint32_t>(words) != 0, .weights = words >> 32 != 0};
}

int32_t Router::setGraphOption(VelkorNNGraph* core, const char* name, const char* value, velkor_nn_env_t env) {
  return velkor_nn_set_option(env, core, name, value);
}

Status Router::setVtcmRequestTimeout(const DaxelGraph& graph, int32_t timeout, velkor_nn_env_t env) {
  const int64_t result = setGraphOption(core(graph), "vtcm_request_timeout", std::to_string(timeout).c_str(), env);
  if (result != 0) {
    API_ERROR("Graph %s failed to set graph option - vtcm_request_timeout to %d\n", graph.name().c_str(), timeout);
  }
  return static_cast<Status>(result);
}

Status Router::checkGraphsFinalizedForBinary(std::span<DaxelGraph* const> graphs, DaxelContext& context,
                                             DaxelDevice& device, velkor_nn_env_t env) {
  constexpr Status kUnfit = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  Status firstFailure = VREK_SUCCESS;
  for (DaxelGraph* graph : graphs) {
    if (!graph) return API_FAIL(kUnfit, "Graph does not exist. Cannot create binary\n");
    if (!graph->isFinalized()) {
      return API_FAIL(kUnfit, "Graph %s was not finalized. Cannot create binary\n", graph->name().c_str());
    }
    if (graph->settings.get(Settings::kApiRecorder)) continue;
    keepFirst(firstFailure, applyAllGraphSettings({*this, *graph, &context, &device, env}, Settings::kPriority.id));
  }
  return firstFailure;
}

Status Router::triggerGraphAbort(const DaxelGraph& graph, velkor_nn_env_t env) {
  velkor_nn_trigger_graph_abort(env, core(graph));
  return VREK_SUCCESS;
}

Status Router::graphFree(DaxelGraph& graph, velkor_nn_env_t /*env*/) {
  // Through the backend's own door, which frees a backend's graph alone, never the client's that took the address of
  // one that went.
  VelkorNNGraph* const found = core(graph);
  graph.coreGraph = 0;
  if (!found) {
    API_WARNING("morletGraphHandle is already destroyed!\n");
    return VREK_SUCCESS;
  }
  if (kivra::delete_graph(kivra::GraphOwner::Backend, found) == 0) return VREK_SUCCESS;
  return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Failed to destroy morletGraphHandle %p\n",
                  static_cast<void*>(found));
}

}  // namespace vrek::daxel

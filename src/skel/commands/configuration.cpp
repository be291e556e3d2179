// The commands that change how loaded graphs run. A new priority moves a graph to the environment of that priority.
// The first failure ends a command; what it has set until then stays.
#include <algorithm>
#include <set>

#include "backend/router/graph_options.h"
#include "formats/wire/graph_record.h"
#include "formats/wire/host_records.h"
#include "skel/commands/handlers.h"
#include "skel/state/loaded_graph.h"
#include "soc/platform_settings.h"

namespace vrek::daxel::skel {
namespace {

// The functions on a graph expect its lock to be held.

// The new environment is joined before the old one is left, so that a failure leaves the graph where it was.
Status switchEnvironment(GraphEnvRegistry& environments, LoadedGraph& graph, uint32_t priority) {
  const auto [status, envId] = environments.addToGraphEnv({.priority = priority});
  if (status) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to switch graph environment with error %d\n", lowWord(status));
  }
  const uint32_t previous = graph.backendGraph->getGraphEnvId();
  graph.backendGraph->settings.set(GraphDaxelSettings::kGraphEnvId, envId);
  graph.setHandles(graph.programHandle(), environments.getRemoteHandle(envId));
  environments.closeGraphEnv(previous);
  return VREK_SUCCESS;
}

bool setPriorityOption(LoadedGraph& graph, uint32_t priority) {
  return graph.setGraphOption("execution_priority", toRuntimePriority(priority)) ||
         API_FAIL(false, "Aborting, setting execution priority to %u failed\n", priority);
}

// `informed` are the environments that have been told during this command.
Status restoreMultiCoreInfo(const LoadedGraph& graph, std::set<velkor_nn_env_t>& informed) {
  const uint32_t coreCount = graph.backendGraph->settings.get(GraphDaxelSettings::kNumCores);
  if (coreCount <= 1 || !informed.insert(graph.runtimeHandle()).second) return VREK_SUCCESS;
  const auto variant = static_cast<uint32_t>(graph.key.mc);
  if (velkor_nn_set_mc_info(graph.runtimeHandle(), 1, graph.coreId, coreCount, variant) == 0) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to re-establish mc_info after env switch for graph %" PRIu64 "\n",
                  graph.key.graph);
}

bool setSlcOptions(LoadedGraph& graph, uint32_t mode) {
  const auto refuse = [&] { return API_FAIL(false, "Aborting, setting SLC Allocator to %u failed\n", mode); };
  if (!graph.setGraphOption("slc_disable_spillfill_caching", 1)) return refuse();
  if (!graph.setGraphOption("slc_disable_spillfill_caching", 0)) {
    return API_FAIL(false, "Aborting, setting SLC Allocator force disable off failed\n");
  }
  return graph.setGraphOption("slc_allocate", mode) || refuse();
}

bool setOptions(LoadedGraph& graph, const GraphRecord& config) {
  constexpr uint32_t kSlcModeToApply = 2;
  if (!setPriorityOption(graph, config.executionPriority)) return false;
  if (!graph.setGraphOption("enable_grenso", config.enablePravu)) {
    return API_FAIL(false, "Aborting, setting PRAVU to %d failed\n", config.enablePravu);
  }
  // As a load does, the count is clipped to the threads there are, never cut to its low word.
  const auto threads =
      static_cast<uint32_t>(std::min<uint64_t>(config.sorvikThreads, getNumSorvikThreads(VREK_DAXEL_CORE_TYPE_NSP)));
  if (!graph.setGraphOption("sorvik_threads", threads)) {
    return API_FAIL(false, "Aborting, setting number of sorvik threads to %" PRIu64 " failed\n", config.sorvikThreads);
  }
  if (config.slcMode == kSlcModeToApply && !setSlcOptions(graph, config.slcMode)) return false;
  if (config.fp16ClampOverflow && !graph.setGraphOption("fp16_clamp_overflow", 1)) {
    return API_FAIL(false, "Aborting, setting fp16_clamp_overflow failed\n");
  }
  return true;
}

// Applies `change` to each variant that has not been freed meanwhile, between its executions.
Status changeVariants(const std::vector<GraphPtr>& variants, auto&& change) {
  for (const GraphPtr& graph : variants) {
    const std::lock_guard lock(graph->mutex);
    if (!graph->programHandle()) continue;
    if (const Status status = change(*graph)) return status;
  }
  return VREK_SUCCESS;
}

}  // namespace

// A graph that is not loaded fails the command, but does not keep the others from being changed.
Status contextSetConfig(Command& command) {
  constexpr Status kFailure = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  GraphEnvSwitchRecord request;
  if (!command.read(request)) return API_FAIL(kFailure, "Unable to read out context config.\n");

  std::set<velkor_nn_env_t> informed;
  const auto changePriority = [&](LoadedGraph& graph) {
    if (!setPriorityOption(graph, request.priority)) return kFailure;
    if (const Status status = switchEnvironment(command.bundle.graphEnvs, graph, request.priority)) return status;
    return restoreMultiCoreInfo(graph, informed);
  };
  Status result = VREK_SUCCESS;
  for (const uint64_t graphId : request.graphIds) {
    const std::vector<GraphPtr> variants = getLoadedGraphTable().variantsOf(request.contextId, graphId);
    if (variants.empty()) result = API_FAIL(kFailure, "Unable to find graph %" PRIu64 "\n", graphId);
    if (const Status status = changeVariants(variants, changePriority)) return status;
  }
  return result;
}

Status graphSetConfig(Command& command) {
  constexpr Status kFailure = VREK_GRAPH_ERROR_INVALID_ARGUMENT;
  GraphRecord config;
  if (!readGraphConfigRecord(command.request, config))
    return API_FAIL(kFailure, "Unable to read out context config.\n");

  const std::vector<GraphPtr> variants = getLoadedGraphTable().variantsOf(config.contextId, config.graphId);
  if (variants.empty())
    return API_FAIL(kFailure, "Unable to find graph %" PRIu64 " to set graph config\n", config.graphId);
  return changeVariants(variants, [&](LoadedGraph& graph) {
    if (!setOptions(graph, config)) return kFailure;
    const Status status = switchEnvironment(command.bundle.graphEnvs, graph, config.executionPriority);
    if (status == VREK_SUCCESS) graph.cachedVtcmYield = config.loadedGraphFlag != 0;
    return status;
  });
}

}  // namespace vrek::daxel::skel

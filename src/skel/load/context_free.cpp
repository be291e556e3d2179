// The command that frees the listed graphs of a context, and forgets the context's own records. Once it has answered,
// nothing uses those graphs' buffers any more.
#include <set>

#include "backend/profile/flat_writers.h"
#include "formats/wire/host_records.h"
#include "skel/commands/handlers.h"
#include "skel/load/graph_init.h"
#include "skel/state/context_signal_map.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_COMMON_ERROR_MEM_ALLOC;

// Fails only when the time cannot be recorded.
Status freeVariant(Bundle& bundle, const GraphPtr& graph, ProfileWriter& profile) {
  const uint64_t startUs = getTimeUs();
  const DaxelGraph& backendGraph = *graph->backendGraph;
  API_VERBOSE("Graph[%u]: context free requested\n", backendGraph.handle);
  if (!destroyGraph(bundle, graph, "during context free")) return VREK_SUCCESS;
  API_VERBOSE("Deleted graph, graph name: %s, context id %" PRIu64 ", VREK graph id %u, velkor graph id %" PRIu64
              " in graph info\n",
              backendGraph.name().c_str(), graph->key.ctx, backendGraph.handle, graph->key.graph);
  return reportElapsedTime(VREK_PROFILE_EVENT_DEINIT_ACCELERATOR, startUs, profile);
}

void forgetReservedBuffers(uint64_t contextId) {
  const auto entry = getContextVaMap().lock()->extract(contextId);
  if (!entry) return;
  for (const auto& [graphId, buffers] : entry.mapped().nonShared) {
    API_VERBOSE("Graph[%" PRIu64 "]: cached buffer info cleared from Graph VA Map\n", graphId);
  }
  if (!entry.mapped().shared.empty()) {
    API_VERBOSE("Context[%" PRIu64 "]: cached buffer info cleared from Context VA Map\n", contextId);
  }
}

}  // namespace

Status contextFree(Command& command) {
  ContextFreeRecord request;
  if (!command.read(request)) return API_FAIL(kFailure, "Unable to read out deleted graphs\n");
  ProfileDeinitFlatDataWriter profile;
  if (command.attachProfile(profile)) return API_FAIL(kFailure, "Failed to set deinit flat data\n");

  // A profile that cannot take the time of every graph is refused before any is freed, not after.
  uint64_t variantCount = 0;
  for (const uint64_t graphId : std::set(request.graphIds.begin(), request.graphIds.end())) {
    variantCount += getLoadedGraphTable().variantsOf(request.contextId, graphId).size();
  }
  if (!profile.hasRoomForGraphs(variantCount, VREK_PROFILE_EVENT_DEINIT_ACCELERATOR)) {
    return API_FAIL(kFailure, "The deinit flat data has no room for the %" PRIu64 " graphs to free\n", variantCount);
  }

  Status status = VREK_SUCCESS;
  for (const uint64_t graphId : request.graphIds) {
    const std::vector<GraphPtr> variants = getLoadedGraphTable().variantsOf(request.contextId, graphId);
    if (variants.empty()) API_WARNING("Unable to delete graph %" PRIu64 "\n", graphId);
    for (const GraphPtr& graph : variants) {
      if (freeVariant(command.bundle, graph, profile)) status = kFailure;
    }
  }
  if (request.clearSignal) getContextSignalMap().forget(request.contextId);
  forgetReservedBuffers(request.contextId);
  releaseBackendContext(command.bundle, request.contextId);
  API_VERBOSE("Number of existing graphs %zu\n", getLoadedGraphTable().size());

  if (status) return status;
  return reportElapsedTime(VREK_PROFILE_EVENT_DEINIT_DSP, command.startUs, profile) ? VREK_CONTEXT_ERROR_SET_PROFILE
                                                                                    : VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel

// The commands that change a loaded graph in place. They wait for a running execution, and hold back the next.
#include <velkor/gpe.h>

#include "formats/wire/host_records.h"
#include "platform/dsp_address.h"
#include "skel/commands/handlers.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {
namespace {

struct PatchRequest {
  uint64_t graphId = 0;
  uint64_t contextId = 0;
  uint64_t address = 0;
  uint64_t size = 0;

  static bool fields(auto& wire, auto& self) { return wire(self.graphId, self.contextId, self.address, self.size); }
};

Status refusePatchOfMissingGraph() {
  return API_FAIL(VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST, "Cannot apply this patch without createFromBin\n");
}

// The patch is applied by now, so a response that does not fit fails nothing.
void respondWithTimes(Command& command, const LoadedGraph& graph, uint64_t patchStartUs) {
  const uint64_t endUs = getTimeUs();
  if (!command.respond(elapsedTimeUs(endUs, command.startUs))) {
    API_ERROR("Failed to write VREK Accelerator time for ApplyBinaryPatch\n");
  }
  if (!command.respond(elapsedTimeUs(endUs, patchStartUs))) {
    API_ERROR("Failed to write Accelerator time for ApplyBinaryPatch\n");
  }
  velkor_nn_patch_measurement_t first{};
  velkor_nn_patch_measurement_t second{};
  if (gpe_get_apply_graph_patch_profiling(graph.runtimeHandle(), graph.programHandle(), &first, &second) != 0) {
    API_ERROR("gpe_get_apply_graph_patch_profiling failed\n");
  }
  if (!command.respond(first.value, second.value)) {
    API_ERROR("Failed to write detailed Accelerator time breakdown for ApplyBinaryPatch\n");
  }
}

}  // namespace

Status runDeferredCompiles(Command& command) {
  DeferredCompileRecord request;
  if (!command.read(request))
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "Failed to read out the graph from the binary.\n");
  const GraphPtr graph = getLoadedGraphTable().findFirstVariant(request.contextId, request.graphId);
  if (!graph) return graphNotFound(request.graphId);
  const std::lock_guard lock(graph->mutex);
  if (!graph->programHandle()) return graphNotFound(request.graphId);

  ResBufMapState mapped(request.contextId, request.graphId);
  if (const Status status = mapped.map(graph->reservedWeights)) {
    return API_FAIL(status,
                    "Unable to map NSW/SW buffers for deferred compiles, context %" PRIu64 " graph %" PRIu64 "\n",
                    request.contextId, request.graphId);
  }
  if (const int32_t error = gpe_run_deferred_compiles(graph->runtimeHandle(), graph->programHandle())) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "velkor_nn_run_deferred_compiles failed for graph %" PRIu64 ", rc %d\n",
                    request.graphId, error);
  }
  return VREK_SUCCESS;
}

// Fields that the request lacks are 0.
Status graphApplyPatch(Command& command) {
  PatchRequest request;
  command.read(request);
  const GraphPtr graph = getLoadedGraphTable().findFirstVariant(request.contextId, request.graphId);
  if (!graph) return refusePatchOfMissingGraph();
  if (request.address > UINT32_MAX) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT,
                    "Graph apply patch does not accept far memory allocations! Size should be <= 4GB but got: %" PRIu64
                    "\n",
                    request.size);
  }
  const std::lock_guard lock(graph->mutex);
  if (!graph->programHandle()) return refusePatchOfMissingGraph();

  ResBufMapState mapped(request.contextId, request.graphId);
  if (const Status status = mapped.map(graph->reservedWeights)) return status;
  const auto patch = command.buffers.resolve(request.address, request.size, Access::Read);
  if (!patch)
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Patch at 0x%" PRIx64 " is not mapped\n", request.address);
  invalidateDataCache(*patch);

  const uint64_t patchStartUs = getTimeUs();
  if (const int64_t error =
          gpe_apply_graph_patch(graph->runtimeHandle(), graph->programHandle(), patch->data(), patch->size())) {
    return API_FAIL(static_cast<Status>(error), "Graph failed to apply adapter in skel\n");
  }
  respondWithTimes(command, *graph, patchStartUs);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel

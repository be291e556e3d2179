#include "backend/graphs/graph_finalize.h"

#include "backend/graphs/graph_files.h"
#include "backend/graphs/graph_preparation.h"
#include "backend/graphs/partition_variants.h"
#include "backend/graphs/tensor_updates.h"
#include "backend/profile/profile.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

constexpr Status kUnsupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

bool hasUpdates(const DaxelGraph& graph) {
  return graph.isFinalized() && graph.settings.get(Settings::kTensorUpdateStage) == kTensorsUpdated;
}

Status graphReFinalize(const GraphCall& call) {
  API_VERBOSE("About to ReFinalize graph %s\n", call.graph->name().c_str());
  if (const Status status = call.checkGraphValid()) return status;
  if (const Status status = call.runHook(Hook::CheckRefinalize)) return status;
  if (const Status status = call.runHook(Hook::Reprepare)) return status;
  call.graph->updatedTensors.clear();
  call.graph->settings.set(Settings::kTensorUpdateStage, 0);
  return VREK_SUCCESS;
}

Status checkPartitionedGraph(const DaxelGraph& graph) {
  if (hasUpdates(graph)) {
    return API_FAIL(kUnsupported,
                    "DP finalize: LoRA re-finalize (UPDATABLE_STAGE=UpdateGraphTensor) is not supported for "
                    "DP-configured graphs ('%s')\n",
                    graph.name().c_str());
  }
  if (!graph.isFinalized()) return VREK_SUCCESS;
  return API_FAIL(kUnsupported, "DP finalize: graph '%s' already finalized\n", graph.name().c_str());
}

Status graphMainFinalize(const GraphCall& call, const GraphPreparation& preparation) {
  GraphFinalizeState state = {preparation};
  if (const Status status = graphMainFinalizeCompileOnly(call, state)) return status;
  if (const Status status = graphMainFinalizePostPrepare(call, state)) return status;

  const DaxelGraph& graph = *call.graph;
  const bool describesIo = graph.settings.get(Settings::kApiRecorder) || !graph.ioInfoBasePath.empty();
  return describesIo ? writeGraphIoInfoFile(graph) : VREK_SUCCESS;
}

}  // namespace

Status graphFinalize(Bundle& bundle, uint32_t graphHandle, Vrek_ProfileHandle_t profile, uint32_t signalHandle) {
  const GraphPreparation preparation = {.profile = profile, .startTimeUs = getTimeUs()};
  if (!bundle.router->supports(Capability::GraphComposition)) {
    return API_FAIL(kUnsupported, "graphFinalize is not supported on this platform\n");
  }
  GraphCall call(bundle, graphHandle);
  if (const Status status = call.checkFound("finalize")) return status;
  if (const Status status = call.enter()) return status;
  if (signalHandle != 0) return API_FAIL(kUnsupported, "SignalHandle not supported in VrekGraph_finalize\n");
  if (const Status status = call.checkDeviceFound()) return status;

  ProfileHold profileHold;
  if (const Status status = profileHold.claim(profile)) return status;
  DaxelGraph& graph = *call.graph;
  const GraphLock lock(graph);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (!graph.dynamicPartitioningCoreCounts.empty()) {
    const Status status = checkPartitionedGraph(graph);
    return status ? status : finalizePartitionedGraph(call, preparation);
  }
  if (hasUpdates(graph) && bundle.router->supports(Capability::UpdateBinaryGeneration)) return graphReFinalize(call);
  return graphMainFinalize(call, preparation);
}

}  // namespace vrek::daxel

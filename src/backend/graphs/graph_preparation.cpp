#include "backend/graphs/graph_preparation.h"

#include <sstream>

#include "backend/graph_config/composition_options.h"
#include "backend/graphs/graph_files.h"
#include "backend/graphs/tensor_checks.h"
#include "backend/profile/profile.h"
#include "backend/router/supported_features.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

bool isRecorded(const GraphCall& call) { return call.graph->settings.get(Settings::kApiRecorder); }

bool wantsEstimates(const GraphCall& call) {
  return call.device->settings.get(DeviceDaxelSettings::kPerformanceEstimates);
}

Status resetProfile(Vrek_ProfileHandle_t handle) {
  if (!handle) return VREK_SUCCESS;
  const auto profile = findDaxelProfile(handle);
  if (!profile) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Fail to set profile pointer\n");
  profile->resetProfileEvents();
  return VREK_SUCCESS;
}

// A graph whose finalization has failed before is in an environment already, and gives that place up.
Status joinEnvironment(const GraphCall& call) {
  DaxelGraph& graph = *call.graph;
  GraphEnvRegistry& environments = call.bundle.graphEnvs;
  const auto [status, envId] = environments.addToGraphEnv(graph.getGraphEnvParams());
  if (status) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to add to graph environment.\n");
  if (graph.settings.getStatus(Settings::kGraphEnvId) == SettingStatus::Override) {
    environments.closeGraphEnv(graph.getGraphEnvId());
  }
  graph.settings.set(Settings::kGraphEnvId, envId);
  return VREK_SUCCESS;
}

// Keys and values that a model keeps between executions come and go in the matrix unit's own layout.
Status setNativeKvOption(const GraphCall& call, std::span<DaxelTensor* const> tensors, const char* role,
                         Settings::Key<bool> setting) {
  bool native = false;
  if (const Status status = checkIoTensorFormats(tensors, native)) {
    return API_FAIL(status,
                    "Detected graph %" PRIu64 " has invalid %s tensor been set to DULMAR_WEIGHT_LAYOUT format\n",
                    call.graph->graphId, role);
  }
  call.graph->settings.set(setting, native);
  const Status status = applyAllGraphSettings(call.site(), setting.id);
  if (status) API_ERROR("Failed to set nativeKV tensor graph options\n");
  return status;
}

Status setIoOptions(const GraphCall& call) {
  const DaxelGraph& graph = *call.graph;
  if (const Status status = setNativeKvOption(call, graph.inputs, "input", Settings::kScatterKv)) return status;
  if (const Status status = setNativeKvOption(call, graph.outputs, "output", Settings::kOutputNativeKv)) return status;
  const Status status = setPakroInputTypes(call.site());
  if (status) API_ERROR("Failed to set pakro tensor graph options\n");
  return status;
}

Status completeCoreGraph(const GraphCall& call) {
  if (call.graph->settings.get(Settings::kPakroMode) != 0 && !isPakroSupported(*call.device)) {
    return VREK_COMMON_ERROR_NOT_SUPPORTED;
  }
  if (const Status status = call.runHook(Hook::ConstructNonRpcGraph)) {
    return API_FAIL(status, "Failed to construct input/output/nullinput graph nodes\n");
  }
  if (const Status status = call.runHook(Hook::ApplyGraphVtcmSize)) {
    return API_FAIL(call.recoverFrom(status), "Fail to set graph vtcm size with err %" PRIu64 "\n", status);
  }
  return VREK_SUCCESS;
}

Status trackUpdatableConstants(const GraphCall& call) {
  const DaxelGraph& graph = *call.graph;
  if (graph.updatableTensors.empty() || !call.router().supports(Capability::UpdatableTensors)) return VREK_SUCCESS;
  std::string nodeIds;
  if (writeConstTrackingFile(graph, nodeIds)) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to create node id string\n");
  }
  const Status status =
      setConstTrackingOptions(call.site(), nodeIds, graph.settings.get(Settings::kNonUniformQuantization));
  if (status) API_ERROR("Failed to set constracking settings for main finalize\n");
  return status;
}

Status prepare(const GraphCall& call, GraphPreparation& preparation) {
  if (preparation.profile && wantsEstimates(call)) {
    preparation.estimates = std::make_shared<std::stringstream>();
    if (const Status status = call.router().setFileIoStream(*call.graph, preparation.estimates)) return status;
  }
  return call.router().prepareOnDevice(*call.device, *call.context, *call.graph, preparation);
}

Status initAsyncPath(const GraphCall& call) {
  {
    const auto deviceLock = call.bundle.deviceKeys.lock();
    if (!call.bundle.deviceKeys.asyncDevices.contains(call.device->handle)) return VREK_SUCCESS;
  }
  if (call.device->getDeviceKeys().empty()) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Failed to init async path: device has no keys\n");
  }
  if (call.runHook(Hook::InitAsyncPath, call.context->getAsyncExecutionQueueDepth())) {
    return API_FAIL(kUndefinedStatus, "Failed to init async path\n");
  }
  return VREK_SUCCESS;
}

}  // namespace

Status graphMainFinalizeCompileOnly(const GraphCall& call, GraphFinalizeState& state) {
  const bool profiling = state.preparation.profile != nullptr;
  if (const Status status = resetProfile(state.preparation.profile)) return status;
  if (const Status status = call.graph->checkFinalizeAllowed()) return API_FAIL(status, "Graph can not be finalized\n");
  if (const Status status = joinEnvironment(call)) return status;
  state.preparation.env = call.env();

  if (const Status status = isRecorded(call) ? VREK_SUCCESS : setIoOptions(call)) return status;
  if (const Status status = completeCoreGraph(call)) return status;
  runPrePrepareGraphDump(getGraphDumpSettings(), call, profiling);
  if (const Status status = trackUpdatableConstants(call)) return status;
  if (!isRecorded(call) && setRelaxedPrecisionOption(call.site(), call.supportedFeatures())) {
    return API_FAIL(VREK_GRAPH_ERROR_FINALIZE_FAILED, "Failed to finalize the graph. Unexpected internal error.\n");
  }

  if (const Status status = prepare(call, state.preparation)) {
    state.prepareStatus = call.recoverFrom(status);
  } else {
    runPostPrepareGraphDump(getGraphDumpSettings(), *call.graph, profiling);
  }
  return VREK_SUCCESS;
}

Status graphMainFinalizePostPrepare(const GraphCall& call, const GraphFinalizeState& state) {
  if (state.prepareStatus) {
    return API_FAIL(state.prepareStatus,
                    "graphMainFinalizePostPrepare: prepare failed (err=%" PRIu64 "), skipping post-prepare steps\n",
                    state.prepareStatus);
  }
  DaxelGraph& graph = *call.graph;
  graph.resetAsyncExecutionSlots(call.context->getAsyncExecutionQueueDepth());
  if (const Status status = initAsyncPath(call)) return status;
  if (wantsEstimates(call)) call.router().getPerformanceEstimates(graph, state.preparation);

  graph.settings.set(Settings::kLoaded, true);
  graph.settings.set(Settings::kFinalized, true);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

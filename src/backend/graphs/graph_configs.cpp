/*
 * Applies a client's list of configs to one graph. The graph is looked up, entered and locked, the
 * configs are taken in order, and then the graph settings are applied as a whole. A finalized
 * graph is also switched to the environment that fits its new state, and a failure there goes
 * through the restart handler. The function for the list alone does no locking, so its caller has
 * to see to that.
 */
#include "backend/graphs/graph_configs.h"

#include "backend/graph_config/custom_graph_config.h"
#include "backend/lists.h"
#include "formats/api/enum_text.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

constexpr Status kInvalidArgument = VREK_GRAPH_ERROR_INVALID_ARGUMENT;
constexpr Status kUnsupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

Status refuseOption(VrekGraph_ConfigOption_t option, const char* name) {
  return API_FAIL(kUnsupported, "Passed unsupported config option, %u: VREK_GRAPH_CONFIG_OPTION_%s\n", option, name);
}

// The tests run from the general to the particular: whether priorities can be set at all, whether
// the state of this graph allows it, whether the value is in range, and whether the backend takes
// it.
Status checkPriority(const GraphCall& call, Vrek_Priority_t priority) {
  if (!call.router().supports(Capability::PriorityConfig)) {
    return refuseOption(VREK_GRAPH_CONFIG_OPTION_PRIORITY, "PRIORITY");
  }
  if (call.graph->settings.get(Settings::kAsyncExecutionStarted)) {
    return API_FAIL(kInvalidArgument, "Priority cannot be modified after async execute started for the graph\n");
  }
  if (call.graph->settings.get(Settings::kInConcurrentGroup)) {
    return API_FAIL(kInvalidArgument, "Priority cannot be modified for concurrent group registration use case\n");
  }
  if (priority > VREK_PRIORITY_CRITICAL_PLUS) {
    return API_FAIL(kInvalidArgument,
                    "Failed to set the graph config options. Passed invalid priority value: %u. Valid range: %d-%d.\n",
                    priority, VREK_PRIORITY_LOW, VREK_PRIORITY_CRITICAL_PLUS);
  }
  // The default priority is accepted even where the backend supports no other.
  if (priority != VREK_PRIORITY_DEFAULT && !call.router().supports(Capability::NonDefaultPriority)) {
    return API_FAIL(kUnsupported, "Priority %s is not supported by the backend\n", priorityToString(priority));
  }
  return VREK_SUCCESS;
}

Status applyPriority(const GraphCall& call, Vrek_Priority_t priority) {
  if (const Status status = checkPriority(call, priority)) return status;
  const auto backend = call.bundle.backends.findBackend(call.context->backendHandle);
  // A priority above the backend's maximum is lowered with a warning and not refused: with a
  // maximum of 100, a request for 150 becomes 100. If the backend is not found, no cap applies.
  if (backend && std::cmp_greater(priority, backend->maxPriority)) {
    API_WARNING("Capping requested graph priority to allowed maximum: %d\n", backend->maxPriority);
    priority = static_cast<Vrek_Priority_t>(backend->maxPriority);
  }
  call.graph->setPriority(priority);
  API_VERBOSE("Graph %s priority = %s\n", call.graph->name().c_str(), priorityToString(priority));
  return VREK_SUCCESS;
}

Status applyConfig(const GraphCall& call, const VrekGraph_Config_t& config) {
  switch (config.option) {
    case VREK_GRAPH_CONFIG_OPTION_CUSTOM:
      // The custom config comes as an untyped pointer, so the client must pass the struct of this
      // backend; a null is refused by the callee. The feature lookup dereferences the device,
      // which therefore has to be checked beforehand.
      return applyGraphConfig(call.site(), static_cast<const VrekDaxelGraph_CustomConfig_t*>(config.customConfig),
                              call.supportedFeatures());
    case VREK_GRAPH_CONFIG_OPTION_PRIORITY:
      return applyPriority(call, config.priority);
    case VREK_GRAPH_CONFIG_OPTION_FLAG:
      // A nonzero flag counts as true.
      call.graph->settings.set(Settings::kConfigFlag, config.flag != 0);
      API_VERBOSE("Section update related metadata added %d?\n", config.flag);
      return VREK_SUCCESS;
    case VREK_GRAPH_CONFIG_OPTION_PROFILE_HANDLE:
      return refuseOption(config.option, "PROFILE_HANDLE");
    case VREK_GRAPH_CONFIG_OPTION_SET_PROFILING_STATE:
      return refuseOption(config.option, "SET_PROFILING_STATE");
    case VREK_GRAPH_CONFIG_OPTION_SET_PROFILING_NUM_EXECUTIONS:
      return refuseOption(config.option, "SET_PROFILING_NUM_EXECUTIONS");
    case VREK_GRAPH_CONFIG_OPTION_UNDEFINED:
      return API_FAIL(kUnsupported, "Passed Undefined config option, %u\n", config.option);
    default:
      return API_FAIL(kUnsupported, "Passed unsupported config option, %u\n", config.option);
  }
}

Status moveToEnvironment(const GraphCall& call) {
  DaxelGraph& graph = *call.graph;
  // A graph that is neither loaded nor about to be has nothing on the DSP to switch, and the call
  // succeeds with the configs stored.
  if (!graph.isLoaded() && !graph.isLoadRequested()) {
    API_INFO(
        "graph is not loaded and has no DSP handle, configs are saved and will apply automatically when graph is "
        "loaded\n");
    return VREK_SUCCESS;
  }
  const Status status = call.router().switchGraphEnvironment(graph, call.bundle.graphEnvs);
  // The status returned is the one the restart handler answers, which may be the fatal error in
  // place of the original.
  return status ? API_FAIL(call.recoverFrom(status), "Fail to set graph config to DSP.\n") : VREK_SUCCESS;
}

}  // namespace

Status applyGraphConfigs(const GraphCall& call, const VrekGraph_Config_t** configs) {
  if (const Status status = call.checkDeviceFound(kInvalidArgument)) return status;
  // The first failure ends the loop without undoing anything. If the second of three configs is
  // refused, the first stays applied and the third is not looked at.
  for (const VrekGraph_Config_t* config : entriesOf(configs)) {
    if (const Status status = applyConfig(call, *config)) {
      return API_FAIL(status, "Failed to set the graph config options\n");
    }
  }
  return VREK_SUCCESS;
}

Status graphSetConfig(Bundle& bundle, uint32_t graphHandle, const VrekGraph_Config_t** configs) {
  // A null list is reported here only for a nonzero handle. With handle 0 the call goes on, so
  // that the lookup check reports the bad handle instead.
  if (graphHandle != 0 && !configs) return API_FAIL(kInvalidArgument, "Invalid NULL config passed\n");
  API_INFO("graph %u \n", graphHandle);
  GraphCall call(bundle, graphHandle);
  if (const Status status = call.checkFound("set config", VREK_GRAPH_ERROR_INVALID_HANDLE)) return status;
  if (!call.graph->isEnabled()) {
    return API_FAIL(kInvalidArgument, "graph %u is not enabled, can't set config to graph that's not enabled\n",
                    graphHandle);
  }
  // Entering needs the context that the check above has confirmed. Validity is tested after it,
  // because the context could have been freed and its handle reused up to this point.
  if (const Status status = call.enter()) return status;
  if (const Status status = call.checkGraphValid()) return status;

  const GraphLock lock(*call.graph);
  // The lock can be refused, so holding the object is not enough; nothing on the graph may be
  // changed before this test.
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (const Status status = applyGraphConfigs(call, configs)) return API_FAIL(status, "Failed to set graph configs\n");
  // Without an id this concerns the settings as a whole, after the single ones were applied with
  // their configs. It precedes the switch of environment below.
  if (const Status status = applyAllGraphSettings(call.site())) {
    return API_FAIL(status, "Fail to apply graph settings.\n");
  }
  if (const Status status = call.graph->isFinalized() ? moveToEnvironment(call) : VREK_SUCCESS) return status;
  API_INFO("status 0x%x\n", 0);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

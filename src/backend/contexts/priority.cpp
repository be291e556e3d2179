#include "backend/contexts/priority.h"

#include "backend/contexts/registration.h"
#include "backend/lists.h"
#include "backend/router/router.h"
#include "formats/api/enum_text.h"

namespace vrek::daxel {
namespace {

Status capPriority(const Bundle& bundle, uint32_t backendHandle, const char* origin, uint32_t& priority) {
  const auto backend = requireBackend(bundle, backendHandle);
  if (!backend) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  if (static_cast<int32_t>(priority) > backend->maxPriority) {
    API_WARNING("Capping %s priority to allowed maximum: %d\n", origin, backend->maxPriority);
    priority = backend->maxPriority;
  }
  return VREK_SUCCESS;
}

template <typename Owner>
Status adopt(const Bundle& bundle, uint32_t backendHandle, const char* level, Owner& owner, uint32_t priority) {
  if (capContextDefaultPriority(bundle, backendHandle, priority)) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Error in capping the %s level default priority\n", level);
  }
  bool apply = false;
  if (const Status status = validateContextPriority(*bundle.router, priority, apply)) {
    return API_FAIL(status, "Error in validating the %s priority specified in the context binary\n", level);
  }
  if (apply) owner.setPriority(priority);
  return VREK_SUCCESS;
}

Status moveGraphToPriority(Bundle& bundle, DaxelGraph& graph, uint32_t priority) {
  // Its old environment may be closed, so no execution may be running in it.
  const GraphLock idle(graph);
  if (idle.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (graph.settings.get(GraphDaxelSettings::kAsyncExecutionStarted)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                    "Priority cannot be modified after async execute started for the graph\n");
  }
  API_VERBOSE("Setting new priority of %s for graph %s on context %u - old priority was %s\n",
              priorityToString(priority), graph.name().c_str(), graph.contextHandle,
              priorityToString(graph.getPriority()));
  graph.setPriority(priority);
  bundle.graphEnvs.switchGraphEnv(graph, graph.getGraphEnvParams());
  return VREK_SUCCESS;
}

}  // namespace

Status capContextDefaultPriority(const Bundle& bundle, uint32_t backendHandle, uint32_t& priority) {
  return capPriority(bundle, backendHandle, "default", priority);
}

Status validateContextPriority(const Router& router, uint32_t priority, bool& apply) {
  apply = false;
  if (!router.supports(Capability::PriorityConfig)) {
    API_VERBOSE("Priority configuration is not supported by the platform, skipping configuration.\n");
    return VREK_SUCCESS;
  }
  if (priority != VREK_PRIORITY_DEFAULT && !router.supports(Capability::NonDefaultPriority)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Priority %s is not supported by the platform\n",
                    priorityToString(priority));
  }
  apply = true;
  return VREK_SUCCESS;
}

Status adoptStoredPriority(const Bundle& bundle, DaxelContext& context, uint32_t priority) {
  return adopt(bundle, context.backendHandle, "context", context, priority);
}

Status adoptStoredPriority(const Bundle& bundle, const DaxelContext& context, DaxelGraph& graph, uint32_t priority) {
  return adopt(bundle, context.backendHandle, "graph", graph, priority);
}

Status updateContextPriority(Bundle& bundle, DaxelContext& context, uint32_t priority, ContextConfigStage stage) {
  if (stage == ContextConfigStage::SetConfig &&
      context.settings.get(ContextDaxelSettings::kConcurrentResourceSharing)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "Priority cannot be modified for concurrent group registration use case\n");
  }
  if (priority > VREK_PRIORITY_CRITICAL_PLUS) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                    "Failed to set the graph config options. Passed invalid priority value: %d. Valid range: %d-%d.\n",
                    priority, VREK_PRIORITY_LOW, VREK_PRIORITY_CRITICAL_PLUS);
  }
  if (const Status status = capPriority(bundle, context.backendHandle, "requested context", priority)) return status;
  bool apply = false;
  if (const Status status = validateContextPriority(*bundle.router, priority, apply)) {
    return API_FAIL(status, "Error in validating the priority specified in the context config\n");
  }
  if (!apply) return VREK_SUCCESS;

  context.setPriority(priority);
  API_VERBOSE("Context 0x%x priority = %s\n", context.handle, priorityToString(context.getPriority()));
  for (const uint32_t handle : context.graphHandles.copy()) {
    const auto graph = bundle.graphs.get(handle);
    if (!graph) continue;
    if (const Status status = moveGraphToPriority(bundle, *graph, priority)) return status;
  }
  return VREK_SUCCESS;
}

Status applyPriorityConfigBeforeGraphInit(Bundle& bundle, DaxelContext& context, ContextConfigs configs) {
  for (const VrekContext_Config_t* config : entriesOf(configs)) {
    if (config->option != VREK_CONTEXT_CONFIG_OPTION_PRIORITY) continue;
    const Status status = updateContextPriority(bundle, context, config->priority, ContextConfigStage::GraphInit);
    if (status) API_ERROR("Failed to update priority from context config\n");
    return status;
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

#include "backend/graphs/graph_lookup.h"

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {
namespace {

Status checkContextReady(const DaxelContext& context) {
  if (context.getInvalidFlag()) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "context %u is invalid\n", context.handle);
  }
  if (context.deferredGraphInit && !context.graphsInitialized) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED, "Context %p needs finalization.\n", toHandle(context.handle));
  }
  return VREK_SUCCESS;
}

// 0 when there is none.
uint32_t findGraph(const Bundle& bundle, const DaxelContext& context, std::string_view name) {
  for (const uint32_t handle : context.graphHandles.copy()) {
    const auto graph = bundle.graphs.get(handle);
    if (graph && graph->name() == name) return handle;
  }
  return 0;
}

void announceToExtension(const GraphCall& call) {
  if (!call.device || !call.device->settings.get(DeviceDaxelSettings::kExtensionUseCase)) return;
  if (call.device->extensionSkelHandles.empty()) return;
  if (const Status status = call.runHook(Hook::PushExtensionSkelObjects)) {
    API_WARNING("pushDaxelExtensionSkelObjects failed for graph %u: 0x%" PRIx64 "\n", call.handle, status);
  }
}

}  // namespace

Status graphRetrieve(Bundle& bundle, uint32_t contextHandle, const char* name, Vrek_GraphHandle_t* graphHandle) {
  if (contextHandle == 0) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Invalid NULL context handle\n");
  if (!name) return API_FAIL(VREK_GRAPH_ERROR_INVALID_NAME, "Invalid NULL graph name\n");
  if (!graphHandle) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Invalid NULL graph handle\n");
  const auto context = bundle.contexts.get(contextHandle);
  if (!context) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "%p: Context doesn't exist\n", toHandle(contextHandle));
  }
  ContextUse use;
  if (const Status status = use.enter(bundle, *context)) return status;
  if (const Status status = checkContextReady(*context)) return status;

  const GraphCall call(bundle, findGraph(bundle, *context, name));
  if (!call.graph) return API_FAIL(VREK_GRAPH_ERROR_INVALID_NAME, "Failed to find graph %s in the context\n", name);
  if (const Status status = call.checkGraphValid()) return status;
  *graphHandle = toHandle(call.handle);
  announceToExtension(call);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

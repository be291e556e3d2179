/*
 * Resolves a graph handle to graph, context and device, and guards their use during a call. The
 * lookup itself reports nothing; the check methods turn what is missing into a status. Entering,
 * the validity check and the hooks dereference what was found, so a check for existence has to
 * come first.
 */
#include "backend/graphs/graph_call.h"

#include "backend/contexts/context_device.h"
#include "backend/devices/ssr.h"

namespace vrek::daxel {

Status ContextUse::enter(Bundle& bundle, DaxelContext& context, Status withoutBackend) {
  // The use of the context is taken before the backend call. If the backend then fails, the use is
  // held until this object is destroyed.
  use_ = context.beginUse();
  if (!use_) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_CONTEXT, "Context with handle 0x%x: free in progress\n", context.handle);
  }
  if (backendCall_.emplace(bundle.backends, context.backendHandle).status() == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(withoutBackend, "PRE_POST_VREK_API_CALL_CHECKS failed\n");
}

// Each lookup depends on the one before it, and members are initialized in the order of their
// declaration. Reordering them in the class would read pointers that are not yet set.
GraphCall::GraphCall(Bundle& owner, uint32_t graphHandle)
    : bundle(owner),
      handle(graphHandle),
      graph(owner.graphs.get(graphHandle)),
      context(graph ? owner.contexts.get(graph->contextHandle) : nullptr),
      device(context ? findContextDevice(owner, *context) : nullptr) {}

Status GraphCall::checkFound(const char* action, Status withoutContext) const {
  if (handle == 0) return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid NULL graph handle\n");
  if (!graph) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid graph handle 0x%x. Unable to %s\n", handle, action);
  }
  if (context) return VREK_SUCCESS;
  return API_FAIL(withoutContext, "Invalid context %u associate with graph %u. Unable to %s\n", graph->contextHandle,
                  handle, action);
}

Status GraphCall::checkExists() const {
  if (!graph) return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Graph %p doesn't exist\n", toHandle(handle));
  if (!context) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Context %u doesn't exist\n", graph->contextHandle);
  return VREK_SUCCESS;
}

Status GraphCall::checkGraphValid() const {
  if (!graph->isInvalid()) return VREK_SUCCESS;
  // An invalid graph gets the same status that the restart handler gives for a restart that can be
  // recovered from.
  return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "graph %u is invalid\n", handle);
}

Status GraphCall::checkDeviceFound(Status withoutDevice) const {
  if (device) return VREK_SUCCESS;
  return API_FAIL(withoutDevice, "Failed to get device from context with context id: %u\n", context->handle);
}

Status GraphCall::runHook(Hook hook, uint64_t value) const {
  return router().runHook(hook, {device.get(), context.get(), graph.get(), graph->deviceKey, value});
}

Status GraphCall::recoverFrom(Status failure) const { return handleSSR(bundle, failure, graph->deviceKey); }

}  // namespace vrek::daxel

#include "backend/graphs/graph_switching.h"

#include <algorithm>

#include "backend/contexts/context_device.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

using Settings = ContextDaxelSettings;

Status simpleReloadGraph(const GraphCall& call) {
  if (call.context->settings.get(Settings::kMemoryLimitHint) == 0) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE,
                    "Graph %s neither registered on skel nor in low memory mode to activate graph reload\n",
                    call.graph->name().c_str());
  }
  if (!call.graph->isEnabled()) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE,
                    "Trying to execute a graph that's not enabled, returning invalid graph error\n");
  }
  if (!call.context->settings.get(Settings::kPersistentBinary)) {
    return API_FAIL(VREK_CONTEXT_ERROR_GET_BINARY_FAILED,
                    "Context binary is not guaranteed to be persistent. Cannot execute graph switching.Set "
                    "VREK_CONTEXT_CONFIG_PERSISTENT_BINARY to true in VrekContext_Config_t\n");
  }
  const Status status = call.runHook(Hook::ReloadGraph);
  if (status) API_ERROR("Simple reload for graph switching failed\n");
  return status;
}

Status checkBinaryKept(const DaxelContext& context) {
  if (!context.persistentBinary.lock()->empty()) return VREK_SUCCESS;
  if (context.settings.get(Settings::kPersistentBinary)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Persistent context binary not stored to daxelContext.\n");
  }
  return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                  "Cannot execute graph switch with non-persistent context binary.\n");
}

// Tries one domain after another for as long as they lack room.
Status reloadOnAnyDomain(const GraphCall& call, ContextReload& reload) {
  PdManager& domains = call.bundle.pdManager;
  Status status = VREK_COMMON_ERROR_MEM_ALLOC;
  while (status == VREK_COMMON_ERROR_MEM_ALLOC) {
    if (const Status noneLeft = domains.selectPdForContext(reload.context, reload.key)) return noneLeft;
    status = call.router().reloadContextOnPd(reload);
    domains.updateContextReservation(reload.context, reload.key, status == VREK_SUCCESS);
  }
  if (status) return status;

  call.device->addDeviceKey(reload.key);
  call.bundle.deviceKeys.registerDeviceHandle(call.device->handle, reload.key);
  return VREK_SUCCESS;
}

Status moveContext(const GraphCall& call, Vrek_ProfileHandle_t profile, Status simpleReloadStatus) {
  DaxelContext& context = *call.context;
  const DaxelDeviceKey current = firstDeviceKey(context);
  API_WARNING("simpleReloadGraph unsuccessful for context %u on Pd %u, proceeding with full context reload\n",
              context.handle, current.pdId);
  if (context.isSharedResourceEnabled()) {
    return API_FAIL(simpleReloadStatus, "context has sharedResourceEnabled, can't context pd switch\n");
  }
  if (!call.device) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Failed to find device 0x%x\n", context.deviceHandle.load());
  }
  const auto backend = call.bundle.backends.findBackend(context.backendHandle);
  if (!backend) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE,
                    "Failed to find backend from registry during context reloading\n");
  }
  if (const Status status = checkBinaryKept(context)) return status;
  if (const Status status = call.runHook(Hook::PrepareContextReload)) return status;

  const uint32_t arch = call.device->settings.get(DeviceDaxelSettings::kDspArch);
  ContextReload reload = {context, current, call.env(), profile, backend->opPackageInfo.getArchBucket(arch)};
  if (const Status status = reloadOnAnyDomain(call, reload)) return status;
  return call.router().switchGraphEnvironment(*call.graph, call.bundle.graphEnvs);
}

Status reload(const GraphCall& call, Vrek_ProfileHandle_t profile) {
  std::atomic<uint64_t>& mode = call.context->graphSwitchingMode;
  const ScopeGuard restoreMode([&mode, saved = mode.load()] { mode = saved; });
  const Status status = simpleReloadGraph(call);
  return std::ranges::count(kModesThatMoveContext, mode.load()) ? moveContext(call, profile, status) : status;
}

Status reapplyAdapter(const GraphCall& call, const AdapterSection& adapter, const char* kind,
                      Vrek_ProfileHandle_t profile) {
  if (adapter.bytes.empty()) {
    API_VERBOSE("Implicit %s adapter apply is skipped as no such adapter cache is found.\n", kind);
    return VREK_SUCCESS;
  }
  const bool weightsOnly = adapter.type == AdapterSection::kWeightsOnly;
  const std::string type = weightsOnly ? "" : ", section type " + std::to_string(adapter.type);
  API_VERBOSE("Start implicit %s adapter apply of graph %s%s, buffer size %zu\n", kind, call.graph->name().c_str(),
              type.c_str(), adapter.bytes.size());
  const Status status = call.router().applyBinarySectionToGraph(*call.context, *call.graph, adapter, profile);
  if (status) API_ERROR("Implicit %s adapter apply in graph switch failed, err = %" PRIu64 "\n", kind, status);
  return status;
}

}  // namespace

Status contextPdSwitch(const GraphCall& call, Vrek_ProfileHandle_t profile) {
  if (!call.router().supports(Capability::GraphSwitching)) return VREK_SUCCESS;
  if (const Status status = reload(call, profile)) return status;
  if (const Status status = reapplyAdapter(call, call.graph->lastAdapter, "whole or quant-only", profile)) {
    return status;
  }
  return reapplyAdapter(call, {call.graph->lastWeightsOnlyAdapter, AdapterSection::kWeightsOnly}, "weights-only",
                        profile);
}

}  // namespace vrek::daxel

#include "backend/contexts/contexts.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/contexts/priority.h"
#include "backend/contexts/registration.h"
#include "backend/devices/ssr.h"
#include "backend/profile/profile.h"
#include "backend/router/router.h"
#include "platform/scope_guard.h"
#include "soc/soc_models.h"

namespace vrek::daxel {
namespace {

constexpr uint32_t kFarMemorySocModels[] = {72, soc::kHostSocModel};

bool usesFarMemory(const DaxelDevice& device) {
  return std::ranges::count(kFarMemorySocModels, device.settings.get(DeviceDaxelSettings::kSocModel)) != 0;
}

Status configureForDevice(Bundle& bundle, DaxelContext& context, ContextConfigs configs) {
  const auto device = requireContextDevice(bundle, context);
  if (!device) return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
  if (const Status status = applyAdditionalContextConfigs(bundle, context, *device, false, configs)) return status;

  uint32_t priority = context.getPriority();
  if (const Status status = capContextDefaultPriority(bundle, context.backendHandle, priority)) {
    return API_FAIL(status, "Error in capping the context level default priority\n");
  }
  context.setPriority(priority);
  return VREK_SUCCESS;
}

Status runDeferredStep(DaxelContext& context, Vrek_ProfileHandle_t profile) {
  if (context.graphsInitialized) {
    API_VERBOSE("Context finalization already done.\n");
    return VREK_SUCCESS;
  }
  ProfileHold profileHold;
  if (const Status status = profileHold.claim(profile)) return status;
  const GraphLoadingStep step = context.deferredStep.exchange(nullptr);
  if (!step) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY,
                    "%p: Failed to finalize the context, function doesn't exist.\n", toHandle(context.handle));
  }
  const uint64_t start = getTimeUs();
  if (profile) vrekProfileReset(profile);
  if (const Status status = step(start, profile)) {
    return API_FAIL(status, "Error: %" PRIu64 " happened during deferred graph finalization.\n", status);
  }
  API_VERBOSE("Finalized deferred graph context successfully.\n");
  return VREK_SUCCESS;
}

Status changeBufferDetachState(Router& router, DaxelContext& context) {
  if (const Status status = router.runHook(Hook::ChangeBufferDetachState, {.context = &context})) {
    return API_FAIL(status, "Error: %" PRIu64 " happened during buffer detach state change.\n", status);
  }
  API_VERBOSE("Detach buffer states changed successfully.\n");
  return VREK_SUCCESS;
}

Status collectLoadedGraphs(const Bundle& bundle, const DaxelContext& context, std::vector<DaxelGraph*>& loaded) {
  for (const uint32_t handle : context.graphHandles.copy()) {
    const auto graph = bundle.graphs.get(handle);
    if (!graph) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find graph %u from registry\n", handle);
    API_INFO("graph %s is loaded %d\n", graph->name().c_str(), graph->isLoaded());
    if (graph->isLoaded()) loaded.push_back(graph.get());
  }
  return VREK_SUCCESS;
}

Status updateCoreGraphs(Bundle& bundle, DaxelContext& context, DaxelDevice& device,
                        std::span<DaxelGraph* const> graphs) {
  std::vector<std::unique_ptr<GraphLock>> idle;
  for (DaxelGraph* graph : graphs) {
    if (idle.emplace_back(std::make_unique<GraphLock>(*graph))->refused())
      return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  }
  return bundle.router->checkGraphsFinalizedForBinary(graphs, context, device,
                                                      bundle.graphEnvs.getDefaultRemoteHandle());
}

}  // namespace

Status contextCreate(Bundle& bundle, uint32_t backendHandle, uint32_t deviceHandle, ContextConfigs configs,
                     Vrek_ContextHandle_t* handle) {
  if (!bundle.router->supports(Capability::ContextCreate)) return VREK_COMMON_ERROR_NOT_SUPPORTED;
  if (!handle) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "NULL context handle.\n");
  const BackendCall call(bundle.backends, backendHandle);
  if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;

  const auto context = createContextInBackend(bundle, backendHandle);
  if (!context) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Context doesn't exist\n");
  const ScopeGuard endCreation([&] { context->endCreate(); });
  *handle = toHandle(context->handle);
  API_VERBOSE("Create context 0x%x\n", context->handle);
  const auto discard = [&](Status status) {
    discardContext(bundle, *context);
    *handle = nullptr;
    return status;
  };

  if (const auto device = bundle.devices.get(deviceHandle); device && usesFarMemory(*device)) {
    context->settings.set(ContextDaxelSettings::kSharedSpillFill, true);
  }
  if (const Status status = registerContextToDeviceAndBackend(bundle, *context, deviceHandle)) {
    return API_FAIL(discard(status), "Failed to register context to device and backend\n");
  }
  // This failure leaves the client a context to free.
  if (const Status status = configureForDevice(bundle, *context, configs)) return status;
  if (const Status status = applyContextConfigs(bundle, *context, configs, ContextConfigStage::EmptyCreation)) {
    return API_FAIL(discard(status), "Failed to set VrekContext config\n");
  }
  setUpAsyncQueueDepth(*bundle.router, *context);
  return VREK_SUCCESS;
}

Status contextFinalize(Bundle& bundle, uint32_t contextHandle, Vrek_ProfileHandle_t profile) {
  if (contextHandle == 0) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Context handle is nullptr.\n");
  const auto context = bundle.contexts.get(contextHandle);
  const auto use = context ? context->beginUse() : nullptr;
  if (!use) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Invalid context handle: %p\n", toHandle(contextHandle));
  const BackendCall call(bundle.backends, context->backendHandle);
  if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;

  const bool deferred = context->deferredGraphInit;
  if (!(deferred && bundle.router->supports(Capability::ExternalBuffer)) && !context->hasDetachableBuffers()) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "No features indicate a need for context finalization.\n");
  }
  if (deferred) {
    // A second finalization waits for the first, and then finds the graphs loaded, or the step spent by a failure.
    const StepTurn::Taken finalizing = context->finalization.take();
    if (!finalizing) return context->finalization.refuse(contextHandle);
    if (const Status status = runDeferredStep(*context, profile)) return status;
  }
  return context->hasDetachableBuffers() ? changeBufferDetachState(*bundle.router, *context) : VREK_SUCCESS;
}

Status contextSetConfig(Bundle& bundle, uint32_t contextHandle, ContextConfigs configs) {
  if (!configs) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Invalid config passed\n");
  if (contextHandle == 0) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "vrekContext is nullptr\n");
  const auto context = bundle.contexts.get(contextHandle);
  const auto use = context ? context->beginUse() : nullptr;
  if (!use) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Context doesn't exist\n");
  const BackendCall call(bundle.backends, context->backendHandle);
  if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  const StepTurn::Taken configuring = context->configuration.take();
  if (!configuring) return context->configuration.refuse(contextHandle);
  return reconfigureContext(bundle, *context, configs, ContextConfigStage::SetConfig);
}

Status reconfigureContext(Bundle& bundle, DaxelContext& context, ContextConfigs configs, ContextConfigStage stage) {
  if (context.getInvalidFlag()) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "context %u is invalid\n", context.handle);
  }
  if (const Status status = applyContextConfigs(bundle, context, configs, stage)) {
    return API_FAIL(status, "Setting config Failed with err 0x%" PRIx64 "\n", status);
  }

  std::vector<DaxelGraph*> loaded;
  if (const Status status = collectLoadedGraphs(bundle, context, loaded)) return status;
  const auto device = requireContextDevice(bundle, context);
  if (!device) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  if (const Status status = updateCoreGraphs(bundle, context, *device, loaded)) {
    API_ERROR("Fail to set context config with err %" PRIu64 "\n", status);
    return handleSSR(bundle, status, firstOrNoKey(context.deviceKeys.copy()));
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

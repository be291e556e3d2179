#include "backend/contexts/context_teardown.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/contexts.h"
#include "backend/contexts/registration.h"
#include "backend/profile/profile.h"
#include "backend/router/profiling.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

void releaseMemory(Bundle& bundle, DaxelContext& context) {
  SharedBuffers& buffers = bundle.router->sharedBuffers();
  buffers.cleanupContextGroupBuffers(context);
  bundle.pdManager.releaseContextReserve(context);
  buffers.deregisterContextMemory(context, bundle.contexts);
  context.ownedBuffers.lock()->clearOwnedBuffers();
}

// Profiling of contexts spans from the first one's creation to the last one's free.
void endContextProfiling(Bundle& bundle, DaxelContext& context) {
  if (!context.settings.get(ContextDaxelSettings::kContextProfiling) || bundle.contexts.size() != 1) return;
  const HookTarget target = {.context = &context, .key = firstOrNoKey(context.deviceKeys.copy())};
  if (bundle.router->runHook(Hook::EndContextProfiling, target)) API_ERROR("Failed to end context profiling.\n");
}

// The graphs go first, since they use the buffers. A free that does not wait for the context's uses gives up before it
// has changed anything, and opens the context again.
Status dismantle(Bundle& bundle, DaxelContext& context, ProfileWriter* profile) {
  if (!bundle.isExitCalled && !context.waitForUses()) {
    context.endFree();
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED,
                    "Context 0x%x is in use, and a free from inside an execution does not wait for its uses\n",
                    context.handle);
  }
  context.deferredStep.exchange(nullptr);
  detachFromBackend(bundle, context);
  Status status = freeContextGraphs(bundle, context, profile);
  releaseMemory(bundle, context);
  if (profile) endContextProfiling(bundle, context);
  keepFirst(status, detachFromDevice(bundle, context));
  releaseContextHandle(bundle, context);
  return status;
}

}  // namespace

void retireGraph(Bundle& bundle, DaxelContext& context, DaxelGraph& graph) {
  Router& router = *bundle.router;
  const uint32_t envId = graph.getGraphEnvId();

  graph.markInvalid();
  if (graph.coreGraph) router.graphFree(graph, bundle.graphEnvs.getRemoteHandle(envId));
  if (graph.settings.get(GraphDaxelSettings::kIsSubgraph)) router.runHook(Hook::UnmapSubgraph, {.graph = &graph});
  router.opPackages().clearDefaultAxisQuantCache(graph.handle);
  router.runHook(Hook::ReleaseAsyncExecution, {.graph = &graph, .value = context.getAsyncExecutionQueueDepth()});
  const bool joinedEnv = graph.settings.getStatus(GraphDaxelSettings::kGraphEnvId) == SettingStatus::Override;
  if (joinedEnv) bundle.graphEnvs.closeGraphEnv(envId);
  context.graphHandles.lock()->erase(graph.handle);
}

Status freeGraph(Bundle& bundle, DaxelContext& context, DaxelGraph& graph, ProfileWriter* profile) {
  const uint64_t start = getTimeUs();
  retireGraph(bundle, context, graph);
  Status status = bundle.graphs.deleteGraph(graph);
  keepFirst(status, recordDeinitTime(start, getTimeUs(), profile));
  return status;
}

Status freeContextGraphs(Bundle& bundle, DaxelContext& context, ProfileWriter* profile) {
  Status status = VREK_SUCCESS;
  context.graphRecords.exchange({});
  // A graph leaves the context's list before its handle is given up, so under the list's lock each handle in it still
  // names the context's own.
  std::vector<std::shared_ptr<DaxelGraph>> graphs;
  {
    const auto handles = context.graphHandles.lock();
    for (const uint32_t handle : *handles) {
      if (auto graph = bundle.graphs.get(handle)) graphs.push_back(std::move(graph));
    }
    handles->clear();
  }
  for (const auto& graph : graphs) keepFirst(status, freeGraph(bundle, context, *graph, profile));
  return status;
}

void discardContext(Bundle& bundle, DaxelContext& context) {
  if (!context.beginFree()) dismantle(bundle, context, nullptr);
}

void destroyContext(Bundle& bundle, DaxelContext& context) {
  context.settings.set(ContextDaxelSettings::kOwnsDefaultDevice, false);
  discardContext(bundle, context);
}

Status contextFree(Bundle& bundle, uint32_t contextHandle, Vrek_ProfileHandle_t profile) {
  constexpr Status kInvalidHandle = VREK_CONTEXT_ERROR_INVALID_HANDLE;
  const uint64_t start = getTimeUs();
  if (contextHandle == 0) return API_FAIL(kInvalidHandle, "Invalid context handle\n");
  const auto context = bundle.contexts.get(contextHandle);
  if (!context) return API_FAIL(kInvalidHandle, "Invalid context handle 0x%x\n", contextHandle);
  if (context->isCreateInProgress()) {
    return API_FAIL(kInvalidHandle, "Cannot free context with handle 0x%x: create in progress\n", contextHandle);
  }
  if (context->hasDetachableBuffers() && context->buffersDetached) {
    API_WARNING("Will free context %d with detached buffers\n", contextHandle);
  }

  if (context->isUsedHere()) {
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED,
                    "Context 0x%x cannot be freed from inside a call that uses it, which the free would wait for\n",
                    contextHandle);
  }

  // These can still refuse, so they come before the context shuts its callers out.
  const BackendCall call(bundle.backends, context->backendHandle);
  if (call.status()) return kInvalidHandle;
  ProfileHold profileHold;
  if (const Status status = profileHold.claim(profile)) return status;
  std::optional<ProfileEventWriter> writer;
  if (resetProfileBeforeExecute(profile, writer)) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;

  if (context->beginFree())
    return API_FAIL(kInvalidHandle, "Context with handle 0x%x: free in progress\n", contextHandle);
  ProfileWriter* events = writer ? &*writer : nullptr;
  Status status = dismantle(bundle, *context, events);
  keepFirst(status, recordContextPhase(VREK_PROFILE_EVENT_DEINIT, start, getTimeUs(), events));
  return status;
}

}  // namespace vrek::daxel

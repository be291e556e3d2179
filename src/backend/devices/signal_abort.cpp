#include "backend/devices/signal_abort.h"

#include "backend/devices/ssr.h"
#include "backend/router/router.h"
#include "platform/sync.h"

namespace vrek::daxel {
namespace {

constexpr uint64_t kPollIntervalUs = 1000;
constexpr uint32_t kPollsPerReminder = 10;
constexpr Status kAlreadyCreated = VREK_SIGNAL_ERROR_TIMEOUT;

// ---- Creations of contexts ----

bool hasEnded(CreateState state) { return state == CreateState::Created || state == CreateState::Aborted; }

// One that an abort has marked is as good as ended.
bool isBeingCreated(const Bundle& bundle, uint32_t handle) {
  const auto context = bundle.contexts.get(handle);
  if (!context) return false;
  const CreateState state = context->createState;
  return state == CreateState::None || state == CreateState::InFlight;
}

Status markContextCreateAborted(Bundle& bundle, uint32_t signal, DaxelContext& context) {
  CreateState state = context.createState;
  while (!hasEnded(state) && !context.createState.compare_exchange_weak(state, CreateState::AbortMarked)) {
  }
  if (hasEnded(state)) {
    context.pendingCreation.exchange(nullptr);
    return state == CreateState::Created ? kAlreadyCreated : VREK_SUCCESS;
  }
  if (state != CreateState::InFlight) return VREK_SUCCESS;

  const Status status = bundle.router->runHook(Hook::SignalAbort, {.context = &context});
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  API_ERROR("signal[%u] : Failed to abort signal with error 0x%" PRIx64 ".\n", signal, status);
  const std::vector<DaxelDeviceKey> keys = context.deviceKeys.copy();
  return keys.empty() ? status : handleSSR(bundle, status, keys.front());
}

Status waitContextCreateAborted(Bundle& bundle, uint32_t signal, DaxelContext& context) {
  // A callback of the creation cannot wait for it, which goes on only once the callback has returned. The creation is
  // marked all the same, and stops before its next graph.
  if (context.isCreatingHereUnderSignal()) {
    API_VERBOSE("signal[%u]: triggered from inside the creation of context[%u], which stops once this call returns\n",
                signal, context.handle);
    return VREK_SUCCESS;
  }
  const kivra::lock_order::Entry creation{kCreatingUnderSignal, kivra::lock_order::kAfterEveryKey, &context.createState,
                                          "a creation of a context under a signal"};
  if (!kivra::lock_order::may_wait(creation.rank, creation.key, creation.object)) {
    API_VERBOSE("signal[%u]: a trigger from inside an execution does not wait for the creation of context[%u]\n",
                signal, context.handle);
    return VREK_SUCCESS;
  }
  const kivra::Polling polling(creation);
  for (uint32_t polls = 1; bundle.contexts.get(context.handle).get() == &context; ++polls) {
    const CreateState state = context.createState;
    if (state == CreateState::Created) {
      API_VERBOSE("signal[%u]: Failed to abort context[%u] create, context already created\n", signal, context.handle);
      return kAlreadyCreated;
    }
    if (state == CreateState::Aborted) {
      API_VERBOSE("signal[%u]: context[%u] create aborted\n", signal, context.handle);
      break;
    }
    polling.sleep(kPollIntervalUs);
    if (polls % kPollsPerReminder == 0 && context.abortRequested) {
      bundle.router->runHook(Hook::SignalAbort, {.context = &context});
    }
  }
  return VREK_SUCCESS;
}

std::shared_ptr<DaxelContext> findCreation(const Bundle& bundle, uint32_t signal, uint32_t handle) {
  auto context = bundle.contexts.get(handle);
  if (!context) API_VERBOSE("signal[%u]: context[%u] already gone, skipping abort mark\n", signal, handle);
  return context;
}

Status abortContextCreationBySignal(Bundle& bundle, uint32_t signal, uint32_t handle) {
  const auto context = findCreation(bundle, signal, handle);
  if (!context) return VREK_SUCCESS;
  if (const Status status = markContextCreateAborted(bundle, signal, *context)) return status;
  return waitContextCreateAborted(bundle, signal, *context);
}

// All are marked before any is waited for. That one was created already matters less than any other failure.
Status abortListCreation(Bundle& bundle, uint32_t signal, const std::set<uint32_t>& handles) {
  std::vector<std::shared_ptr<DaxelContext>> contexts;
  for (const uint32_t handle : handles) {
    if (auto context = findCreation(bundle, signal, handle)) contexts.push_back(std::move(context));
  }
  Status result = VREK_SUCCESS;
  for (const auto pass : {markContextCreateAborted, waitContextCreateAborted}) {
    for (const auto& context : contexts) {
      const Status status = pass(bundle, signal, *context);
      if (status && (result == VREK_SUCCESS || result == kAlreadyCreated)) result = status;
    }
  }
  return result;
}

// ---- Executions of graphs ----

void reportFailedAbort(Bundle& bundle, uint32_t signal, const DaxelGraph& graph, Status status) {
  API_ERROR("signal[%u]: Fail to abort signal with error 0x%" PRIx64 ".\n", signal, status);
  handleSSR(bundle, status, graph.deviceKey);
}

// A ranked wait for the execution whose status `result` will hold.
kivra::lock_order::Entry executionOf(const std::atomic<Status>& result) {
  return {kRunningUnderSignal, kivra::lock_order::kAfterEveryKey, &result, "an execution under a signal"};
}

// A thread that holds what ranks above an execution's API calls, as an op of another execution does, does not wait for
// this one: it may wait for the VTCM that the op's own execution holds. The abort is raised all the same.
bool mayAwait(const std::atomic<Status>& result) {
  const kivra::lock_order::Entry execution = executionOf(result);
  return kivra::lock_order::may_wait(execution.rank, execution.key, execution.object);
}

Status answerWithoutWaiting(uint32_t signal) {
  API_VERBOSE("signal[%u]: a trigger from inside an execution does not wait for the execution that it aborts\n",
              signal);
  return VREK_SUCCESS;
}

// What a trigger answers for an execution that ended with `status`: whether the abort ended it.
Status answerFor(Status status) {
  return VREK_GET_ERROR_CODE(status) == VREK_GRAPH_ERROR_ABORTED ? VREK_SUCCESS : VREK_SIGNAL_ERROR_SIGNAL_IDLE;
}

Status awaitExecution(const std::atomic<Status>& result, const std::function<void()>& remind = {}) {
  const kivra::Polling polling(executionOf(result));
  Status status;
  while ((status = result) == kUndefinedStatus) {
    if (remind) remind();
    polling.sleep(kPollIntervalUs);
  }
  return answerFor(status);
}

Status abortAsyncGraphBySignal(Bundle& bundle, DaxelSignal& signal, DaxelGraph& graph, ExecutionSlot execution) {
  // The values of `asyncTriggered`: the abort's own, and those of an execution that is past being aborted.
  constexpr uint8_t kTriggered = 1, kCompleting = 3, kComplete = 4;

  // As on the synchronous road, a trigger that finds the result answers whether the abort ended the execution.
  if (const Status ended = signal.abortStatus; ended != kUndefinedStatus) {
    API_DEBUG("signal[%u]: Graph async execution already complete\n", signal.handle);
    return answerFor(ended);
  }
  if (const uint8_t stage = signal.asyncTriggered.exchange(kTriggered); stage != kCompleting && stage != kComplete) {
    API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Signal[%u] triggered\n", execution.graphHandle,
                execution.key, signal.handle);
    const Status status = bundle.router->runHook(Hook::AbortAsyncInference, {.graph = &graph, .value = execution.key});
    if (status) reportFailedAbort(bundle, signal.handle, graph, status);
  }
  if (!mayAwait(signal.abortStatus)) return answerWithoutWaiting(signal.handle);
  return awaitExecution(signal.abortStatus);
}

Status abortSyncGraphBySignal(Bundle& bundle, uint32_t signal, DaxelGraph& graph, ExecutionSlot execution) {
  if (const std::optional<Status> ended = graph.requestAbortUnlessEnded()) {
    API_DEBUG("signal[%u]: Graph execution already complete\n", signal);
    return answerFor(*ended);
  }
  // A callback of the execution cannot wait for it to end, for it ends only once the callback has returned. The abort
  // is raised all the same, and the execution stops at its next op.
  const bool fromInside = graph.isRunningHereUnderSignal();
  const bool mayWait = mayAwait(graph.executionMarker);
  const auto await = [&](const std::function<void()>& remind = {}) {
    if (fromInside) {
      API_VERBOSE("signal[%u]: triggered from inside its own execution, which stops once this call returns\n", signal);
      return VREK_SUCCESS;
    }
    return mayWait ? awaitExecution(graph.executionMarker, remind) : answerWithoutWaiting(signal);
  };
  if (const auto takeBack = graph.abortHook.copy(); takeBack && takeBack()) {
    API_INFO("Aborted Npu scheduling.\n");
    return await();
  }
  if (graph.deviceKey.isMulticore()) {
    API_VERBOSE("Multicore Sync Inference UID[%" PRIu64 ":%" PRIu64 "]: Signal[%u] triggered\n", execution.graphHandle,
                execution.key, signal);
    const Status status = bundle.router->runHook(Hook::AbortMulticoreSignal, {.graph = &graph});
    if (status) reportFailedAbort(bundle, signal, graph, status);
    return await();
  }

  const uint64_t env = bundle.graphEnvs.getRemoteHandle(graph.getGraphEnvId());
  if (const Status status = bundle.router->triggerGraphAbort(graph, env)) {
    reportFailedAbort(bundle, signal, graph, status);
    return await();
  }
  // The runtime forgets an abort whenever a run begins, and the call may be just short of one: of its first, or of the
  // next of its batch.
  return await([&] { bundle.router->triggerGraphAbort(graph, env); });
}

}  // namespace

Status abortBoundCall(Bundle& bundle, DaxelSignal& signal, const SignalBinding& binding) {
  if (!binding.contextList.empty()) {
    API_VERBOSE("signal[%u]: trigger list-async path (%zu contexts)\n", signal.handle, binding.contextList.size());
    return abortListCreation(bundle, signal.handle, binding.contextList);
  }
  if (binding.context != 0) return abortContextCreationBySignal(bundle, signal.handle, binding.context);
  if (!binding.graph) return VREK_SUCCESS;

  DaxelGraph& graph = *binding.graph;
  if (graph.isInvalid()) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "signal[%u]: graph %u is invalid\n", signal.handle,
                    graph.handle);
  }
  return binding.async ? abortAsyncGraphBySignal(bundle, signal, graph, binding.execution)
                       : abortSyncGraphBySignal(bundle, signal.handle, graph, binding.execution);
}

Status abortOnTimeout(Bundle& bundle, DaxelSignal& signal, const SignalBinding& binding) {
  if (binding.graph) {
    API_VERBOSE("signal[%u]: triggering  %sgraph abort\n", signal.handle, binding.async ? "async " : "");
  } else if (binding.context != 0) {
    API_VERBOSE("signal[%u]: triggering Context[%u] abort\n", signal.handle, binding.context);
  }
  return abortBoundCall(bundle, signal, binding);
}

bool hasBoundCallEnded(const Bundle& bundle, const DaxelSignal& signal, const SignalBinding& binding) {
  if (!binding.contextList.empty()) {
    return std::ranges::none_of(binding.contextList, [&](uint32_t handle) { return isBeingCreated(bundle, handle); });
  }
  if (binding.context != 0) return !isBeingCreated(bundle, binding.context);
  if (!binding.graph) return true;
  if (!binding.async) return binding.graph->executionMarker != kUndefinedStatus;
  if (signal.abortStatus == kUndefinedStatus) return false;
  API_VERBOSE("signal[%u]: Graph execution already complete, not triggering timer\n", signal.handle);
  return true;
}

}  // namespace vrek::daxel

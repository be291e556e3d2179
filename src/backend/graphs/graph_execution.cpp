#include "backend/graphs/graph_execution.h"

#include <algorithm>

#include "backend/graphs/graph_call.h"
#include "backend/graphs/graph_switching.h"
#include "backend/objects/io_matching.h"
#include "backend/profile/event_types.h"
#include "backend/profile/profile.h"
#include "backend/router/profiling.h"
#include "formats/wire/trace_hooks.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

constexpr Status kInvalidArgument = VREK_GRAPH_ERROR_INVALID_ARGUMENT;

// One execution, from the client's call until it has ended or has been queued.
class GraphExecution {
 public:
  GraphExecution(Bundle& bundle, const ExecuteRequest& request) : request_(request), call_(bundle, request.graph) {}

  Status execute();
  Status enqueue(VrekGraph_NotifyFn_t notify, void* notifyParam);

 private:
  Status admit(bool async);
  Status checkNotBlocked() const;
  Status checkAdapterApplied() const;
  Status matchTensors(ExecutionTensors& tensors) const;
  Status bindSignal(bool async);

  Status run(ExecutionTensors& tensors);
  Status runUnderSignal(ExecutionTensors& tensors);
  void returnOutputShapes(const ExecutionTensors& tensors) const;
  Status report(Status status);

  Status submit(const AsyncExecution& execution);

  const uint64_t startUs_ = getTimeUs();
  const ExecuteRequest& request_;
  GraphCall call_;
  ProfileHold profileHold_;
  std::optional<ProfileEventWriter> writer_;
  std::shared_ptr<DaxelSignal> signal_;
};

Status GraphExecution::admit(bool async) {
  if (const Status status = call_.checkExists()) return status;
  if (const Status status = profileHold_.claim(request_.profile)) return status;
  if (const Status status = checkNotBlocked()) return status;

  DaxelGraph& graph = *call_.graph;
  graph.settings.set(Settings::kExecutionStarted, true);
  if (async) graph.settings.set(Settings::kAsyncExecutionStarted, true);

  if (const Status status = call_.enter()) return status;
  if (call_.context->settings.get(ContextDaxelSettings::kPrepareOnly)) {
    return API_FAIL(kInvalidArgument, "Since prepare only was enabled, execution of the graph %p is not possible.\n",
                    toHandle(graph.handle));
  }
  if (!request_.inputs || !request_.outputs) {
    return API_FAIL(kInvalidArgument, "Invalid input / output parameters being passed\n");
  }
  if (const Status status = resetProfileBeforeExecute(request_.profile, writer_)) return status;
  if (const Status status =
          graph.checkExecuteArguments(request_.inputs, request_.inputCount, request_.outputs, request_.outputCount)) {
    return status;
  }
  if (writer_ && recordSorvikThreadCount(*writer_, graph.settings.get(Settings::kSorvikThreads))) {
    return API_FAIL(VREK_GRAPH_ERROR_SET_PROFILE, "Failed to profile number of Sorvik threads.\n");
  }
  return VREK_SUCCESS;
}

Status GraphExecution::checkNotBlocked() const {
  if (call_.context->settings.get(ContextDaxelSettings::kDetachableBuffers) && call_.context->buffersDetached) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Failed to execute graph %s because buffers are detached.\n",
                    call_.graph->name().c_str());
  }
  if (call_.graph->quantOnlyAdapter) {
    return API_FAIL(kInvalidArgument,
                    "Execution of Graph %s is blocked as the last lora adapter applied is a quant only adapter. Please "
                    "apply a whole or weights only adapter to unblock it\n",
                    call_.graph->name().c_str());
  }
  return VREK_SUCCESS;
}

Status GraphExecution::checkAdapterApplied() const {
  if (!call_.context->settings.get(ContextDaxelSettings::kLoraWeightSharing)) return VREK_SUCCESS;
  const std::string name = call_.graph->name();
  if (call_.context->lora.lock()->isAdapterApplied(call_.handle, name)) return VREK_SUCCESS;
  return API_FAIL(kInvalidArgument,
                  "Execution of Graph %s is blocked as no corresponding lora adapter been applied for this graph due "
                  "to lora weight sharing. Please apply correct adapter to unblock it\n",
                  name.c_str());
}

Status GraphExecution::matchTensors(ExecutionTensors& tensors) const {
  const Status status = matchGraphIoTensors(*call_.graph, {request_.inputs, request_.inputCount},
                                            {request_.outputs, request_.outputCount}, tensors);
  if (status == VREK_SUCCESS || status == VREK_GRAPH_ERROR_INVALID_TENSOR) return status;
  return API_FAIL(kInvalidArgument, "Failed to match input or output tensors to expected values\n");
}

Status GraphExecution::bindSignal(bool async) {
  constexpr Status kUnavailable = VREK_SIGNAL_ERROR_SIGNAL_IN_USE;
  auto signal = call_.bundle.signals.get(request_.signal);
  if (!signal) {
    return API_FAIL(VREK_SIGNAL_ERROR_INVALID_HANDLE, "Invalid signal handle %p\n", toHandle(request_.signal));
  }
  if (async ? signal->bindGraphAsync(call_.graph) : signal->bindGraphSync(call_.graph)) {
    return API_FAIL(kUnavailable, "exits with error code %" PRIu64 ", couldn't acquire signal\n", kUnavailable);
  }
  API_VERBOSE("signal[%u]: Signal type: %u signal Handle: %p\n", signal->handle, signal->getConfigType(),
              toHandle(signal->handle));
  signal_ = std::move(signal);
  return VREK_SUCCESS;
}

// ---- Synchronous ----

Status GraphExecution::execute() {
  if (const Status status = admit(false)) return status;
  const GraphLock lock(*call_.graph, GraphLock::Use::kExecution);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  call_.runHook(Hook::BeforeSyncExecute);

  ExecutionTensors tensors;
  if (const Status status = matchTensors(tensors)) return status;
  if (request_.signal == 0) return report(run(tensors));
  if (const Status status = bindSignal(false)) return status;
  return report(runUnderSignal(tensors));
}

Status GraphExecution::run(ExecutionTensors& tensors) {
  if (const Status status = contextPdSwitch(call_, request_.profile)) return call_.recoverFrom(status);
  if (const Status status = checkAdapterApplied()) return status;

  const Execution execution = {*call_.graph, tensors, call_.env(), writer_ ? &*writer_ : nullptr, request_.profile};
  if (const Status status = call_.router().executeGraph(execution)) return call_.recoverFrom(status);
  returnOutputShapes(tensors);
  return VREK_SUCCESS;
}

Status GraphExecution::runUnderSignal(ExecutionTensors& tensors) {
  DaxelGraph& graph = *call_.graph;
  bool ended = false;
  const ScopeGuard release([&] {
    if (!ended) graph.endExecutionUnderSignal(VREK_COMMON_ERROR_GENERAL);  // for a trigger, as an exception passes
    signal_->releaseControl();
    graph.abortHook.exchange(nullptr);
  });
  const kivra::Holding running(kRunningUnderSignal, graph.handle, &graph.executionMarker,
                               "an execution under a signal");

  // An abort cannot reach an execution that still waits for VTCM, so that wait gets the signal's timeout too.
  const bool timed = signal_->getConfigType() == VREK_SIGNAL_CONFIG_OPTION_TIMEOUT;
  const auto timeout = static_cast<int32_t>(std::min<uint32_t>(signal_->getTimeout(), INT32_MAX));
  const Status limited = timed ? call_.router().setVtcmRequestTimeout(graph, timeout, call_.env()) : VREK_SUCCESS;

  const Status ran = graph.abortRequested ? VREK_GRAPH_ERROR_ABORTED : limited ? limited : run(tensors);
  const Status status = graph.endExecutionUnderSignal(ran);
  ended = true;
  if (const Status failure = call_.router().setVtcmRequestTimeout(graph, 0, call_.env())) return failure;
  return timed && status == VREK_GRAPH_ERROR_ABORTED ? VREK_GRAPH_ERROR_TIMED_OUT : status;
}

void GraphExecution::returnOutputShapes(const ExecutionTensors& tensors) const {
  const auto& settings = call_.graph->settings;
  if (!settings.get(Settings::kDynamicInput) && !settings.get(Settings::kDynamicOutput)) return;

  // The runtime has given the outputs their real shapes. The client's may come in any order; the matching has found
  // each of them, with enough dimensions.
  const std::span given(request_.outputs, request_.outputCount);
  for (const Vrek_Tensor_t& output : tensors.outputs.tensors()) {
    const Vrek_Tensor_t& client = *std::ranges::find(given, output.id, &Vrek_Tensor_t::id);
    if (client.dimensions) std::copy_n(output.dimensions, output.rank, client.dimensions);
  }
}

Status GraphExecution::report(Status status) {
  const uint64_t endUs = getTimeUs();
  logElapsedTimeMs(endUs, startUs_, getProfileEventTypeName(VREK_PROFILE_EVENT_EXECUTE));
  if (status) {
    return API_FAIL(status, "Graph %s failed in execution with err %d\n", call_.graph->name().c_str(),
                    static_cast<int>(status));
  }
  if (writer_ && setProfileEventValue(&*writer_, {VREK_PROFILE_EVENT_EXECUTE, elapsedTimeUs(endUs, startUs_)})) {
    return API_FAIL(VREK_GRAPH_ERROR_SET_PROFILE, "Failed to set profile\n");
  }
  call_.runHook(Hook::AfterExecute);
  return VREK_SUCCESS;
}

// ---- Asynchronous ----

Status GraphExecution::enqueue(VrekGraph_NotifyFn_t notify, void* notifyParam) {
  if (const Status status = admit(true)) return status;
  DaxelGraph& graph = *call_.graph;
  if (call_.context->getAsyncExecutionQueueDepth() == 0 || graph.slotTensors.empty()) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Cannot perform Async execution with invalid key manager\n");
  }

  const ExecutionSlot slot = graph.acquireSlot();
  Status status = VREK_COMMON_ERROR_GENERAL;
  ScopeGuard withdraw([&] {
    if (signal_) {
      signal_->abortStatus = status;
      signal_->releaseControl();
    }
    graph.releaseSlot(slot);
  });

  // A subsystem restart also ends the wait for a slot.
  if (graph.isInvalid()) return VREK_COMMON_ERROR_SYSTEM_COMMUNICATION;

  ExecutionTensors& tensors = graph.slotTensors[slot.key - 1];
  if (const Status failure = matchTensors(tensors)) return failure;
  if (const Status failure = request_.signal ? bindSignal(true) : VREK_SUCCESS) return failure;
  status = submit({graph, tensors, slot, request_.profile, signal_, notify, notifyParam, startUs_,
                   call_.router().prepareAsyncExecute(graph)});
  if (status == VREK_SUCCESS) withdraw.dismiss();
  return status;
}

Status GraphExecution::submit(const AsyncExecution& execution) {
  {
    const GraphLock lock(*call_.graph);
    if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
    if (const Status status = contextPdSwitch(call_, request_.profile)) return status;
    const uint32_t queueDepth = call_.context->getAsyncExecutionQueueDepth();
    if (const Status status = call_.runHook(Hook::EnqueueAsyncExecute, queueDepth)) return status;
  }
  const Status status = call_.router().executeGraphAsync(execution);
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(call_.recoverFrom(status), "Failed to async execute graph: %u\n", call_.handle);
}

// ---- Execution environments ----

Status changeExecutionEnvironment(GraphCall call, std::span<VrekGraph_ExecutionEnvironment_t* const> environments,
                                  Hook change, const char* changeName) {
  if (const Status status = call.checkExists()) return status;
  if (const Status status = call.enter()) return status;
  if (environments.empty()) {
    return API_FAIL(kInvalidArgument,
                    "Invalid execution environment params being passed into VrekGraph_prepareExecutionEnvironment\n");
  }
  if (!environments[0]) {
    return API_FAIL(kInvalidArgument,
                    "Invalid NULL execution environment being passed into VrekGraph_prepareExecutionEnvironment\n");
  }

  const uint32_t option = environments[0]->option;
  if (option == VREK_GRAPH_ENV_OPTION_POPULATE_CLIENT_BUFS) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Passed unsupported execute environment option, %u\n", option);
  }
  if (option != VREK_GRAPH_ENV_OPTION_BIND_MEM_HANDLES) {
    return API_FAIL(kInvalidArgument, "Passed undefined execute environment option, %u\n", option);
  }
  const Status status = call.runHook(change, environments.size());
  if (status) API_ERROR("%s execution environment failed with error code %" PRIu64 "\n", changeName, status);
  return status;
}

}  // namespace

Status graphExecute(Bundle& bundle, const ExecuteRequest& request) {
  graphExecuteBeginHook();
  const ScopeGuard traceEnd(graphExecuteEndHook);
  return GraphExecution(bundle, request).execute();
}

Status graphExecuteAsync(Bundle& bundle, const ExecuteRequest& request, VrekGraph_NotifyFn_t notify,
                         void* notifyParam) {
  if (bundle.router->runHook(Hook::CheckAsyncExecutionSetup) == VREK_SUCCESS) {
    return GraphExecution(bundle, request).enqueue(notify, notifyParam);
  }
  if (bundle.router->runHook(Hook::CheckAsyncExecutionSupport) == VREK_SUCCESS) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED,
                    "Async supported but not set up during device create. Please set up device with async flag.\n");
  }
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Async execution is unsupported\n");
}

Status graphPrepareExecutionEnvironment(Bundle& bundle, uint32_t graphHandle,
                                        VrekGraph_ExecutionEnvironment_t** environments, uint32_t count) {
  return changeExecutionEnvironment({bundle, graphHandle}, arrayOf(environments, count),
                                    Hook::PrepareExecutionEnvironment, "Prepare");
}

Status graphReleaseExecutionEnvironment(Bundle& bundle, uint32_t graphHandle,
                                        VrekGraph_ExecutionEnvironment_t** environments, uint32_t count) {
  return changeExecutionEnvironment({bundle, graphHandle}, arrayOf(environments, count),
                                    Hook::ReleaseExecutionEnvironment, "Release");
}

}  // namespace vrek::daxel

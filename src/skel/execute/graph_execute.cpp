#include "skel/execute/graph_execute.h"

#include "backend/router/batch_execution.h"
#include "formats/wire/trace_hooks.h"
#include "platform/scope_guard.h"
#include "sim/clock.h"
#include "skel/execute/execute_profile.h"
#include "skel/execute/vtcm_release.h"

namespace vrek::daxel::skel {
namespace {

void cleanReservedSpace(const std::optional<Area>& area) {
  constexpr int kNotMapped = -1;
  if (!area) return;
  const auto space = resolve(area->address, area->size, Access::Read);
  if (const int error = space ? cleanDataCache(*space) : kNotMapped) {
    API_ERROR("cache cleanup for reserved space failed with err %d.\n", error);
  }
}

bool setVtcmRequestTimeout(LoadedGraph& graph, uint32_t timeout) {
  return graph.setGraphOption("vtcm_request_timeout", timeout) ||
         API_FAIL(false, "Aborting, setting vtcm_request_timeout to %u failed\n", timeout);
}

// The runtime misses an abort that comes before a run or between two. One that has come by the end still counts.
Status runBatches(LoadedGraph& graph, uint64_t batchCount, const AbortFlag& aborted, uint64_t& acceleratorUs,
                  kivra::ExecutionRecords* taken) {
  const Status status = aborted
                            ? VREK_SUCCESS
                            : graphExecuteDynamic(graph.runtimeHandle(), graph.programHandle(), graph.inputs.tensorDefs,
                                                  graph.outputs.tensorDefs, batchCount, acceleratorUs, taken);
  if (status || !aborted) return status;
  return API_FAIL(VREK_GRAPH_ERROR_ABORTED, "Execute Aborted due to user triggered abort\n");
}

Status graphExecute(ExecuteRequest& request, LoadedGraph& graph, uint32_t vtcmRequestTimeout, const AbortFlag& aborted,
                    uint64_t& acceleratorUs, kivra::ExecutionRecords* taken) {
  graphExecuteBeginHook();
  const kivra::ScopeGuard traceEnd(graphExecuteEndHook);
  const ExecuteRecord& record = request.header.record;
  ResBufMapState mapped(record.contextId, record.graphId);
  if (const Status status =
          mapped.map(graph.reservedWeights, {request.header.reservedEntries, request.logicalCoreId})) {
    return status;
  }
  if (const Status status = request.bindGraphIo(graph)) return status;

  const bool timed = vtcmRequestTimeout != 0;
  if (timed && !setVtcmRequestTimeout(graph, vtcmRequestTimeout)) {
    return VREK_GRAPH_ERROR_INVALID_ARGUMENT;
  }
  API_VERBOSE("[Tick: %" PRIu64 "] Executing graph %" PRIu64 " for context %" PRIu64 "\n", velkor_timer_ticks(),
              record.graphId, record.contextId);
  graphExecuteDispatchHook();
  const Status status = runBatches(graph, record.batchCount, aborted, acceleratorUs, taken);
  if (!status) request.returnOutputShapes(graph);
  return timed && !setVtcmRequestTimeout(graph, 0) ? VREK_GRAPH_ERROR_INVALID_ARGUMENT : status;
}

Status graphIsMissing(const GraphVariantKey& key) {
  return API_FAIL(VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST,
                  "Unable to find graph %" PRIu64 " (contextId=%" PRIu64 ", mcContextId=%" PRIu64 ") for execution\n",
                  key.graph, key.ctx, key.mc);
}

// The profile holds what this execution recorded, which the execution reads back as it ends, before it gives its
// graph's turn back.
Status executeAndProfile(const ExecuteCall& call, ExecuteRequest& request, AbortFlag& aborted, ExecuteResult& result) {
  LoadedGraph& graph = *result.graph;
  const std::lock_guard lock(graph.mutex);
  if (!graph.programHandle()) return graphIsMissing(keyOf(request.header.record));

  graph.setRunning(&aborted);
  const ScopeGuard endRun([&] { graph.setRunning(nullptr); });

  uint64_t acceleratorUs = 0;
  const uint32_t timeout = call.vtcmRequestTimeout.value_or(request.header.record.vtcmRequestTimeout);
  std::optional<kivra::ExecutionRecords> taken = recordsToProfile(request.profile);
  if (const Status status = graphExecute(request, graph, timeout, aborted, acceleratorUs, taken ? &*taken : nullptr)) {
    return API_FAIL(status, "graph execution failed!\n");
  }
  if (!taken) return VREK_SUCCESS;
  return writeExecuteProfile(request.profile, graph, call, acceleratorUs, result.netRunTimeUs, std::move(*taken));
}

Status run(const ExecuteCall& call, ExecuteRequest& request, AbortFlag& aborted, ExecuteResult& result) {
  if (call.handover) call.handover->makeWayFor(result.graph, call.handoverName);
  Status status = withoutExceptions([&] { return executeAndProfile(call, request, aborted, result); });
  if (!call.releaseOutside && status != VREK_GRAPH_ERROR_TIMED_OUT && !releaseCachedVtcm(*result.graph)) {
    status = API_FAIL(VREK_COMMON_ERROR_SYSTEM, "graph resource release inside graphExecuteCall failed!\n");
  }
  if (const int error = request.inouts.maintain(cleanDataCache)) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "cache cleanup failed with err %d.\n", error);
  }
  return status;
}

const char* describeOutcome(Status status) {
  if (status == VREK_SUCCESS) return "completed successfully";
  return status == VREK_GRAPH_ERROR_ABORTED ? "aborted" : "failed";
}

// The inference that the host can abort, by the road's own name for it or by the record's, where it is bound to a
// signal; and the number by which the log calls its graph.
struct NamedInference {
  Inference inference;
  uint64_t graphNumber;
};

std::optional<NamedInference> abortableInference(const AbortableRun& abortable, const ExecuteRecord& record) {
  if (abortable.named) return NamedInference{*abortable.named, abortable.graphNumber};
  if (!record.signalBound) {
    API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Execution started without signal\n", record.graphId,
                record.inferenceId);
    return std::nullopt;
  }
  return NamedInference{{record.inferenceId, record.uidSuffix}, record.graphId};
}

// Registers the inference with its graph for the length of the run, so that an abort that names it reaches this run.
Status runAbortable(const ExecuteCall& call, const NamedInference& named, ExecuteRequest& request,
                    ExecuteResult& result) {
  const auto [inference, graphNumber] = named;
  AbortFlag aborted = false;
  AsyncGraphState& inferences = result.graph->inferences;
  if (!inferences.start(inference, aborted)) {
    logPrintf(VREK_LOG_LEVEL_VERBOSE, call.abortable->skippedLine, graphNumber, inference.id);
    return VREK_GRAPH_ERROR_TIMED_OUT;
  }
  API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Execution started\n", graphNumber, inference.id);
  const Status status = run(call, request, aborted, result);
  inferences.finish(inference, aborted);
  API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Execution %s\n", graphNumber, inference.id,
              describeOutcome(status));
  return status;
}

// A message that names its inference names the exact variant of the graph.
GraphPtr findGraph(const ExecuteCall& call, const GraphVariantKey& key) {
  const LoadedGraphTable& graphs = getLoadedGraphTable();
  return call.abortable && call.abortable->named ? graphs.find(key) : graphs.findForExecute(key);
}

Status execute(const ExecuteCall& call, ExecuteResult& result) {
  ExecuteRequest request;
  if (const Status status = resolveExecuteRequest(call.areas, call.logicalCoreId, request)) return status;
  cleanReservedSpace(request.reservedSpace);

  const ExecuteRecord& record = request.header.record;
  const GraphVariantKey key = keyOf(record);
  result.graph = findGraph(call, key);
  if (!result.graph && call.abortable && call.abortable->named) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "Failed to acquire the async graph timeout map for ID #0\n");
  }
  if (!result.graph) return graphIsMissing(key);
  if (const auto abortable = call.abortable ? abortableInference(*call.abortable, record) : std::nullopt) {
    return runAbortable(call, *abortable, request, result);
  }
  AbortFlag aborted = false;
  return run(call, request, aborted, result);
}

}  // namespace

ExecuteResult graphExecuteCall(const ExecuteCall& call) noexcept {
  ExecuteResult result;
  result.status = withoutExceptions([&] { return execute(call, result); });
  if (call.handover) call.handover->noteExecution(result);
  return result;
}

}  // namespace vrek::daxel::skel

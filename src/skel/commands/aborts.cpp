// The commands with which the host stops a context's creation, a running graph, or single asynchronous inferences.
// None of them waits for the work to end.
#include "formats/wire/graph_record.h"
#include "formats/wire/host_records.h"
#include "skel/commands/handlers.h"
#include "skel/state/context_signal_map.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_COMMON_ERROR_SYSTEM;

Status refuseRequest() { return API_FAIL(kFailure, "Failed to read out the graph from the binary.\n"); }

Status refuseRegistryId(uint64_t registryId) {
  return API_FAIL(kFailure, "Failed to acquire the async graph timeout map for ID #%" PRIu64 "\n", registryId);
}

void logInference(uint64_t registryId, uint64_t inferenceId, const char* news) {
  API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: %s\n", registryId, inferenceId, news);
}

const char* describe(AsyncGraphState::Found found) {
  using enum AsyncGraphState::Found;
  if (found == Running) return "Aborting current inference";
  return found == Ended ? "Inference already finished or aborted" : "Updating abort request table";
}

void abortInference(LoadedGraph& graph, Inference inference) {
  const auto found = graph.inferences.abort(inference, [&](AbortFlag& execution) { graph.abort(execution); });
  logInference(graph.backendGraph->handle, inference.id, describe(found));
}

}  // namespace

Status contextCreateAbort(Command& command) {
  uint64_t contextId = 0;
  if (!command.read(contextId)) return API_FAIL(kFailure, "Unable to read out contextId\n");
  getContextSignalMap().abort(contextId, command.bundle.graphEnvs.getDefaultRemoteHandle());
  return VREK_SUCCESS;
}

Status graphAbort(Command& command) {
  GraphRecord request;
  if (!readGraphRecord(command.request, request)) return refuseRequest();
  const GraphPtr graph = getLoadedGraphTable().findFirstVariant(request.contextId, request.graphId);
  if (!graph) return graphNotFound(request.graphId);
  graph->abortRunning();
  return VREK_SUCCESS;
}

Status graphAbortAsync(Command& command) {
  AsyncAbortRecord request;
  if (!command.read(request)) return refuseRequest();
  logInference(request.graphRegistryId, request.inferenceId, "Abort requested");

  const GraphPtr graph = getLoadedGraphTable().findFirstVariant(request.contextId, request.graphId);
  if (!graph) return graphNotFound(request.graphId);
  const GraphPtr registered = getLoadedGraphTable().findByRegistryId(request.graphRegistryId);
  if (!registered) return refuseRegistryId(request.graphRegistryId);
  abortInference(*registered, {request.inferenceId, request.uidSuffix});
  return VREK_SUCCESS;
}

// After a restart on its side, the host lists all the inferences that it had under way.
Status graphAbortAsyncSsr(Command& command) {
  AsyncAbortRecord request;
  std::vector<uint64_t> inferenceIds;
  std::vector<bool> suffixes;
  if (!command.read(request)) return API_FAIL(kFailure, "Failed to read graph info from binary for SSR abort.\n");
  if (!command.read(inferenceIds)) {
    return API_FAIL(kFailure, "Failed to read active inference IDs from binary for SSR abort.\n");
  }
  if (!command.read(suffixes))
    return API_FAIL(kFailure, "Failed to read signalUidSuffixes from binary for SSR abort.\n");
  API_VERBOSE("SSR Abort: graph registry ID %" PRIu64 ", %zu active inference IDs received\n", request.graphRegistryId,
              inferenceIds.size());

  const GraphPtr graph = getLoadedGraphTable().findFirstVariant(request.contextId, request.graphId);
  if (!graph) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST, "Unable to find graph %" PRIu64 " for SSR abort execution\n",
                    request.graphId);
  }
  const GraphPtr registered = getLoadedGraphTable().findByRegistryId(request.graphRegistryId);
  if (!registered) {
    return API_FAIL(kFailure, "Failed to acquire async graph timeout map for ID #%" PRIu64 "\n",
                    request.graphRegistryId);
  }
  suffixes.resize(inferenceIds.size());
  for (size_t i = 0; i < inferenceIds.size(); ++i) {
    API_VERBOSE("signalUidSuffix for activeId %" PRIu64 " is %s\n", inferenceIds[i], suffixes[i] ? "true" : "false");
    abortInference(*registered, {inferenceIds[i], suffixes[i]});
  }
  return VREK_SUCCESS;
}

// Any inference that has ended counts as aborted, whatever its own status was.
Status checkAbortStatus(Command& command) {
  AsyncAbortRecord request;
  if (!command.read(request)) return refuseRequest();
  API_VERBOSE("Checking Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Abortion status\n", request.graphRegistryId,
              request.inferenceId);

  const GraphPtr registered = getLoadedGraphTable().findByRegistryId(request.graphRegistryId);
  if (!registered) return refuseRegistryId(request.graphRegistryId);
  const bool ended = registered->inferences.hasEnded({request.inferenceId, request.uidSuffix});
  logInference(request.graphRegistryId, request.inferenceId,
               ended ? "Inference already aborted" : "Not found in finish table");
  return ended ? VREK_GRAPH_ERROR_ABORTED : VREK_COMMON_ERROR_GENERAL;
}

}  // namespace vrek::daxel::skel

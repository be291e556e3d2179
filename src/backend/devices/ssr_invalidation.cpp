/*
 * Marks the contexts, graphs and devices that lived on lost keys, and aborts the inferences still
 * pending on graphs of lost groups. Pending inferences are gathered once, by graph id, and looked
 * up as the graphs of each group are invalidated. Groups are handled first, then single cores;
 * each pass works on snapshots of the registries and removes nothing from them.
 */
#include "backend/devices/ssr_invalidation.h"

#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

// Merges two sources into one list for a graph: signals bound to it and the router's internal
// signals for the lost groups. A graph with one bound signal and two internal ones gets three
// entries. The bound signals are not filtered by group; entries for unaffected graphs are simply
// not looked up later.
PendingInferences collectPendingInferences(Bundle& bundle, const Casualties& casualties) {
  PendingInferences pending;
  for (const auto& [handle, signal] : bundle.signals.snapshot()) {
    const SignalBinding binding = signal->getBinding();
    if (binding.graph) pending[binding.graph->graphId].push_back({.inferenceId = binding.execution.key});
  }

  std::vector<DaxelDeviceKey> groupKeys;
  for (const auto& [key, cores] : casualties.groups) groupKeys.push_back(key);
  for (const auto& [graphId, inferences] : bundle.router->getPendingInternalSignals(groupKeys)) {
    for (const PendingInference& inference : inferences) {
      API_VERBOSE("collectInternalPendingSignals: internal signal for graph daxelId %" PRIu64 " inferenceId %" PRIu64
                  "\n",
                  graphId, inference.inferenceId);
      pending[graphId].push_back(inference);
    }
  }
  return pending;
}

void abortInferences(Router& router, DaxelGraph& graph, std::span<const PendingInference> inferences) {
  for (const PendingInference& inference : inferences) {
    API_VERBOSE("aborting graph daxelId %" PRIu64 " inferenceId %" PRIu64 " suffix %d\n", graph.graphId,
                inference.inferenceId, inference.internal);
  }
  // One call covers the whole list. A failure is only logged, so the remaining graphs are still
  // invalidated.
  if (const Status status = router.abortMulticoreGraphForSSR(graph, inferences)) {
    API_ERROR("could not abort graph %" PRIu64 " w/ err %" PRIu64 "\n", graph.graphId, status);
  } else {
    API_VERBOSE("graphAbortDaxelMCSignal_ssr success for graph %" PRIu64 " (%zu inferences)\n", graph.graphId,
                inferences.size());
  }
}

void announce(const char* kind, DaxelDeviceKey key) {
  API_VERBOSE("%s SSR in progress: invalidate all graphs and contextsassociated with deviceId %u coreId %u pdId %u\n",
              kind, key.deviceId, key.coreId, key.pdId);
}

// Each tells whether the object lived on the key and was valid until now.
bool invalidateIfOn(DaxelContext& context, DaxelDeviceKey key) {
  if (context.getInvalidFlag() || !context.hasDeviceKey(key)) return false;
  context.markInvalid();
  return true;
}

bool invalidateIfOn(DaxelGraph& graph, DaxelDeviceKey key) {
  // A graph lives on one key, while a context may have several. A graph that is already invalid
  // answers false, which also keeps it from being aborted a second time.
  if (graph.isInvalid() || graph.deviceKey != key) return false;
  graph.markInvalid();
  return true;
}

void invalidateGroup(Bundle& bundle, DaxelDeviceKey key, const PendingInferences& pending) {
  announce("Multi-Core", key);
  for (const auto& [contextHandle, context] : bundle.contexts.snapshot()) {
    if (!invalidateIfOn(*context, key)) continue;
    for (const uint32_t handle : context->graphHandles.copy()) {
      const auto graph = bundle.graphs.get(handle);
      if (!graph) API_WARNING("Graph %u does not exist in the registry\n", handle);
      // A handle without a graph is skipped like a graph on another key, and the rest of the
      // context is still processed.
      if (!graph || !invalidateIfOn(*graph, key)) continue;

      graph->forgetSlots();
      graph->abortRequested = true;
      if (pending.contains(graph->graphId)) abortInferences(*bundle.router, *graph, pending.at(graph->graphId));
    }
  }
}

// Nothing is aborted here, unlike for a group. Graphs are found through their own registry, so
// they are reached whatever the state of their context.
void invalidateCore(Bundle& bundle, DaxelDeviceKey key) {
  announce("Single-Core", key);
  for (const auto& [handle, graph] : bundle.graphs.snapshot()) invalidateIfOn(*graph, key);
  for (const auto& [handle, context] : bundle.contexts.snapshot()) invalidateIfOn(*context, key);
}

}  // namespace

void invalidateGraphContextHandles(Bundle& bundle, const Casualties& casualties) {
  // Groups must come before cores. A context can have both a group key and a core key; if the core
  // pass marked it first, the group pass would skip it, and its graphs would be neither
  // invalidated nor aborted.
  if (!casualties.groups.empty()) {
    const PendingInferences pending = collectPendingInferences(bundle, casualties);
    for (const auto& [key, cores] : casualties.groups) invalidateGroup(bundle, key, pending);
  }
  for (const DaxelDeviceKey& key : casualties.deadKeys) invalidateCore(bundle, key);
}

void markDevicesSsrDead(Bundle& bundle, const Casualties& casualties) {
  const auto isLost = [&](DaxelDeviceKey key) {
    return casualties.groups.contains(key) || std::ranges::count(casualties.deadKeys, key) != 0;
  };
  for (const auto& [handle, device] : bundle.devices.snapshot()) {
    // One lost key is enough to mark the whole device, whether it is a group or a single core.
    if (std::ranges::any_of(device->getDeviceKeys(), isLost)) device->ssrDead = true;
  }
}

}  // namespace vrek::daxel

#include "skel/execute/vtcm_release.h"

#include <velkor/gpe.h>

namespace vrek::daxel::skel {
namespace {

bool keepsVtcm(const ExecuteResult& result) { return result.status == VREK_SUCCESS && result.graph->cachedVtcmYield; }

bool releaseIfAskedFor(LoadedGraph& graph) {
  constexpr int32_t kReleased = 1;
  const std::lock_guard lock(graph.mutex);
  if (!graph.programHandle()) return true;
  const int32_t result = gpe_check_yield_cached_release(graph.runtimeHandle(), graph.programHandle());
  return result == 0 || result == kReleased;
}

}  // namespace

bool releaseCachedVtcm(LoadedGraph& graph) {
  const std::lock_guard lock(graph.mutex);
  return !graph.programHandle() || gpe_cached_release_explicit(graph.runtimeHandle(), graph.programHandle()) == 0;
}

bool settleVtcm(const ExecuteResult& result, const char* where) {
  if (keepsVtcm(result)) {
    return releaseIfAskedFor(*result.graph) || API_FAIL(false, "velkor_nn_check_yield_cached_release failed%s!\n",
                                                        *where ? where : " after graphExecuteCall");
  }
  // An execution that timed out never got the VTCM, or lost it.
  return result.status == VREK_GRAPH_ERROR_TIMED_OUT || releaseCachedVtcm(*result.graph) ||
         API_FAIL(false, "graph resource release after graphExecuteCall failed%s!\n", where);
}

void VtcmHandover::makeWayFor(const GraphPtr& next, const char* trigger) {
  const Keeper last = last_.copy();
  const GraphPtr keeper = last.graph.lock();
  if (!keeper || keeper == next || next->priority == VREK_PRIORITY_UNDEFINED || last.priority > next->priority) return;
  if (!releaseCachedVtcm(*keeper)) {
    API_WARNING("%s: graph-change VTCM release for previous graph failed (non-fatal)\n", trigger);
  }
}

void VtcmHandover::noteExecution(const ExecuteResult& result) {
  if (!keepsVtcm(result)) return;
  const auto last = last_.lock();
  last->graph = result.graph;
  if (result.graph->priority != VREK_PRIORITY_UNDEFINED) last->priority = result.graph->priority;
}

}  // namespace vrek::daxel::skel

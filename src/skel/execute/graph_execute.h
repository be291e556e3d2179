// The call in which all five roads of execution end.
#pragma once

#include "skel/execute/execute_areas.h"

namespace vrek::daxel::skel {

class VtcmHandover;

struct ExecuteCall {
  ExecuteAreas areas;
  bool releaseOutside = false;       // the caller sees to the graph's VTCM (vtcm_release.h)
  VtcmHandover* handover = nullptr;  // of the road, if it has one
  const char* handoverName = "Trigger 4";
  AbortFlag* aborted = nullptr;  // of an inference that the host can abort by its id
  uint32_t logicalCoreId = 0;
  uint32_t profileWord = 0;                    // handed through to the op trace
  std::optional<uint32_t> vtcmRequestTimeout;  // in place of the execute record's, as a queue's message gives it
  uint64_t startUs = getTimeUs();
};

struct ExecuteResult {
  Status status = VREK_SUCCESS;
  GraphPtr graph;             // null when none was found
  uint64_t netRunTimeUs = 0;  // only of a profiled execution
};

// Finds the graph, maps its reserved buffers, runs every batch and fills the profile record.
ExecuteResult graphExecuteCall(const ExecuteCall& call) noexcept;

// Runs an inference that the host may abort, unless it has done so already. The log calls the graph `graphNumber`.
Status executeAbortable(ExecuteCall call, LoadedGraph& graph, Inference inference, uint64_t graphNumber,
                        const char* skippedLine);

}  // namespace vrek::daxel::skel

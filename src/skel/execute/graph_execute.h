// The call in which all five roads of execution end.
#pragma once

#include "skel/execute/execute_areas.h"

namespace vrek::daxel::skel {

class VtcmHandover;

// An inference that the host can abort by its id, and how the road names it. A message that names it names the exact
// variant of its graph, and one of a graph that is not there answers 1003; otherwise the execute record names it, where
// it binds it to a signal.
struct AbortableRun {
  std::optional<Inference> named;  // by the message
  uint64_t graphNumber = 0;        // by which the log calls the graph, where the message names the inference
  const char* skippedLine = "";    // logged, with that number and the inference's id, where an abort came first
};

// The host's request is read once, when the call begins, and everything after works on what was read.
struct ExecuteCall {
  ExecuteAreas areas;
  bool releaseOutside = false;       // the caller sees to the graph's VTCM (vtcm_release.h)
  VtcmHandover* handover = nullptr;  // of the road, if it has one
  const char* handoverName = "Trigger 4";
  std::optional<AbortableRun> abortable;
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

// Reads the request, finds its graph, maps its reserved buffers, runs every batch and fills the profile record. An
// inference that the host may abort runs unless the host has aborted it already, which answers 6033.
ExecuteResult graphExecuteCall(const ExecuteCall& call) noexcept;

}  // namespace vrek::daxel::skel

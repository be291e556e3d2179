#include "backend/router/profiling.h"

#include "backend/profile/execute_events.h"
#include "backend/profile/optrace.h"
#include "backend/router/router.h"
#include "backend/router/run_records.h"

namespace vrek::daxel {
namespace {

constexpr Status kNotRecorded = VREK_GRAPH_ERROR_SET_PROFILE;

// A fifth more than the graph's nodes and pseudo-ops. A binary need not tell its nodes, and then there is no limit.
uint32_t opProfileCapacity(const DaxelGraph& graph) {
  return graph.nodeNames.empty() ? UINT32_MAX : static_cast<uint32_t>((graph.nodeNames.size() + 3) * 12 / 10);
}

Status recordOps(const Execution& execution, const RunRecords& records) {
  const DaxelGraph& graph = execution.graph;
  const OpLevelRecords opLevel = {records.info.runs.back(), records.trace, records.ops, opProfileCapacity(graph),
                                  &graph.nodeNames};
  if (const Status status = setOpLevelEvents(*execution.writer, opLevel)) return status;

  const auto profile = execution.profile ? findDaxelProfile(execution.profile) : nullptr;
  if (!profile || !profile->optraceEnabled) return VREK_SUCCESS;
  if (populateNonRpcOptrace(execution.profile, {records.trace, records.info, graph.name()})) {
    return API_FAIL(kNotRecorded, "Fail to populate non-RPC optrace profiling\n");
  }
  return VREK_SUCCESS;
}

}  // namespace

Status recordContextPhase(VrekProfile_EventType_t event, uint64_t startUs, uint64_t endUs, ProfileWriter* writer) {
  const uint64_t elapsedUs = elapsedTimeUs(endUs, startUs);
  API_DEBUG("%s time: %" PRIu64 " (ms)\n\n", getProfileEventTypeName(event), elapsedUs / 1000);
  return writer && setProfileEventValue(writer, {event, elapsedUs}) ? VREK_CONTEXT_ERROR_SET_PROFILE : VREK_SUCCESS;
}

Status recordLoadTime(uint64_t startUs, uint64_t endUs, ProfileWriter* writer) {
  return recordContextPhase(VREK_PROFILE_EVENT_LOAD_ACCELERATOR, startUs, endUs, writer);
}

Status recordDeinitTime(uint64_t startUs, uint64_t endUs, ProfileWriter* writer) {
  return recordContextPhase(VREK_PROFILE_EVENT_DEINIT_ACCELERATOR, startUs, endUs, writer);
}

Status resetProfileBeforeExecute(Vrek_ProfileHandle_t handle, std::optional<ProfileEventWriter>& writer) {
  if (!handle) return VREK_SUCCESS;
  std::shared_ptr<DaxelProfile> profile = findDaxelProfile(handle);
  if (!profile) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Fail to set profile pointer\n");
  profile->resetProfileEvents();
  writer.emplace(std::move(profile));
  return VREK_SUCCESS;
}

Status recordSorvikThreadCount(ProfileWriter& writer, uint64_t count) {
  const ProfileValue value = {VREK_PROFILE_EVENT_SORVIK_THREADS, count, VREK_PROFILE_UNIT_COUNT};
  return setProfileEventValue(&writer, value) ? kNotRecorded : VREK_SUCCESS;
}

kivra::ExecutionRecords recordsToRead(const Execution& execution) {
  return recordsToRead(execution.writer->getProfilingLevel());
}

Status recordExecution(const Execution& execution, kivra::ExecutionRecords&& taken, uint64_t acceleratorUs) {
  RunRecords records;
  const VrekProfile_Level_t level = execution.writer->getProfilingLevel();
  if (const Status status =
          readRunRecords(std::move(taken), Router::core(execution.graph), execution.env, level, records)) {
    return status;
  }
  if (setYieldEvents(*execution.writer, records.info.runs.back().yield_count, records.info.yields)) {
    return API_FAIL(kNotRecorded, "Fail to set event value for yield events\n");
  }
  if (isOpLevel(level)) {
    if (const Status status = recordOps(execution, records)) return status;
  }
  if (setProfileEventValue(execution.writer, {VREK_PROFILE_EVENT_EXECUTE_ACCELERATOR, acceleratorUs})) {
    return API_FAIL(kNotRecorded, "fail to set event value for execute accel time\n");
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

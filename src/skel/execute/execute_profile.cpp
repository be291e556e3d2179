#include "skel/execute/execute_profile.h"

#include "backend/profile/execute_events.h"
#include "backend/profile/optrace.h"
#include "backend/router/run_records.h"
#include "skel/commands/command.h"

namespace vrek::daxel::skel {
namespace {

// The host's tools expect the rounding of single precision.
float ticksToUs(uint64_t start, uint64_t end) {
  constexpr float kNanosecondsPerTick = 52.083332f;
  return static_cast<float>(end > start ? end - start : 0) * kNanosecondsPerTick / 1000;
}

// The time of the last run's ops, less the time for which it had given VTCM away.
uint64_t netRunTime(const RunInfo& info) {
  const auto& ticks = info.runs.back().ticks;
  const auto runUs = static_cast<uint64_t>(ticksToUs(ticks[VELKOR_NN_RUN_BEFORE_OPS], ticks[VELKOR_NN_RUN_AFTER_OPS]));
  uint64_t yieldUs = 0;
  for (const velkor_nn_yield_record_t& yield : info.yields) {
    yieldUs = static_cast<uint64_t>(static_cast<float>(yieldUs) + ticksToUs(yield.ticks[VELKOR_NN_YIELD_START],
                                                                            yield.ticks[VELKOR_NN_YIELD_REACQUIRED]));
  }
  return runUs > yieldUs ? runUs - yieldUs : runUs;
}

// The skel knows no names of ops. The host adds them when it reads the record.
Status recordOps(ProfileExecuteFlatDataWriter& writer, const RunRecords& records, const LoadedGraph& graph,
                 const ExecuteCall& call) {
  const FlatProfile& record = writer.flatProfile();
  const OpLevelRecords opLevel{.run = records.info.runs.back(),
                               .trace = records.trace,
                               .ops = records.ops,
                               .capacity = record.opSlotCount,
                               .slotHint = static_cast<int32_t>(call.logicalCoreId)};
  if (const Status status = setOpLevelEvents(writer, opLevel)) return status;
  if (record.optrace &&
      populateOptraceEvents(writer, {records.trace, records.info, graph.backendGraph->name(), call.profileWord})) {
    return API_FAIL(kUndefinedStatus, "Fail to populate optrace profiling blob\n");
  }
  return VREK_SUCCESS;
}

}  // namespace

std::optional<kivra::ExecutionRecords> recordsToProfile(const FlatProfile& record) {
  ProfileExecuteFlatDataWriter writer;
  writer.attach(record);
  if (!writer.attached()) return std::nullopt;
  return recordsToRead(writer.getProfilingLevel());
}

Status writeExecuteProfile(const FlatProfile& record, const LoadedGraph& graph, const ExecuteCall& call,
                           uint64_t acceleratorUs, uint64_t& netRunTimeUs, kivra::ExecutionRecords&& taken) {
  ProfileExecuteFlatDataWriter writer;
  writer.attach(record);
  if (!writer.attached()) return VREK_SUCCESS;

  const VrekProfile_Level_t level = writer.getProfilingLevel();
  RunRecords records;
  if (const Status status =
          readRunRecords(std::move(taken), graph.programHandle(), graph.runtimeHandle(), level, records)) {
    return API_FAIL(status, "Fail to retrieve profile data\n");
  }
  netRunTimeUs = netRunTime(records.info);
  if (const Status status = setYieldEvents(writer, records.info.runs.back().yield_count, records.info.yields)) {
    return API_FAIL(status, "Fail to set event value for yield events\n");
  }
  if (isOpLevel(level)) {
    if (const Status status = recordOps(writer, records, graph, call)) return status;
  }

  const bool failed = setProfileEventValue(&writer, {VREK_PROFILE_EVENT_EXECUTE_ACCELERATOR, acceleratorUs}) ||
                      setProfileEventValue(&writer, {VREK_PROFILE_EVENT_EXECUTE_EXCLUDING_WAIT, netRunTimeUs}) ||
                      reportElapsedTime(VREK_PROFILE_EVENT_EXECUTE_DSP, call.startUs, writer);
  return failed ? kUndefinedStatus : VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel

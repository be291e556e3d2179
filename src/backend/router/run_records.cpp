#include "backend/router/run_records.h"

#include <velkor/gpe.h>

#include "backend/profile/execute_events.h"
#include "platform/api_log.h"

namespace vrek::daxel {

RunInfo getRunInfo(VelkorNNGraph* core, velkor_nn_env_t env) {
  constexpr uint32_t kClear = 1;
  uint32_t runCount = 0;
  uint32_t yieldCount = 0;
  if (gpe_get_run_info_size(env, core, &runCount, &yieldCount) != 0) return {};
  RunInfo info;
  info.runs.resize(runCount);
  info.yields.resize(yieldCount);
  if (gpe_get_run_info(env, core, info.runs.data(), runCount, info.yields.data(), yieldCount, kClear) != 0) return {};
  return info;
}

OpTrace getTraceInfo(VelkorNNGraph* core, velkor_nn_env_t env) {
  OpTrace trace;
  uint32_t count = 0;
  if (gpe_get_trace_info_size(env, core, &count, &trace.executionThread, &trace.referenceFunction,
                              &trace.referenceString) != 0) {
    return {};
  }
  trace.events.resize(count);
  if (gpe_get_trace_info(env, core, trace.events.data(), count) != 0) return {};
  return trace;
}

std::vector<opinfo> getOpInfo(VelkorNNGraph* core, velkor_nn_env_t env) {
  uint32_t count = 0;
  if (gpe_get_op_info_size(env, core, &count) != 0) return {};
  std::vector<opinfo> ops(count);
  if (gpe_get_op_info(env, core, ops.data(), count) != 0) return {};
  return ops;
}

void keepYieldsOfLastRun(RunInfo& info) {
  const uint32_t count = info.runs.empty() ? 0 : info.runs.back().yield_count;
  if (info.yields.size() > count) info.yields.erase(info.yields.begin(), info.yields.end() - count);
}

Status readRunRecords(VelkorNNGraph* core, velkor_nn_env_t env, VrekProfile_Level_t level, RunRecords& records) {
  constexpr Status kMissing = VREK_GRAPH_ERROR_SET_PROFILE;
  Status status = VREK_SUCCESS;

  records.info = getRunInfo(core, env);
  if (records.info.runs.empty()) status = API_FAIL(kMissing, "Run events profiling data not found\n");
  keepYieldsOfLastRun(records.info);

  if (isOpLevel(level)) {
    records.trace = getTraceInfo(core, env);
    if (records.trace.events.empty()) status = API_FAIL(kMissing, "Op trace events profiling data not found\n");
  }
  if (level == VREK_DAXEL_PROFILE_LEVEL_LINTING) {
    records.ops = getOpInfo(core, env);
    if (records.ops.empty()) status = API_FAIL(kMissing, "Op info profiling data not found\n");
  }
  return status;
}

}  // namespace vrek::daxel

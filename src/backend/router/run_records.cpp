#include "backend/router/run_records.h"

#include <velkor/gpe.h>

#include "backend/profile/execute_events.h"
#include "platform/api_log.h"

namespace vrek::daxel {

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

kivra::ExecutionRecords recordsToRead(VrekProfile_Level_t level) {
  kivra::ExecutionRecords records;
  records.with_trace = isOpLevel(level);
  return records;
}

Status readRunRecords(kivra::ExecutionRecords&& taken, VelkorNNGraph* core, velkor_nn_env_t env,
                      VrekProfile_Level_t level, RunRecords& records) {
  constexpr Status kMissing = VREK_GRAPH_ERROR_SET_PROFILE;
  Status status = VREK_SUCCESS;

  records.info = {std::move(taken.runs), std::move(taken.yields)};
  if (records.info.runs.empty()) status = API_FAIL(kMissing, "Run events profiling data not found\n");
  keepYieldsOfLastRun(records.info);

  if (isOpLevel(level)) {
    records.trace = {std::move(taken.trace), taken.trace_thread, taken.reference_function, taken.reference_string};
    if (records.trace.events.empty()) status = API_FAIL(kMissing, "Op trace events profiling data not found\n");
  }
  if (level == VREK_DAXEL_PROFILE_LEVEL_LINTING) {
    records.ops = getOpInfo(core, env);
    if (records.ops.empty()) status = API_FAIL(kMissing, "Op info profiling data not found\n");
  }
  return status;
}

}  // namespace vrek::daxel

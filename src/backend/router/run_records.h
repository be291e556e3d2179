// Reads back what the graph runtime has recorded of the last execution of a graph or a program.
#pragma once

#include <vrek/profile.h>

#include "backend/profile/trace_records.h"
#include "backend/status.h"

namespace vrek::daxel {

// Each comes back empty when the runtime fails. Reading the run info also clears it.
RunInfo getRunInfo(VelkorNNGraph* core, velkor_nn_env_t env);
OpTrace getTraceInfo(VelkorNNGraph* core, velkor_nn_env_t env);
std::vector<opinfo> getOpInfo(VelkorNNGraph* core, velkor_nn_env_t env);

// Drops the yields of the runs before the last.
void keepYieldsOfLastRun(RunInfo& info);

struct RunRecords {
  RunInfo info;  // with the yields of the last run only
  OpTrace trace;
  std::vector<opinfo> ops;
};

// Reads as much as the profiling level needs. It reads on after a gap, so that the log names all that is missing.
Status readRunRecords(VelkorNNGraph* core, velkor_nn_env_t env, VrekProfile_Level_t level, RunRecords& records);

}  // namespace vrek::daxel

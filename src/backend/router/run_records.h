// What the graph runtime has recorded of an execution of a graph or a program, as the profile writers take it.
#pragma once

#include <vrek/profile.h>

#include "backend/profile/trace_records.h"
#include "backend/status.h"
#include "runtime_api/run_info.h"

namespace vrek::daxel {

// Comes back empty when the runtime fails.
std::vector<opinfo> getOpInfo(VelkorNNGraph* core, velkor_nn_env_t env);

// Drops the yields of the runs before the last.
void keepYieldsOfLastRun(RunInfo& info);

struct RunRecords {
  RunInfo info;  // with the yields of the last run only
  OpTrace trace;
  std::vector<opinfo> ops;
};

// What an execution is to read back of itself, as it ends, for a profile of `level`.
kivra::ExecutionRecords recordsToRead(VrekProfile_Level_t level);

// Takes as much of what the execution read back as the profiling level needs, and reads the op information where it
// does. It reads on after a gap, so that the log names all that is missing.
Status readRunRecords(kivra::ExecutionRecords&& taken, VelkorNNGraph* core, velkor_nn_env_t env,
                      VrekProfile_Level_t level, RunRecords& records);

}  // namespace vrek::daxel

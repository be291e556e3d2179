// Reads back what the graph runtime has recorded of the last execution of a graph or a program.
#pragma once

#include "backend/profile/trace_records.h"

namespace vrek::daxel {

// Each comes back empty when the runtime fails. Reading the run info also clears it.
RunInfo getRunInfo(VelkorNNGraph* core, velkor_nn_env_t env);
OpTrace getTraceInfo(VelkorNNGraph* core, velkor_nn_env_t env);
std::vector<opinfo> getOpInfo(VelkorNNGraph* core, velkor_nn_env_t env);

// Drops the yields of the runs before the last.
void keepYieldsOfLastRun(RunInfo& info);

}  // namespace vrek::daxel

// What the graph runtime has recorded of the last execution of a graph or a program.
#pragma once

#include <velkor/velkor_nn.h>

#include <vector>

namespace vrek::daxel {

struct RunInfo {
  std::vector<velkor_nn_run_record_t> runs;  // oldest first
  std::vector<velkor_nn_yield_record_t> yields;
};

struct OpTrace {
  std::vector<traceevent> events;
  uint32_t executionThread = 0;
  // They let a reader place the library in memory.
  uint64_t referenceFunction = 0;
  uint64_t referenceString = 0;
};

// Each comes back empty when the runtime fails. Reading the run info also clears it.
RunInfo getRunInfo(VelkorNNGraph* core, velkor_nn_env_t env);
OpTrace getTraceInfo(VelkorNNGraph* core, velkor_nn_env_t env);
std::vector<opinfo> getOpInfo(VelkorNNGraph* core, velkor_nn_env_t env);

// Drops the yields of the runs before the last.
void keepYieldsOfLastRun(RunInfo& info);

}  // namespace vrek::daxel

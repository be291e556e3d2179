// The read of a graph's run records that velkor_nn_get_run_info makes, for a program, which counts the records of all
// its subgraphs before it copies any and so clears, where it clears, only what it copied.
#pragma once

#include <velkor/velkor_nn.h>

#include "graph/profile/run_records.h"

namespace kivra {

// Answers as velkor_nn_get_run_info does, with the rings left as `clearing` says.
int32_t get_run_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_run_record_t* runs, uint32_t run_capacity,
                     velkor_nn_yield_record_t* yields, uint32_t yield_capacity, RunRecords::Clearing clearing);

}  // namespace kivra

// The read of a graph's run records that velkor_nn_get_run_info makes, for a program, which counts the records of all
// its subgraphs before it copies any and so clears, where it clears, only what it copied.
#pragma once

#include <velkor/velkor_nn.h>

#include <vector>

#include "graph/profile/run_records.h"

namespace kivra {

// Answers as velkor_nn_get_run_info does, with the rings left as `clearing` says.
int32_t get_run_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_run_record_t* runs, uint32_t run_capacity,
                     velkor_nn_yield_record_t* yields, uint32_t yield_capacity, RunRecords::Clearing clearing);

// What an execution recorded, read while it still holds the turn of its graph, so that no other execution of the graph
// adds to it or takes it. For a program, each subgraph's in turn, laid end to end as the program's reads lay them.
struct ExecutionRecords {
  bool with_trace = false;  // whether the op trace is wanted too
  // The rings as the execution left them, oldest first: the records of the executions before it that nobody read, and
  // then its own. Reading them clears them.
  std::vector<velkor_nn_run_record_t> runs;
  std::vector<velkor_nn_yield_record_t> yields;
  // Its op trace, whole.
  std::vector<traceevent> trace;
  uint32_t trace_thread = 0;
  uint64_t reference_function = 0;
  uint64_t reference_string = 0;
};

// Reads `graph`'s records into `records`, each kind in one reading. The caller holds the graph's turn.
void take_records(VelkorNNGraph* graph, ExecutionRecords& records);

// Executes a graph or a program as gpe_execute_novalidate does and, where the execution succeeds, reads what it
// recorded into `records` before it gives the turn back.
int32_t execute_and_read(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_tensordef* inputs,
                         uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count,
                         ExecutionRecords& records);
// The same for a plain graph, as velkor_nn_execute_novalidate executes it.
int32_t execute_graph_and_read(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                               uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count,
                               ExecutionRecords& records);

}  // namespace kivra

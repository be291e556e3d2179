// Executes a graph for a client: checks that it may run, matches the client's tensors with its own, binds the signal
// and hands the run to the router. Executions of one graph follow each other; those of different graphs may overlap.
#pragma once

#include <vrek/graph.h>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// The arguments as the client gave them. The profile and the signal are optional.
struct ExecuteRequest {
  uint32_t graph = 0;
  const Vrek_Tensor_t* inputs = nullptr;
  uint32_t inputCount = 0;
  Vrek_Tensor_t* outputs = nullptr;
  uint32_t outputCount = 0;
  Vrek_ProfileHandle_t profile = nullptr;
  uint32_t signal = 0;
};

Status graphExecute(Bundle& bundle, const ExecuteRequest& request);
// Waits while the graph's queue is full, and returns once the execution is queued.
Status graphExecuteAsync(Bundle& bundle, const ExecuteRequest& request, VrekGraph_NotifyFn_t notify, void* notifyParam);

// An execution environment is memory that a client binds to a graph ahead of its executions.
Status graphPrepareExecutionEnvironment(Bundle& bundle, uint32_t graphHandle,
                                        VrekGraph_ExecutionEnvironment_t** environments, uint32_t count);
Status graphReleaseExecutionEnvironment(Bundle& bundle, uint32_t graphHandle,
                                        VrekGraph_ExecutionEnvironment_t** environments, uint32_t count);

}  // namespace vrek::daxel

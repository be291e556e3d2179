// The entries of graphs and their tensors.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/graphs/graph_configs.h"
#include "backend/graphs/graph_execution.h"
#include "backend/graphs/graph_lookup.h"

namespace vrek::daxel {
namespace {

using Environment = VrekGraph_ExecutionEnvironment_t;

Status VrekGraph_retrieve(Vrek_ContextHandle_t context, const char* name, Vrek_GraphHandle_t* graph) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return graphRetrieve(bundle, toId(context), name, graph); });
}

Status VrekGraph_setConfig(Vrek_GraphHandle_t graph, const VrekGraph_Config_t** configs) {
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return graphSetConfig(bundle, toId(graph), configs); });
}

Status VrekGraph_execute(Vrek_GraphHandle_t graph, const Vrek_Tensor_t* inputs, uint32_t numInputs,
                         Vrek_Tensor_t* outputs, uint32_t numOutputs, Vrek_ProfileHandle_t profile,
                         Vrek_SignalHandle_t signal) {
  const ExecuteRequest request = {toId(graph), inputs, numInputs, outputs, numOutputs, profile, toId(signal)};
  return runEntry(__func__, {logOfGraph, graph}, [&](Bundle& bundle) { return graphExecute(bundle, request); });
}

Status VrekGraph_executeAsync(Vrek_GraphHandle_t graph, const Vrek_Tensor_t* inputs, uint32_t numInputs,
                              Vrek_Tensor_t* outputs, uint32_t numOutputs, Vrek_ProfileHandle_t profile,
                              Vrek_SignalHandle_t signal, VrekGraph_NotifyFn_t notify, void* notifyParam) {
  const ExecuteRequest request = {toId(graph), inputs, numInputs, outputs, numOutputs, profile, toId(signal)};
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return graphExecuteAsync(bundle, request, notify, notifyParam); });
}

Status VrekGraph_prepareExecutionEnvironment(Vrek_GraphHandle_t graph, Environment** environments, uint32_t count) {
  return runEntry(__func__, {logOfGraph, graph}, [&](Bundle& bundle) {
    return graphPrepareExecutionEnvironment(bundle, toId(graph), environments, count);
  });
}

Status VrekGraph_releaseExecutionEnvironment(Vrek_GraphHandle_t graph, Environment** environments, uint32_t count) {
  return runEntry(__func__, {logOfGraph, graph}, [&](Bundle& bundle) {
    return graphReleaseExecutionEnvironment(bundle, toId(graph), environments, count);
  });
}

}  // namespace

void addGraphEntries(VrekInterface_Functions_t& table) {
  table.graphRetrieve = VrekGraph_retrieve;
  table.graphSetConfig = VrekGraph_setConfig;
  table.graphExecute = VrekGraph_execute;
  table.graphExecuteAsync = VrekGraph_executeAsync;
  table.graphPrepareExecutionEnvironment = VrekGraph_prepareExecutionEnvironment;
  table.graphReleaseExecutionEnvironment = VrekGraph_releaseExecutionEnvironment;
}

}  // namespace vrek::daxel

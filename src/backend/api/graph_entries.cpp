// The entries of graphs and their tensors.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/graphs/graph_configs.h"
#include "backend/graphs/graph_creation.h"
#include "backend/graphs/graph_execution.h"
#include "backend/graphs/graph_finalize.h"
#include "backend/graphs/graph_lookup.h"
#include "backend/graphs/graph_nodes.h"
#include "backend/graphs/graph_tensors.h"
#include "backend/graphs/tensor_updates.h"

namespace vrek::daxel {
namespace {

using Environment = VrekGraph_ExecutionEnvironment_t;

Status VrekGraph_create(Vrek_ContextHandle_t context, const char* name, const VrekGraph_Config_t** configs,
                        Vrek_GraphHandle_t* graph) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return graphCreate(bundle, toId(context), name, configs, graph); });
}

Status VrekGraph_createSubgraph(Vrek_GraphHandle_t parent, const char* name, Vrek_GraphHandle_t* graph) {
  return runEntry(__func__, {logOfGraph, parent},
                  [&](Bundle& bundle) { return graphCreateSubgraph(bundle, toId(parent), name, graph); });
}

Status VrekGraph_addNode(Vrek_GraphHandle_t graph, Vrek_OpConfig_t config) {
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return graphAddNode(bundle, toId(graph), config); });
}

Status VrekGraph_finalize(Vrek_GraphHandle_t graph, Vrek_ProfileHandle_t profile, Vrek_SignalHandle_t signal) {
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return graphFinalize(bundle, toId(graph), profile, toId(signal)); });
}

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

Status VrekTensor_createContextTensor(Vrek_ContextHandle_t context, Vrek_Tensor_t*) {
  return runEntry(__func__, {logOfContext, context}, [](Bundle&) { return tensorCreateContextTensor(); });
}

Status VrekTensor_createGraphTensor(Vrek_GraphHandle_t graph, Vrek_Tensor_t* tensor) {
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return tensorCreateGraphTensor(bundle, toId(graph), tensor); });
}

Status VrekTensor_updateGraphTensors(Vrek_GraphHandle_t graph, Vrek_Tensor_t** tensors, uint64_t count) {
  return runEntry(__func__, {logOfGraph, graph},
                  [&](Bundle& bundle) { return updateGraphTensors(bundle, toId(graph), tensors, count); });
}

}  // namespace

void addGraphEntries(VrekInterface_Functions_t& table) {
  table.graphCreate = VrekGraph_create;
  table.graphCreateSubgraph = VrekGraph_createSubgraph;
  table.graphAddNode = VrekGraph_addNode;
  table.graphFinalize = VrekGraph_finalize;
  table.graphRetrieve = VrekGraph_retrieve;
  table.graphSetConfig = VrekGraph_setConfig;
  table.graphExecute = VrekGraph_execute;
  table.graphExecuteAsync = VrekGraph_executeAsync;
  table.graphPrepareExecutionEnvironment = VrekGraph_prepareExecutionEnvironment;
  table.graphReleaseExecutionEnvironment = VrekGraph_releaseExecutionEnvironment;
  table.tensorCreateContextTensor = VrekTensor_createContextTensor;
  table.tensorCreateGraphTensor = VrekTensor_createGraphTensor;
  table.tensorUpdateGraphTensors = VrekTensor_updateGraphTensors;
}

}  // namespace vrek::daxel

#include "backend/graphs/variant_replay.h"

#include "backend/graphs/graph_nodes.h"
#include "backend/graphs/graph_tensors.h"

namespace vrek::daxel {
namespace {

constexpr Status kFailed = VREK_COMMON_ERROR_GENERAL;

std::vector<const Vrek_Tensor_t*> staticParamsOf(const SavedNode& node) {
  std::vector<const Vrek_Tensor_t*> tensors;
  for (const Vrek_Param_t& param : arrayOf(node.config().params, node.config().numParams)) {
    if (param.paramType == VREK_PARAMTYPE_TENSOR && hasStaticData(param.tensor)) tensors.push_back(&param.tensor);
  }
  return tensors;
}

Status materialize(const GraphCall& variant, DaxelTensor& tensor) {
  const uint32_t id = tensor.clientTensor.id;
  const char* name = tensor.clientTensor.name;
  if (const Status status = buildConstNode(variant, tensor, tensor.clientTensor)) {
    return API_FAIL(status,
                    "DP variant replay: pre-materialize STATIC/UPDATEABLE_STATIC tensor failed id=%u name='%s'\n", id,
                    name);
  }
  const Status status = addUpdatableStaticTensor(*variant.graph, tensor);
  if (status) API_ERROR("DP variant replay: addToUpdatableTensor failed for id=%u name='%s'\n", id, name);
  return status;
}

// The constants of parameters are left to their nodes, which have saved the data.
Status replayTensors(const DaxelGraph& source, const GraphCall& variant) {
  std::set<uint32_t> paramIds;
  for (const SavedNode& node : source.savedNodes) {
    for (const Vrek_Tensor_t* param : staticParamsOf(node)) paramIds.insert(param->id);
  }

  DaxelGraph& graph = *variant.graph;
  for (const auto& [id, original] : source.tensors) {
    DaxelTensor& tensor = *(graph.tensors[id] = std::make_unique<DaxelTensor>(original->clientTensor));
    if (!isStatic(tensor.clientTensor)) tensor.inputDefinition = original->inputDefinition;
    if (!hasStaticData(tensor.clientTensor) || paramIds.contains(id)) continue;
    if (const Status status = materialize(variant, tensor)) return status;
  }
  for (const DaxelTensor* input : source.inputs) graph.inputs.push_back(graph.findTensor(input->clientTensor.id));
  for (const DaxelTensor* output : source.outputs) graph.outputs.push_back(graph.findTensor(output->clientTensor.id));
  graph.inputSignature = source.inputSignature;
  graph.outputSignature = source.outputSignature;
  return VREK_SUCCESS;
}

Status replayParam(const GraphCall& variant, const Vrek_Tensor_t& param, const char* nodeName) {
  DaxelTensor* tensor = variant.graph->findTensor(param.id);
  if (!tensor) {
    return API_FAIL(kFailed,
                    "DP variant replay: static param tensor id=%u missing in dst after constructSubgraphConst "
                    "(node='%s')\n",
                    param.id, nodeName);
  }
  if (buildConstNode(variant, *tensor, param) == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(kFailed, "DP variant replay: constructSubgraphConst failed for tensor id=%u name='%s' node='%s'\n",
                  param.id, tensor->clientTensor.name, nodeName);
}

Status replayNode(const GraphCall& variant, const SavedNode& node) {
  const Vrek_OpConfig_t& saved = node.config();
  SanitizedOpConfig op;
  if (const Status status = op.sanitizeOpConfig(*variant.graph, saved)) {
    return API_FAIL(status, "DP variant replay: sanitizeOpConfig failed for node '%s'\n", saved.name);
  }
  for (const Vrek_Tensor_t* param : staticParamsOf(node)) {
    if (const Status status = replayParam(variant, *param, saved.name)) return status;
  }
  uint32_t nodeId = 0;
  const Status status = buildNode(variant, op.config, nodeId);
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(status, "DP variant replay: constructSubgraph failed for node '%s' (pkg='%s', type='%s')\n",
                  saved.name, saved.packageName, saved.typeName);
}

}  // namespace

Status replaySavedNodesOntoVariant(const DaxelGraph& source, const GraphCall& variant) {
  if (source.savedNodes.empty()) {
    return API_FAIL(kFailed, "DP variant replay: m_savedNodes is empty for srcGraph '%s'\n", source.name().c_str());
  }
  if (const Status status = replayTensors(source, variant)) return status;
  for (const SavedNode& node : source.savedNodes) {
    if (const Status status = replayNode(variant, node)) return status;
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

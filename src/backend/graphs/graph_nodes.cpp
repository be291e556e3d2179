#include "backend/graphs/graph_nodes.h"

#include <algorithm>

#include "backend/graphs/graph_creation.h"
#include "backend/graphs/graph_tensors.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidOp = VREK_GRAPH_ERROR_INVALID_OP_CONFIG;

bool isKnownVersion(const Vrek_OpConfig_t& config) { return config.version == VREK_OPCONFIG_VERSION_1; }

const char* nameOf(const Vrek_OpConfig_t& config) { return isKnownVersion(config) && config.name ? config.name : ""; }

Status refuseUnknown(const Vrek_Tensor_t& tensor, const char* role, const Vrek_OpConfig_t& config) {
  return API_FAIL(kInvalidOp, "Did not find registered tensor (%s) with ID %u for %s\n", role, tensor.id,
                  nameOf(config));
}

Status refuseTensor(const char* reason) { return API_FAIL(kInvalidOp, "op config validation failed, %s\n", reason); }

Status validateOpConfigTensors(const Vrek_OpConfig_t& config) {
  if (!isKnownVersion(config)) return VREK_SUCCESS;
  for (const Vrek_Tensor_t& output : arrayOf(config.outputs, config.numOutputs)) {
    if (isStatic(output) || output.type == VREK_TENSOR_TYPE_APP_WRITE ||
        output.type == VREK_TENSOR_TYPE_UPDATEABLE_APP_WRITE) {
      return refuseTensor("tensor cannot be STATIC, UPDATEABLE_STATIC, APP_WRITE or UPDATEABLE_APP_WRITE");
    }
    const auto dimensions = arrayOf(output.dimensions, output.rank);
    if (!dimensions.empty() && std::ranges::count(dimensions.subspan(1), 0u) != 0) {
      return refuseTensor("tensor has 0 sized non-batch dimension");
    }
  }
  for (const Vrek_Param_t& param : arrayOf(config.params, config.numParams)) {
    if (param.paramType == VREK_PARAMTYPE_TENSOR && !isStatic(param.tensor)) {
      return refuseTensor("invalid tensorParam not static");
    }
  }
  return VREK_SUCCESS;
}

Status captureNode(DaxelGraph& graph, uint32_t nodeId, const SanitizedOpConfig& op) {
  for (const Vrek_Tensor_t& input : op.inputs) {
    if (DaxelTensor* tensor = graph.findTensor(input.id)) retainStaticData(graph, *tensor);
  }
  SavedNode node;
  node.populate(nodeId, op.config, op.inputs, op.outputs);
  if (!node.valid()) {
    return API_FAIL(VREK_GRAPH_ERROR_CREATE_FAILED,
                    "graphAddNode: SavedNode::populate failed for op '%s' (node id=%u already committed to the router "
                    "layer  --  graph is in an inconsistent state and must not be finalized).\n",
                    nameOf(op.config), nodeId);
  }
  graph.savedNodes.push_back(std::move(node));
  return VREK_SUCCESS;
}

}  // namespace

Status SanitizedOpConfig::sanitizeOpConfig(const DaxelGraph& graph, const Vrek_OpConfig_t& given) {
  config = given;
  if (!isKnownVersion(given)) return VREK_SUCCESS;

  // An input that is left out needs no tensor of the graph; an output or a parameter needs none unless it is left out.
  for (const Vrek_Tensor_t& input : arrayOf(given.inputs, given.numInputs)) {
    const DaxelTensor* known = graph.findTensor(input.id);
    if (!known && input.type != VREK_TENSOR_TYPE_NULL) return refuseUnknown(input, "input", given);
    inputs.push_back(known ? known->clientTensor : input);
  }
  for (const Vrek_Tensor_t& output : arrayOf(given.outputs, given.numOutputs)) {
    const DaxelTensor* known = graph.findTensor(output.id);
    if (!known && output.type == VREK_TENSOR_TYPE_NULL) return refuseUnknown(output, "output", given);
    outputs.push_back(known ? known->clientTensor : output);
  }
  for (const Vrek_Param_t& param : arrayOf(given.params, given.numParams)) {
    if (param.paramType != VREK_PARAMTYPE_TENSOR || param.tensor.type != VREK_TENSOR_TYPE_NULL) continue;
    if (!graph.findTensor(param.tensor.id)) return refuseUnknown(param.tensor, "param", given);
  }

  config.inputs = inputs.data();
  config.numInputs = static_cast<uint32_t>(inputs.size());
  config.outputs = outputs.data();
  config.numOutputs = static_cast<uint32_t>(outputs.size());
  if (!config.params) config.numParams = 0;
  return VREK_SUCCESS;
}

Status buildNode(const GraphCall& call, const Vrek_OpConfig_t& config, uint32_t& nodeId) {
  const uint32_t arch = call.device->settings.get(DeviceDaxelSettings::kDspArch);
  const Status status = call.router().graphAddNode(*call.graph, config, nodeId, arch, call.env());
  if (status == VREK_SUCCESS) call.graph->nodeNames[nodeId] = nameOf(config);
  return status;
}

Status graphAddNode(Bundle& bundle, uint32_t graphHandle, const Vrek_OpConfig_t& config) {
  if (const Status status = checkCompositionSupported(bundle)) return status;
  GraphCall call(bundle, graphHandle);
  if (const Status status = call.checkFound("add node")) return status;
  if (const Status status = call.enter()) return status;

  DaxelGraph& graph = *call.graph;
  const GraphLock lock(graph);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (const Status status = graph.checkAddNodeAllowed()) return API_FAIL(status, "Graph not support adding new node\n");
  SanitizedOpConfig op;
  if (const Status status = op.sanitizeOpConfig(graph, config))
    return API_FAIL(status, "op config sanitization failed\n");
  if (const Status status = validateOpConfigTensors(op.config))
    return API_FAIL(status, "op config validation failed\n");
  if (!call.device) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Failed to find device 0x%x\n", call.context->deviceHandle.load());
  }

  uint32_t nodeId = 0;
  if (const Status status = buildNode(call, op.config, nodeId)) {
    return API_FAIL(status, "Failed to add node with err %" PRIu64 "\n", status);
  }
  return graph.capturesNodes ? captureNode(graph, nodeId, op) : VREK_SUCCESS;
}

}  // namespace vrek::daxel

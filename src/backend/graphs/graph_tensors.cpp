#include "backend/graphs/graph_tensors.h"

#include <algorithm>

#include "backend/graphs/graph_creation.h"
#include "backend/graphs/tensor_checks.h"
#include "formats/api/enum_text.h"

namespace vrek::daxel {
namespace {

using Settings = TensorDaxelSettings;

constexpr Status kNoTensor = VREK_TENSOR_ERROR_INVALID_HANDLE;
constexpr Status kInvalidParam = VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM;

// ---- The tensor's place in the graph ----

void define(DaxelTensor& tensor, size_t index = 0, uint32_t constNodeId = 0) {
  if (const auto node = classifyInputDefinition(tensor.clientTensor.type, constNodeId)) {
    tensor.inputDefinition = {*node, static_cast<uint32_t>(index)};
  }
}

Status placeStatic(const GraphCall& call, DaxelTensor& tensor) {
  if (tensor.clientTensor.memType != VREK_TENSORMEMTYPE_RAW)
    return API_FAIL(kInvalidParam, "Memory type unsupported\n");
  if (const Status status = buildConstNode(call, tensor, tensor.clientTensor)) {
    return API_FAIL(status, "Failed to allocate a new static tensor\n");
  }
  if (call.graph->capturesNodes) retainStaticData(*call.graph, tensor);
  return addUpdatableStaticTensor(*call.graph, tensor);
}

Status place(const GraphCall& call, DaxelTensor& tensor) {
  DaxelGraph& graph = *call.graph;
  if (hasDynamicDimensions(tensor.clientTensor)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Dynamic Tensor is not supported!\n");
  }
  switch (tensor.clientTensor.type) {
    case VREK_TENSOR_TYPE_STATIC:
    case VREK_TENSOR_TYPE_UPDATEABLE_STATIC:
      return placeStatic(call, tensor);
    case VREK_TENSOR_TYPE_NULL:
      define(tensor);
      break;
    case VREK_TENSOR_TYPE_APP_WRITE:
    case VREK_TENSOR_TYPE_UPDATEABLE_APP_WRITE:
      define(tensor, graph.inputs.size());
      graph.inputs.push_back(&tensor);
      appendTypeCodeSignature(tensor.clientTensor.dataFormat, graph.inputSignature);
      break;
    case VREK_TENSOR_TYPE_APP_READ:
    case VREK_TENSOR_TYPE_UPDATEABLE_APP_READ:
      graph.outputs.push_back(&tensor);
      API_VERBOSE("APP read tensor count %zu\n", graph.outputs.size());
      appendTypeCodeSignature(tensor.clientTensor.dataFormat, graph.outputSignature);
      break;
  }
  return VREK_SUCCESS;
}

// ---- The constants that hold its quantization ----

constexpr uint32_t kAnyArch = 0;
constexpr uint32_t kFirstBlockArch = 68;
constexpr uint32_t kNoArch = UINT32_MAX;

struct QuantizationRow {
  Vrek_QuantizationEncoding_t encoding;
  ConstQuantization kind;
  uint32_t leastArch;
  const char* constants;  // for the log
};

constexpr QuantizationRow kQuantizations[] = {
    {VREK_QUANTIZATION_ENCODING_BLOCK, ConstQuantization::Block, kFirstBlockArch, "tensor for block quantization"},
    {VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION, ConstQuantization::BlockExpansion, kFirstBlockArch,
     "tensors for blockwise expansion quantization"},
    {VREK_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK, ConstQuantization::BlockAsymmetric, kFirstBlockArch,
     "tensor for block asymmetric quantization"},
    {VREK_QUANTIZATION_ENCODING_VECTOR, ConstQuantization::Vector, kNoArch, "tensors for vector quantization"},
    {VREK_QUANTIZATION_ENCODING_MICROSCALING, ConstQuantization::MicroscalingBlockScales, kAnyArch,
     "tensor for microscaling block scales"},
};

QuantizationRow findQuantization(Vrek_QuantizationEncoding_t encoding) {
  const auto found = std::ranges::find(kQuantizations, encoding, &QuantizationRow::encoding);
  if (found != std::end(kQuantizations)) return *found;
  return {encoding, ConstQuantization::Axis, kAnyArch, "tensor for per-axis quantization"};
}

Status buildQuantizationNodes(const GraphCall& call, DaxelTensor& tensor) {
  const QuantizationRow row = findQuantization(tensor.clientTensor.quantizeParams.encoding);
  if (const uint32_t arch = call.device->settings.get(DeviceDaxelSettings::kDspArch); arch < row.leastArch) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_OP_CONFIG, "Op does not support %s encoding for dsp arch v%u\n",
                    quantEncodingToString(row.encoding), arch);
  }
  QuantizationNodes nodes;
  if (const Status status =
          call.router().constructConstQuantization(row.kind, *call.graph, tensor.clientTensor, nodes, call.env())) {
    return API_FAIL(status, "Failed to create static %s\n", row.constants);
  }
  tensor.settings.set(Settings::kScalesNode, nodes.scales);
  tensor.settings.set(Settings::kBlockScalesNode, nodes.blockScales);
  tensor.settings.set(Settings::kBlockOffsetsNode, nodes.blockOffsets);
  tensor.settings.set(Settings::kMicroscalingNode, nodes.microscaling);
  tensor.settings.set(Settings::kBlockSizesNode, nodes.blockSizes);
  return VREK_SUCCESS;
}

Status addGraphTensor(const GraphCall& call, const Vrek_Tensor_t& description) {
  DaxelGraph& graph = *call.graph;
  const uint32_t id = description.id;
  if (graph.isFinalized()) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_FINALIZED, "Unable to add node, a finalized graph cannot be modified\n");
  }
  const auto [entry, isNew] = graph.tensors.try_emplace(id, std::make_unique<DaxelTensor>(description));
  if (!isNew) return API_FAIL(VREK_TENSOR_ERROR_ALREADY_EXISTS, "tensor %u is already recorded\n", id);

  DaxelTensor& tensor = *entry->second;
  if (const Status status = place(call, tensor)) {
    graph.tensors.erase(entry);
    return API_FAIL(status, "Failed to append graph tensor %u.\n", id);
  }
  graph.tensorNames.insert(tensor.getName());
  if (description.type == VREK_TENSOR_TYPE_NULL) return VREK_SUCCESS;
  if (const Status status = buildQuantizationNodes(call, tensor)) return status;

  if (const auto& definition = tensor.inputDefinition) {
    API_VERBOSE("Graph %u appending graph tensor %u InputDef(id: %u idx: %u).\n", graph.handle, id, definition->node,
                definition->index);
  } else {
    API_VERBOSE("Graph %u appending graph tensor %u with no InputDef.\n", graph.handle, id);
  }
  return VREK_SUCCESS;
}

Status checkNewTensor(const GraphCall& call, const Vrek_Tensor_t& tensor) {
  if (!tensor.name) return API_FAIL(kInvalidParam, "Invalid empty tensor name provided\n");
  if (const Status status = validateGraphTensor(call, tensor)) {
    return API_FAIL(status, "exits with %" PRIu64 ", tensor parameters not supported\n", status);
  }
  if (const Status status = checkTensorClientBuffer(tensor)) {
    return API_FAIL(status, "exits with %" PRIu64 ", tensor buffer parameters not supported\n", status);
  }
  if (!call.graph->tensorNames.contains(tensor.name)) return VREK_SUCCESS;
  return API_FAIL(VREK_TENSOR_ERROR_ALREADY_EXISTS, "Tensor name %s already exists in the graph.\n", tensor.name);
}

}  // namespace

Status tensorCreateGraphTensor(Bundle& bundle, uint32_t graphHandle, Vrek_Tensor_t* tensor) {
  if (const Status status = checkCompositionSupported(bundle)) return status;
  GraphCall call(bundle, graphHandle);
  API_INFO("VrekTensor_createGraphTensor graph %u \n", graphHandle);
  if (const Status status = checkGraphOfTensors(call)) return status;
  if (!tensor) return API_FAIL(kNoTensor, "No tensor provided. Unable to create graph tensor\n");
  if (call.checkFound("create graph tensor")) return kNoTensor;
  if (!call.device) {
    return API_FAIL(kNoTensor, "Failed to find device of context with context id: %u\n", call.context->handle);
  }
  if (const Status status = call.enter(kNoTensor)) return status;
  if (const Status status = call.checkGraphValid()) return status;

  const GraphLock lock(*call.graph);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (const Status status = checkNewTensor(call, *tensor)) return status;
  tensor->id = bundle.nextTensorId++;
  API_VERBOSE("create Tensor Id %u for Tensor name %s\n", tensor->id, tensor->name);
  return addGraphTensor(call, *tensor);
}

Status tensorCreateContextTensor() {
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "VrekTensor_createContextTensor unsupported\n");
}

Status buildConstNode(const GraphCall& call, DaxelTensor& tensor, const Vrek_Tensor_t& data) {
  uint32_t nodeId = 0;
  if (const Status status = call.router().graphAddConstTensor(*call.graph, data, nodeId, call.env())) return status;
  call.graph->constNodes[nodeId] = {data.clientBuf.dataSize, tensor.getName()};
  define(tensor, 0, nodeId);
  return VREK_SUCCESS;
}

Status addUpdatableStaticTensor(DaxelGraph& graph, DaxelTensor& tensor) {
  if (tensor.clientTensor.type != VREK_TENSOR_TYPE_UPDATEABLE_STATIC) return VREK_SUCCESS;
  const Vrek_QuantizationEncoding_t encoding = tensor.clientTensor.quantizeParams.encoding;
  if (encoding == VREK_QUANTIZATION_ENCODING_BLOCK || encoding == VREK_QUANTIZATION_ENCODING_VECTOR ||
      encoding == VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION) {
    return API_FAIL(VREK_TENSOR_ERROR_UNSUPPORTED_TENSOR_PARAM,
                    "Updateable static tensor with BQ, VQ, LPBQ is not supported\n");
  }
  graph.updatableTensors.push_back(&tensor);
  return VREK_SUCCESS;
}

void retainStaticData(DaxelGraph& graph, DaxelTensor& tensor) {
  if (!hasStaticData(tensor.clientTensor)) return;
  Vrek_ClientBuffer_t& buffer = tensor.clientTensor.clientBuf;
  const auto* bytes = static_cast<const uint8_t*>(buffer.data);
  const auto [copy, isNew] =
      graph.retainedStaticData.try_emplace(tensor.clientTensor.id, bytes, bytes + buffer.dataSize);
  buffer.data = copy->second.data();
}

}  // namespace vrek::daxel

#include "backend/graphs/tensor_checks.h"

#include <algorithm>

#include "backend/router/supported_features.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidParam = VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM;
constexpr uint32_t kMaxRank = 6;

constexpr Vrek_TensorType_t kUnsupportedTypes[] = {
    VREK_TENSOR_TYPE_APP_READWRITE,     VREK_TENSOR_TYPE_UPDATEABLE_APP_READWRITE, VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE,
    VREK_TENSOR_TYPE_OPTIONAL_APP_READ, VREK_TENSOR_TYPE_OPTIONAL_APP_READWRITE,   VREK_TENSOR_TYPE_UNDEFINED};

Status enableBfloat16(const GraphCall& call) {
  if (!isFeatureSupported(call.supportedFeatures(), Feature::Bf16, 1)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "BFLOAT16 is unsupported on the current device\n");
  }
  DaxelGraph& graph = *call.graph;
  graph.requestedFeatures[Feature::Bf16] = graph.configuredFeatures[Feature::Bf16] = 1;
  graph.settings.set(GraphDaxelSettings::kBf16Enabled, true);
  API_VERBOSE("BF16 is enabled on graph ID %u name %s\n", graph.handle, graph.name().c_str());
  return VREK_SUCCESS;
}

Status checkSparseTensor(const Vrek_Tensor_t& tensor) {
  const Vrek_SparseParams_t sparse =
      tensor.version == VREK_TENSOR_VERSION_2 ? tensor.sparseParams : Vrek_SparseParams_t{VREK_SPARSE_LAYOUT_UNDEFINED};
  if (sparse.layout != VREK_SPARSE_LAYOUT_HYBRID_COO) {
    return API_FAIL(kInvalidParam, "Sparse layout %u is unsupported\n", sparse.layout);
  }
  if (tensor.type != VREK_TENSOR_TYPE_NATIVE && tensor.type != VREK_TENSOR_TYPE_UPDATEABLE_NATIVE) {
    return API_FAIL(kInvalidParam, "Sparse tensor cannot have tensor type %u\n", tensor.type);
  }
  if (sparse.numSpecifiedElements == 0) {
    return API_FAIL(kInvalidParam, "Sparse tensor cannot have 0 numSpecifiedElements\n");
  }
  if (sparse.numSparseDimensions <= tensor.rank) return VREK_SUCCESS;
  return API_FAIL(kInvalidParam, "Sparse tensor cannot have numSparseDimensions %u larger than its rank %u\n",
                  sparse.numSparseDimensions, tensor.rank);
}

Status checkWeightLayoutTensor(const Vrek_Tensor_t& tensor) {
  constexpr int32_t kCenteredOffset = -128;
  const auto refuse = [&](const char* what) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_TENSOR, "Detected tensor with unsupported %s been set to format%u.\n",
                    what, tensor.dataFormat);
  };
  if (tensor.dataType != VREK_DATATYPE_UFIXED_POINT_8) return refuse("data type");
  return tensor.quantizeParams.scaleOffset.offset == kCenteredOffset ? VREK_SUCCESS : refuse("encodings");
}

}  // namespace

Status checkGraphOfTensors(const GraphCall& call) {
  if (call.handle == 0) return API_FAIL(VREK_TENSOR_ERROR_INVALID_HANDLE, "Invalid NULL graph handle\n");
  if (call.graph) return VREK_SUCCESS;
  return API_FAIL(VREK_TENSOR_ERROR_INVALID_HANDLE, "Invalid graph handle 0x%x, cannot find graph with id %u\n",
                  call.handle, call.handle);
}

Status validateGraphTensor(const GraphCall& call, const Vrek_Tensor_t& tensor) {
  if (tensor.rank > kMaxRank) return API_FAIL(kInvalidParam, "Invalid tensor rank(%u)\n", tensor.rank);
  if (tensor.dataType == VREK_DATATYPE_BFLOAT_16) {
    if (const Status status = enableBfloat16(call)) return status;
  }
  if (const Status status = call.router().validateTensor(tensor)) return status;
  if (std::ranges::count(kUnsupportedTypes, tensor.type) != 0) {
    return API_FAIL(kInvalidParam, "tensor type %u not supported\n", tensor.type);
  }
  return tensor.dataFormat == VREK_TENSOR_DATA_FORMAT_SPARSE ? checkSparseTensor(tensor) : VREK_SUCCESS;
}

Status checkTensorClientBuffer(const Vrek_Tensor_t& tensor) {
  if (isStatic(tensor) == (tensor.clientBuf.data != nullptr)) return VREK_SUCCESS;
  if (isStatic(tensor)) {
    return API_FAIL(kInvalidParam,
                    "STATIC or UPDATEABLE_STATIC tensor client buffer should be not nullptr at tensor creation\n");
  }
  return API_FAIL(kInvalidParam, "tensor type %u client buffer should be nullptr at tensor creation\n", tensor.type);
}

Status checkIoTensorFormats(std::span<DaxelTensor* const> tensors, bool& hasWeightLayout) {
  for (const DaxelTensor* tensor : tensors) {
    if (tensor->clientTensor.dataFormat != VREK_TENSOR_DATA_FORMAT_DULMAR_WEIGHT_LAYOUT) continue;
    hasWeightLayout = true;
    return checkWeightLayoutTensor(tensor->clientTensor);
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

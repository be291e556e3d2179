// The router's side of building a graph node by node, and of writing it out.
#include "backend/router/graph_options.h"
#include "backend/router/router.h"
#include "formats/system_status.h"
#include "runtime_api/owned_graphs.h"

namespace vrek::daxel {
namespace {

struct ConstQuantizationRow {
  ConstQuantization kind;
  Vrek_QuantizationEncoding_t encoding;
  const char* name;
};

// A kind can have more than one row, as axis does, but no encoding stands twice under one kind, so
// a tensor matches one row at most.
constexpr ConstQuantizationRow kConstQuantizations[] = {
    {ConstQuantization::Axis, VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET, "axis"},
    {ConstQuantization::Axis, VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET, "bw axis"},
    {ConstQuantization::Block, VREK_QUANTIZATION_ENCODING_BLOCK, "block"},
    {ConstQuantization::BlockExpansion, VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION, "block expansion"},
    {ConstQuantization::Vector, VREK_QUANTIZATION_ENCODING_VECTOR, "vector"},
};

// Stands for a failed runtime call in the functions below, whatever code the runtime itself gave.
constexpr Status kRuntimeFailed = VREK_COMMON_ERROR_MEM_ALLOC;

}  // namespace

// Creates the graph in the runtime, which is handed the address of `core`. The option pairs are
// kept in a local vector because the runtime gets a bare pointer to them, which must stay valid
// through the call.
Status Router::graphCreate(const char* name, VelkorNNGraph*& core, const std::vector<GraphOption>& options,
                           velkor_nn_env_t env) {
  API_VERBOSE("RouterVelkor call Morlet graph create\n");
  const std::vector<optionpair> pairs = makeInitOptionPairs(options);
  if (kivra::init_graph(kivra::GraphOwner::Backend, env, &core, 0, pairs.data(), static_cast<uint32_t>(pairs.size())) ==
      0) {
    return VREK_SUCCESS;
  }
  return API_FAIL(kRuntimeFailed, "RouterVelkor graphCreate failed for graph %s\n", name);
}

Status Router::graphApiRecorderCreate(const char* name, VelkorNNGraph*&, const char*, velkor_nn_env_t) {
  API_VERBOSE("RouterVelkor call Morlet graph api recorder create\n");
  if (velkor_nn_create_graph_recorder() == 0) return VREK_SUCCESS;
  return API_FAIL(kRuntimeFailed, "RouterVelkor graphApiRecorderCreate failed for graph %s\n", name);
}

Status Router::validateTensor(const Vrek_Tensor_t& tensor) const {
  // Compares by number, so every format above the sparse one is refused. This comes before the
  // type test, so even a null tensor, whose data type is not checked, is refused for such a
  // format.
  if (tensor.dataFormat > VREK_TENSOR_DATA_FORMAT_SPARSE) {
    return API_FAIL(VREK_TENSOR_ERROR_UNSUPPORTED_TENSOR_PARAM, "tensor dataformat %u not supported\n",
                    tensor.dataFormat);
  }
  return tensor.type == VREK_TENSOR_TYPE_NULL ? VREK_SUCCESS : checkTensorDataType(tensor.dataType);
}

Status Router::graphAddNode(DaxelGraph& graph, const Vrek_OpConfig_t& config, uint32_t& nodeId, uint32_t,
                            velkor_nn_env_t) {
  const Status status = constructCommonNode(graph, config, nodeId);
  if (status) API_ERROR("Failed to construct common node for graph %u\n", graph.handle);
  return status;
}

Status Router::graphAddConstTensor(DaxelGraph& graph, const Vrek_Tensor_t& tensor, uint32_t& nodeId, velkor_nn_env_t) {
  const Status status = constructSubgraphConst(graph, tensor, nodeId);
  if (status) API_ERROR("Failed to construct const for graph %u\n", graph.handle);
  return status;
}

// Adds the constants for a tensor's quantization if its encoding belongs to `kind`. Otherwise the
// table adds nothing and the result is still success: asking for `Block` on a tensor with an axis
// encoding skips all five rows. Asking for `Axis` on a `BW_AXIS_SCALE_OFFSET` tensor skips the
// first row and uses the second.
Status Router::constructConstQuantization(ConstQuantization kind, DaxelGraph& graph, const Vrek_Tensor_t& tensor,
                                          QuantizationNodes& nodes, velkor_nn_env_t) {
  // This kind and the next are settled before the table, which has no rows for them: falling
  // through would report success.
  if (kind == ConstQuantization::BlockAsymmetric) return runHook(Hook::ConstructNonRpcGraph, {.graph = &graph});
  if (kind == ConstQuantization::MicroscalingBlockScales) {
    API_VERBOSE("Router.Velkor does not support createMicroscalingBlockScalesNode\n");
    return VREK_BACKEND_ERROR_NOT_SUPPORTED;
  }
  for (const ConstQuantizationRow& row : kConstQuantizations) {
    if (row.kind != kind || row.encoding != tensor.quantizeParams.encoding) continue;
    if (const Status status = addQuantConstNodes(graph, tensor, nodes)) {
      return API_FAIL(status, "Failed to construct const %s quantization\n", row.name);
    }
  }
  return VREK_SUCCESS;
}

// Appends one size to `sizes`, and only on success, so the caller's list is unchanged after a
// failure.
Status Router::getGraphSerializedSize(const DaxelGraph& graph, std::vector<uint64_t>& sizes, velkor_nn_env_t env) {
  if (const uint32_t cores = graph.settings.get(GraphDaxelSettings::kNumCores); cores != 1) {
    return API_FAIL(kSystemInvalidArgument, "Invalid number of cores (%u) specified for the graph %s\n", cores,
                    graph.name().c_str());
  }
  uint64_t size = 0;
  // With a null buffer and zero capacity, the call is made for the size alone.
  if (velkor_nn_serialize(env, core(graph), nullptr, 0, &size) != 0) {
    return API_FAIL(kRuntimeFailed, "Failed to serialize morletGraphHandle %u\n", graph.coreGraph);
  }
  // A zero size counts as a failure even though the runtime call succeeded.
  if (size == 0) return API_FAIL(kRuntimeFailed, "Graph %s size calculation failed\n", graph.name().c_str());
  sizes.push_back(size);
  return VREK_SUCCESS;
}

Status Router::graphSerialize(const DaxelGraph& graph, std::span<uint8_t> buffer, velkor_nn_env_t env) {
  if (graph.settings.get(GraphDaxelSettings::kNumCores) != 1) return VREK_SUCCESS;
  // Clamped before narrowing, since a plain cast wraps: a 5 GiB buffer would be passed as 1 GiB,
  // where this passes 4294967295 bytes.
  const auto capacity = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  uint64_t size = 0;
  if (velkor_nn_serialize(env, core(graph), buffer.data(), capacity, &size) == 0) return VREK_SUCCESS;
  return API_FAIL(kRuntimeFailed, "Graph %s serialization failed\n", graph.name().c_str());
}

}  // namespace vrek::daxel

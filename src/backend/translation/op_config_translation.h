// Translates the API's descriptions of tensors and ops into the graph runtime's terms. That runtime cannot prepare
// graphs, so the builders of nodes refuse.
#pragma once

#include <optional>

#include "backend/objects/graph.h"
#include "tensors/dtype.h"

namespace vrek::daxel {

// UNKNOWN for a type that the runtime lacks.
kivra::DType mapVrekDataTypeToDaxel(Vrek_DataType_t type);
Status checkTensorDataType(Vrek_DataType_t type);

// Where a node finds a tensor of this type: in a definition class, or for a static tensor in its constant node.
inline constexpr uint32_t kComputedDefinition = 0;
inline constexpr uint32_t kGraphInputDefinition = 2;
inline constexpr uint32_t kNullDefinition = 4;
std::optional<uint32_t> classifyInputDefinition(Vrek_TensorType_t type, uint32_t constNodeId);

enum class ConstQuantization { Axis, Block, BlockExpansion, Vector, BlockAsymmetric, MicroscalingBlockScales };

// The ids of the constant nodes that hold a tensor's quantization.
struct QuantizationNodes {
  uint32_t scales = 0;
  uint32_t blockScales = 0;
  uint32_t blockOffsets = 0;
  uint32_t microscaling = 0;
  uint32_t blockSizes = 0;
};

Status constructCommonNode(DaxelGraph& graph, const Vrek_OpConfig_t& config, uint32_t& nodeId);
Status constructSubgraphConst(DaxelGraph& graph, const Vrek_Tensor_t& tensor, uint32_t& nodeId);
Status addQuantConstNodes(DaxelGraph& graph, const Vrek_Tensor_t& tensor, QuantizationNodes& nodes);

}  // namespace vrek::daxel

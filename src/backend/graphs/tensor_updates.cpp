#include "backend/graphs/tensor_updates.h"

#include <algorithm>

#include "backend/graphs/tensor_checks.h"

namespace vrek::daxel {
namespace {

using Settings = TensorDaxelSettings;

constexpr Status kInvalidParam = VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM;

bool haveSameForm(const Vrek_Tensor_t& one, const Vrek_Tensor_t& other) {
  return one.type == other.type && one.dataFormat == other.dataFormat && one.dataType == other.dataType &&
         one.rank == other.rank && one.memType == other.memType &&
         std::ranges::equal(arrayOf(one.dimensions, one.rank), arrayOf(other.dimensions, other.rank));
}

Status reconcileQuantization(Vrek_Tensor_t& update, const DaxelTensor& base) {
  const Vrek_QuantizeParams_t& prepared = base.clientTensor.quantizeParams;
  Vrek_QuantizeParams_t& given = update.quantizeParams;
  if (base.settings.get(Settings::kQuantizationFixed)) given = prepared;
  if (given.definition == prepared.definition && given.encoding == prepared.encoding) return VREK_SUCCESS;
  return API_FAIL(kInvalidParam, "The quant encodings for tensor %s are different from base \n\n", update.name);
}

Status takeUpdate(DaxelGraph& graph, Vrek_Tensor_t& update, const DaxelTensor& base) {
  if (!haveSameForm(update, base.clientTensor)) {
    return API_FAIL(kInvalidParam, "Tensor %s does not match any updatable tensors\n", update.name);
  }
  if (const Status status = reconcileQuantization(update, base)) return status;
  if (const Status status = checkTensorClientBuffer(update)) return status;

  DaxelTensor& kept =
      *graph.updatedTensors.try_emplace(base.clientTensor.id, std::make_unique<DaxelTensor>(update)).first->second;
  kept.inputDefinition = base.inputDefinition;
  for (const auto node : {Settings::kScalesNode, Settings::kBlockScalesNode, Settings::kBlockSizesNode}) {
    kept.settings.set(node, base.settings.get(node));
  }
  return VREK_SUCCESS;
}

}  // namespace

Status updateGraphTensors(Bundle& bundle, uint32_t graphHandle, Vrek_Tensor_t** tensors, uint64_t count) {
  API_VERBOSE("updateGraphTensors graph %u \n", graphHandle);
  const GraphCall call(bundle, graphHandle);
  if (const Status status = checkGraphOfTensors(call)) return status;
  DaxelGraph& graph = *call.graph;
  const GraphLock lock(graph);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (!graph.isFinalized()) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED,
                    "Before calling updateGraphTensor, Graph must be finalized\n");
  }

  std::map<std::string_view, const DaxelTensor*> updatable;
  for (const DaxelTensor* tensor : graph.updatableTensors) updatable[tensor->getName()] = tensor;

  for (uint64_t index = 0; index < count; ++index) {
    Vrek_Tensor_t* update = tensors ? tensors[index] : nullptr;
    if (!update || !update->name) return API_FAIL(kInvalidParam, "No tensor or no tensor name provided\n");
    const auto base = updatable.find(update->name);
    if (base == updatable.end()) {
      return API_FAIL(VREK_TENSOR_ERROR_INCOMPATIBLE_TENSOR_UPDATE, "Tensor %s not found in the updatable tensors\n",
                      update->name);
    }
    if (const Status status = takeUpdate(graph, *update, *base->second)) return status;
  }
  graph.settings.set(GraphDaxelSettings::kTensorUpdateStage, kTensorsUpdated);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel

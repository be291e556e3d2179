// A tensor that a client declared for a graph: a copy of its description, with the arrays that the backend needs after
// the declaring call has returned.
#pragma once

#include <vrek/tensor.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/settings/settings.h"

namespace vrek::daxel {
inline namespace object {

// The quantization values of an updatable tensor, which an update is compared with and may replace.
struct UpdatableQuantParams {
  std::vector<float> scales;
  std::vector<uint8_t> blockScales8;
  std::vector<uint16_t> blockScales16;
  std::vector<uint32_t> words;  // the encoding's geometry
};

// Where the nodes that read a tensor find it in the core graph.
struct InputDefinition {
  uint32_t node = 0;
  uint32_t index = 0;  // among the node's outputs
};

class DaxelTensor {
 public:
  DaxelTensor();
  explicit DaxelTensor(const Vrek_Tensor_t& description);

  const std::string& getName() const { return name_; }
  void setName(std::string name);
  std::span<const uint32_t> preparedDims() const { return preparedDims_; }

  bool isUpdatableType() const;
  const UpdatableQuantParams& updatableQuantParams() const { return updatable_; }
  // Collects them again from `clientTensor`.
  void refreshUpdatableQuantParams();

  // Its name, dimensions and dynamic flags point into this object, and so do the per-axis encodings of inputs and
  // outputs. Other encodings and the data still point to the client's memory.
  Vrek_Tensor_t clientTensor;
  SettingsStore<TensorDaxelSettings> settings;
  std::optional<InputDefinition> inputDefinition;

 private:
  void ownAxisEncoding();

  std::string name_;
  std::vector<uint32_t> preparedDims_;
  std::vector<uint32_t> currentDims_;
  std::vector<uint8_t> dynamicDimFlags_;
  std::vector<Vrek_ScaleOffset_t> axisScaleOffsets_;
  std::vector<float> bwScales_;
  std::vector<int32_t> bwOffsets_;
  UpdatableQuantParams updatable_;
};

}  // namespace object

constexpr bool isStatic(const Vrek_Tensor_t& tensor) {
  return tensor.type == VREK_TENSOR_TYPE_STATIC || tensor.type == VREK_TENSOR_TYPE_UPDATEABLE_STATIC;
}
constexpr bool hasStaticData(const Vrek_Tensor_t& tensor) {
  return isStatic(tensor) && tensor.clientBuf.data && tensor.clientBuf.dataSize != 0;
}

bool hasDynamicDimensions(const Vrek_Tensor_t& tensor);

// Computed in single precision, and 0 for rank 0: a figure for reports, not for checking a buffer.
uint64_t calculateTensorDataSize(const Vrek_Tensor_t& tensor);

}  // namespace vrek::daxel

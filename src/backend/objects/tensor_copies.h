// Working copies of a graph's input or output descriptions, which one execution fills with the client's buffers.
#pragma once

#include <span>
#include <vector>

#include "backend/objects/tensor.h"

namespace vrek::daxel {

// Each copy has dimensions of its own. Assigning again reuses the storage.
class TensorCopies {
 public:
  TensorCopies() = default;
  TensorCopies(TensorCopies&&) = default;
  TensorCopies& operator=(TensorCopies&&) = default;

  void assign(std::span<DaxelTensor* const> originals) {
    tensors_.resize(originals.size());
    dimensions_.resize(originals.size());
    for (size_t index = 0; index < originals.size(); ++index) {
      const auto prepared = originals[index]->preparedDims();
      dimensions_[index].assign(prepared.begin(), prepared.end());
      tensors_[index] = originals[index]->clientTensor;
      tensors_[index].rank = static_cast<uint32_t>(prepared.size());
      tensors_[index].dimensions = prepared.empty() ? nullptr : dimensions_[index].data();
    }
  }

  std::span<Vrek_Tensor_t> tensors() { return tensors_; }
  std::span<const Vrek_Tensor_t> tensors() const { return tensors_; }

 private:
  std::vector<Vrek_Tensor_t> tensors_;
  std::vector<std::vector<uint32_t>> dimensions_;
};

// The operands of one execution, in the graph's order. Their dimensions are those of one batch.
struct ExecutionTensors {
  TensorCopies inputs;
  TensorCopies outputs;
  uint32_t batchMultiplier = 1;
};

}  // namespace vrek::daxel

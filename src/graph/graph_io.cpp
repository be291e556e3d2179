/*
 * Resolves tensor indexes to pointers, null when out of range, and copies buffer pointers out of
 * the tensors and back in one fixed order.
 */
#include "graph/graph_io.h"

#include <utility>

#include "platform/log.h"
#include "tensors/serial/deserz.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

Tensor* element_or_null(std::span<Tensor* const> tensors, int32_t index) {
  return index >= 0 && std::cmp_less(index, tensors.size()) ? tensors[index] : nullptr;
}

}  // namespace

GraphIo::GraphIo(std::vector<Tensor*> inputs, std::vector<Tensor*> outputs, size_t state_count)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)), state_count_(state_count) {
  // outputs() subtracts this count from the size, which would wrap if the count were larger.
  if (state_count > outputs_.size()) throw deser_error("more persistent-state tensors than outputs");
  saved_buffers_.reserve(inputs_.size() + outputs_.size());
}

Tensor* GraphIo::get_input_output_tensor(int32_t index, bool input) const {
  // Searches the whole output list: with 3 outputs and a state_count of 1, output index 2 gives
  // persistent-state tensor 0.
  return element_or_null(input ? inputs_ : outputs_, index);
}

Tensor* GraphIo::get_persistent_state_tensor(int32_t index) const {
  Tensor* tensor = element_or_null(persistent_state(), index);
  if (tensor == nullptr) KIVRA_ERROR("graph", 2796, "Bad index %d for graph persistent state tensor\n", index);
  return tensor;
}

void GraphIo::save_buffers() {
  saved_buffers_.clear();
  for (const Tensor* tensor : inputs()) saved_buffers_.push_back(const_cast<void*>(tensor->raw_data()));
  for (const Tensor* tensor : outputs()) saved_buffers_.push_back(const_cast<void*>(tensor->raw_data()));
}

// Needs an earlier save_buffers, since it reads one saved pointer per tensor without checking the
// length. Persistent-state tensors are in neither loop and keep their current buffers.
void GraphIo::restore_buffers() const {
  auto buffer = saved_buffers_.begin();
  for (Tensor* tensor : inputs()) tensor->set_raw_data_despite_danger(*buffer++);
  for (Tensor* tensor : outputs()) tensor->set_raw_data_despite_danger(*buffer++);
}

}  // namespace kivra

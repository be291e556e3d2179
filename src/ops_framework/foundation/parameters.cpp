#include "ops_framework/foundation/parameters.h"

#include <cstdint>
#include <stdexcept>

namespace kivra::detail {
namespace {

const void* checked_element(const Tensor& tensor, size_t index) {
  if (tensor.type().is_shape() || index >= tensor.element_count())
    throw std::out_of_range("operand has too few elements");
  return tensor.element_addr(index);
}

size_t contiguous_bytes(const Tensor& tensor) {
  if (tensor.type().is_scalar()) return tensor.element_bytes();
  return tensor.blocktab_len() != 0 ? tensor.blocktab_blocksize_bytes() : 0;
}

}  // namespace

float real_value(const Tensor& tensor, size_t index) { return tensor.interface().read(checked_element(tensor, index)); }

int64_t integer_value(const Tensor& tensor, size_t index) {
  if (tensor.dtype() == DType::Int32) return load_unaligned<int32_t>(checked_element(tensor, index));
  if (tensor.dtype() == DType::Int64) return load_unaligned<int64_t>(checked_element(tensor, index));
  return truncate_to<int64_t>(real_value(tensor, index));
}

std::span<std::byte> checked_bytes(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes) {
  const size_t size = contiguous_bytes(tensor);
  if (offset > size || count > (size - offset) / item_bytes) throw std::out_of_range("parameter tensor is too small");
  if (size == 0) return {};
  return {static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())) + offset, size - offset};
}

void check_alignment(const void* data, size_t alignment) {
  if (reinterpret_cast<uintptr_t>(data) % alignment != 0) throw std::invalid_argument("parameter tensor is misaligned");
}

}  // namespace kivra::detail

/*
 * Bounds-checks access to parameter tensors, by element index or by byte offset. Element reads
 * look up the address first and answer nothing when there is none. Byte access measures one
 * contiguous stretch, then hands out all of it from the offset on, not just the items asked for.
 * The throwing form wraps the optional one, so both accept the same ranges.
 */
#include "ops_framework/foundation/parameters.h"

#include <cstdint>
#include <stdexcept>

namespace kivra::detail {
namespace {

const void* element_or_null(const Tensor& tensor, size_t index) {
  if (tensor.type().is_shape() || index >= tensor.element_count()) return nullptr;
  return tensor.element_addr(index);
}

size_t contiguous_bytes(const Tensor& tensor) {
  if (tensor.type().is_scalar()) return tensor.element_bytes();
  // Only the first block counts; with no blocks, just zero items at offset 0 fit.
  return tensor.blocktab_len() != 0 ? tensor.blocktab_blocksize_bytes() : 0;
}

}  // namespace

std::optional<float> real_value(const Tensor& tensor, size_t index) {
  const void* const element = element_or_null(tensor, index);
  if (!element) return std::nullopt;
  return tensor.interface().read(element);
}

std::optional<int64_t> integer_value(const Tensor& tensor, size_t index) {
  const void* const element = element_or_null(tensor, index);
  if (!element) return std::nullopt;
  // Going through float would round integers that need more than 24 bits, such as 16777217.
  if (tensor.dtype() == DType::Int32) return load_unaligned<int32_t>(element);
  if (tensor.dtype() == DType::Int64) return load_unaligned<int64_t>(element);
  return truncate_to<int64_t>(tensor.interface().read(element));
}

std::optional<std::span<std::byte>> bytes_within(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes) {
  const size_t size = contiguous_bytes(tensor);
  // Subtracting and dividing cannot wrap: of 10 bytes, offset 4 leaves 6, and 6 / 4 is 1, so two
  // 4-byte items are refused.
  if (offset > size || count > (size - offset) / item_bytes) return std::nullopt;
  if (size == 0) return std::span<std::byte>();
  return std::span(static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())) + offset, size - offset);
}

std::span<std::byte> checked_bytes(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes) {
  const std::optional<std::span<std::byte>> bytes = bytes_within(tensor, offset, count, item_bytes);
  if (!bytes) throw std::out_of_range("parameter tensor is too small");
  return *bytes;
}

void check_alignment(const void* data, size_t alignment) {
  if (!is_aligned(data, alignment)) throw std::invalid_argument("parameter tensor is misaligned");
}

void throw_missing_element() { throw std::out_of_range("operand has too few elements"); }

}  // namespace kivra::detail

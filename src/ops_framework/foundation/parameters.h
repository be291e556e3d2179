// Reading the small operands of an op: scalars, tables, and the records that the host has prepared.
//
// Their sizes come from the graph, so every read is checked. One that reaches beyond its tensor throws, which fails the
// execution.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <type_traits>

#include "kernels/arithmetic.h"
#include "platform/unaligned.h"
#include "tensors/tensor.h"

namespace kivra {
namespace detail {

float real_value(const Tensor& tensor, size_t index);
int64_t integer_value(const Tensor& tensor, size_t index);

// The tensor's buffer, first block or scalar value, which must hold `count` items from `offset` bytes on.
std::span<std::byte> checked_bytes(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes);
void check_alignment(const void* data, size_t alignment);

}  // namespace detail

// The value that an element stands for, in a tensor of any type; `index` counts in row-major order. Plain integers are
// read exactly. Other values round towards zero when an integer is asked for, and saturate.
template <typename T>
T scalar(const Tensor& tensor, size_t index = 0) {
  if constexpr (std::same_as<T, bool>) {
    return detail::real_value(tensor, index) != 0;
  } else if constexpr (std::integral<T>) {
    return saturate_cast<T>(detail::integer_value(tensor, index));
  } else {
    return T(detail::real_value(tensor, index));
  }
}

// A copy of the record that lies `offset` bytes into a parameter tensor.
template <typename Record>
Record read_record(const Tensor& tensor, size_t offset = 0) {
  return load_unaligned<Record>(detail::checked_bytes(tensor, offset, 1, sizeof(Record)).data());
}

template <typename Record>
void write_record(Tensor& tensor, const Record& record, size_t offset = 0) {
  store_unaligned(detail::checked_bytes(tensor, offset, 1, sizeof(Record)).data(), record);
}

// All that a parameter tensor stores, as items of any type, of which there must be `at_least`. A graph may place the
// tensor anywhere in its pool, so one that does not lie on a boundary of the items is refused.
template <typename T>
std::span<T> writable_span(Tensor& tensor, size_t at_least = 0) {
  const std::span<std::byte> bytes = detail::checked_bytes(tensor, 0, at_least, sizeof(T));
  detail::check_alignment(bytes.data(), alignof(T));
  return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
}

template <typename T>
std::span<const T> parameter_span(const Tensor& tensor, size_t at_least = 0) {
  return writable_span<const T>(const_cast<Tensor&>(tensor), at_least);
}

}  // namespace kivra

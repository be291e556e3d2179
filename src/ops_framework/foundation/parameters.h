// Reading the small operands of an op: scalars, tables, and the records that the host has prepared.
//
// Their sizes come from the graph, so every read is checked. One that reaches beyond its tensor throws, which fails the
// execution and leaves the graph unusable: the graph's own records are wrong. Where the index or offset of a read comes
// from data that other ops computed, the `try_` forms answer nothing instead, and the op answers a status:
//
//   const std::optional<Box> box = try_read_record<Box>(boxes, index * sizeof(Box));
//   if (!box) return GraphStatus::BadInput;
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "kernels/arithmetic.h"
#include "platform/align.h"
#include "platform/unaligned.h"
#include "tensors/tensor.h"

namespace kivra {
namespace detail {

// Nothing if the tensor has no element `index`.
std::optional<float> real_value(const Tensor& tensor, size_t index);
std::optional<int64_t> integer_value(const Tensor& tensor, size_t index);

// The tensor's buffer, first block or scalar value from `offset` bytes on; nothing unless it holds `count` items there.
std::optional<std::span<std::byte>> bytes_within(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes);

// The same, or throws.
std::span<std::byte> checked_bytes(const Tensor& tensor, size_t offset, size_t count, size_t item_bytes);
void check_alignment(const void* data, size_t alignment);
[[noreturn]] void throw_missing_element();

template <typename T>
std::optional<T> scalar_if_present(const Tensor& tensor, size_t index) {
  if constexpr (std::same_as<T, bool>) {
    const std::optional<float> value = real_value(tensor, index);
    return value ? std::optional<bool>(*value != 0) : std::nullopt;
  } else if constexpr (std::integral<T>) {
    const std::optional<int64_t> value = integer_value(tensor, index);
    return value ? std::optional<T>(saturate_cast<T>(*value)) : std::nullopt;
  } else {
    const std::optional<float> value = real_value(tensor, index);
    return value ? std::optional<T>(T(*value)) : std::nullopt;
  }
}

template <typename T>
std::optional<std::span<T>> span_if_present(Tensor& tensor, size_t at_least) {
  const std::optional<std::span<std::byte>> bytes = bytes_within(tensor, 0, at_least, sizeof(T));
  if (!bytes || !is_aligned(bytes->data(), alignof(T))) return std::nullopt;
  return std::span<T>(reinterpret_cast<T*>(bytes->data()), bytes->size() / sizeof(T));
}

}  // namespace detail

// The value that an element stands for, in a tensor of any type; `index` counts in row-major order. Plain integers are
// read exactly. Other values round towards zero when an integer is asked for, and saturate.
template <typename T>
T scalar(const Tensor& tensor, size_t index = 0) {
  const std::optional<T> value = detail::scalar_if_present<T>(tensor, index);
  if (!value) detail::throw_missing_element();
  return *value;
}

// Nothing if the tensor has no element `index`.
template <typename T>
std::optional<T> try_scalar(const Tensor& tensor, size_t index = 0) {
  return detail::scalar_if_present<T>(tensor, index);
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

// Nothing, or false, if the record does not lie inside the tensor.
template <typename Record>
std::optional<Record> try_read_record(const Tensor& tensor, size_t offset = 0) {
  const std::optional<std::span<std::byte>> bytes = detail::bytes_within(tensor, offset, 1, sizeof(Record));
  return bytes ? std::optional(load_unaligned<Record>(bytes->data())) : std::nullopt;
}

template <typename Record>
bool try_write_record(Tensor& tensor, const Record& record, size_t offset = 0) {
  const std::optional<std::span<std::byte>> bytes = detail::bytes_within(tensor, offset, 1, sizeof(Record));
  if (bytes) store_unaligned(bytes->data(), record);
  return bytes.has_value();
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

// Nothing if the tensor holds fewer than `at_least` items or is off their boundary.
template <typename T>
std::optional<std::span<T>> try_writable_span(Tensor& tensor, size_t at_least = 0) {
  return detail::span_if_present<T>(tensor, at_least);
}

template <typename T>
std::optional<std::span<const T>> try_parameter_span(const Tensor& tensor, size_t at_least = 0) {
  return detail::span_if_present<const T>(const_cast<Tensor&>(tensor), at_least);
}

// A real value as a signed 32-bit integer, truncated toward zero: a NaN reads as -1, and values beyond the range
// saturate.
inline int32_t truncated_int32(float value) {
  if (std::isnan(value)) return -1;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace kivra

// What an op asks about the shapes of its operands before it writes, and how a generic form gives its output the sizes
// of its result. None of these logs or fails, because each op has its own message and status.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "tensors/tensor_map.h"

namespace kivra {

// Whether all have the rank and the sizes of the first.
bool same_dims(const Tensor& first, const std::derived_from<Tensor> auto&... others) {
  return (std::ranges::equal(first.dims(), others.dims()) && ...);
}

// Stands in `has_dims` for a size that does not matter.
inline constexpr ptrdiff_t kAnySize = -1;

bool has_dims(const Tensor& tensor, const Index4& sizes);

// The same rank, and the same sizes except along one axis.
bool same_dims_except(const Tensor& a, const Tensor& b, size_t axis);

// The same rank, and along every axis either the size of `to` or 1.
bool broadcasts_to(const Tensor& from, const Tensor& to);

// The first of the four axes along which operands that broadcast against each other cannot: where two of them differ
// in size and neither has size 1. Nothing if there is none.
std::optional<size_t> broadcast_clash(std::initializer_list<const Tensor*> operands);
inline std::optional<size_t> broadcast_clash(const Tensor& a, const Tensor& b) { return broadcast_clash({&a, &b}); }

// Whether `out` has, along each of the four axes, the largest size of the operands, and each of theirs is either that
// or 1: the shape of an elementwise result of operands broadcast against each other.
bool is_broadcast_of(const Tensor& out, std::initializer_list<const Tensor*> operands);
inline bool is_broadcast_of(const Tensor& out, const Tensor& a, const Tensor& b) {
  return is_broadcast_of(out, {&a, &b});
}

// Gives `out` these sizes within the storage that the graph prepared for it (see Tensor::set_dims), as generic forms do
// with their results. An output of another rank than four takes no sizes and must have these already. False, with
// nothing changed, where they do not fit.
bool take_sizes(Tensor& out, const Index4& sizes);

// Whether a blocked tensor's first element is the first of a block. True of every other tensor.
bool starts_at_block(const Tensor& tensor);

// Whether equal stored elements stand for equal values.
bool same_encoding(const Tensor& a, const Tensor& b);

// The elements that a tensor holds values for: none for one of sizes alone, however many its sizes claim.
inline size_t stored_values(const Tensor& tensor) { return tensor.layout().has_storage() ? tensor.element_count() : 0; }

// Whether every tensor holds values, rather than sizes alone.
inline bool hold_values(std::initializer_list<const Tensor*> tensors) {
  return std::ranges::all_of(tensors, [](const Tensor* tensor) { return tensor->layout().has_storage(); });
}

// Whether every tensor has at most four axes. Ops that read by batch, row, column and channel refuse more: the sizes
// name a tensor's first four axes, while such an element's coordinates name its last four.
inline bool have_four_axes(std::initializer_list<const Tensor*> tensors) {
  return std::ranges::all_of(tensors, [](const Tensor* tensor) { return tensor->rank() <= 4; });
}

// An axis below `rank`, where a negative one counts from the end; nothing if there is no such axis.
std::optional<size_t> resolve_axis(int64_t axis, size_t rank);

enum class NegativeIndices : uint8_t { Refused, FromEnd };

// A position below `size`, for an index that may come from data; nothing if there is no such position.
std::optional<size_t> resolve_index(int64_t index, size_t size, NegativeIndices negatives = NegativeIndices::Refused);

// How many positions a window of `span` elements has in `size` elements. 0 if it does not fit or the stride is 0.
constexpr size_t window_count(size_t size, size_t span, size_t stride) {
  return stride == 0 || span > size ? 0 : (size - span) / stride + 1;
}

}  // namespace kivra

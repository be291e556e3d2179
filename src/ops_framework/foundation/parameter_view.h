// Arrays that the host lays out in parameter tensors (reduction plans, rotary tables, transpose records) as row-major
// items of any rank, read through checked coordinates:
//
//   const ParameterView<int32_t, 2> plan(plan_tensor, {axes, 3}, sizeof(PlanHeader));
//   for (size_t axis = 0; axis < plan.dim(0); ++axis) first[axis] = plan(axis, 0);
//   const std::optional<float> angle = table.find(position, pair);  // none for a position computed wrongly
//
// The sizes are multiplied without wrapping and compared with the bytes that the tensor holds when the view is made,
// which throws if they do not fit: a view of the graph's own constants that fails is the graph's fault. `of` answers
// nothing instead, for sizes read from data. Coordinates are checked on every read: `operator()` throws, `find`
// answers nothing, `contains` says which it will be. Items are copied out, so they may lie on any boundary.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>

#include "platform/unaligned.h"
#include "tensors/tensor.h"

namespace kivra {
namespace detail {

// The tensor's bytes from `offset` on, as parameter readers see them: the buffer, the first block or a scalar.
std::span<const std::byte> parameter_bytes(const Tensor& tensor, size_t offset);

// The product of `sizes`, or nothing if it does not fit in `limit`.
std::optional<size_t> bounded_volume(std::span<const size_t> sizes, size_t limit);

}  // namespace detail

template <typename T, size_t kRank>
class ParameterView {
  static_assert(std::is_trivially_copyable_v<T> && kRank >= 1);

 public:
  using Sizes = std::array<size_t, kRank>;

  // Throws unless `bytes` holds all the items.
  ParameterView(std::span<const std::byte> bytes, const Sizes& sizes) : ParameterView(checked(bytes, sizes)) {}
  ParameterView(const Tensor& tensor, const Sizes& sizes, size_t offset = 0)
      : ParameterView(detail::parameter_bytes(tensor, offset), sizes) {}

  static std::optional<ParameterView> of(std::span<const std::byte> bytes, const Sizes& sizes) {
    const std::optional<size_t> count = detail::bounded_volume(sizes, bytes.size() / sizeof(T));
    if (!count) return std::nullopt;
    return ParameterView(bytes.data(), sizes);
  }
  static std::optional<ParameterView> of(const Tensor& tensor, const Sizes& sizes, size_t offset = 0) {
    try {
      return of(detail::parameter_bytes(tensor, offset), sizes);
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }

  const Sizes& sizes() const { return sizes_; }
  size_t dim(size_t axis) const { return sizes_[axis]; }
  size_t size() const { return sizes_[0]; }
  // The bytes that the items cover, for finding what the host put after them.
  size_t bytes() const { return volume() * sizeof(T); }

  template <std::integral... Index>
  requires(sizeof...(Index) == kRank) bool contains(Index... index) const {
    size_t axis = 0;
    return ((index >= 0 && static_cast<size_t>(index) < sizes_[axis++]) && ...);
  }

  template <std::integral... Index>
  requires(sizeof...(Index) == kRank) T operator()(Index... index) const {
    if (!contains(index...)) throw std::out_of_range("coordinates outside a parameter array");
    return load_unaligned<T>(item(index...));
  }

  // The item, or nothing outside the array.
  template <std::integral... Index>
  requires(sizeof...(Index) == kRank) std::optional<T> find(Index... index)
  const {
    if (!contains(index...)) return std::nullopt;
    return load_unaligned<T>(item(index...));
  }

  // The array at one index of the first axis.
  template <std::integral Index>
  requires(kRank > 1) ParameterView<T, kRank - 1>
  operator[](Index index) const {
    if (index < 0 || static_cast<size_t>(index) >= sizes_[0]) throw std::out_of_range("row outside a parameter array");
    return {data_ + static_cast<size_t>(index) * (volume() / sizes_[0]) * sizeof(T), tail(sizes_)};
  }

  // The items of an array of rank 1 as a span, for kernels; throws unless they lie on their boundary.
  std::span<const T> span() const requires(kRank == 1) {
    if (reinterpret_cast<uintptr_t>(data_) % alignof(T) != 0) throw std::invalid_argument("misaligned parameter array");
    return {reinterpret_cast<const T*>(data_), sizes_[0]};
  }

 private:
  template <typename, size_t>
  friend class ParameterView;

  ParameterView(const std::byte* data, const Sizes& sizes) : data_(data), sizes_(sizes) {}

  static ParameterView checked(std::span<const std::byte> bytes, const Sizes& sizes) {
    if (!detail::bounded_volume(sizes, bytes.size() / sizeof(T))) {
      throw std::out_of_range("parameter tensor is too small for its array");
    }
    return ParameterView(bytes.data(), sizes);
  }

  static std::array<size_t, (kRank > 1 ? kRank - 1 : 1)> tail(const Sizes& sizes) {
    std::array<size_t, (kRank > 1 ? kRank - 1 : 1)> rest{};
    for (size_t axis = 1; axis < kRank; ++axis) rest[axis - 1] = sizes[axis];
    return rest;
  }

  size_t volume() const {
    size_t count = 1;
    for (const size_t size : sizes_) count *= size;
    return count;
  }

  template <typename... Index>
  const std::byte* item(Index... index) const {
    size_t offset = 0, axis = 0;
    ((offset = offset * sizes_[axis++] + static_cast<size_t>(index)), ...);
    return data_ + offset * sizeof(T);
  }

  const std::byte* data_;
  Sizes sizes_;
};

}  // namespace kivra

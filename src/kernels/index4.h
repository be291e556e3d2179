// Numbers, one for each axis: a position, the sizes of a box, or strides. `Index4` names the four axes of an
// activation; `IndexN` holds any rank up to kMaxAxes, and an `Index4` is one of rank 4.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace kivra {

struct Index4 {
  static constexpr size_t kAxes = 4;

  ptrdiff_t batch = 0;
  ptrdiff_t height = 0;
  ptrdiff_t width = 0;
  ptrdiff_t depth = 0;

  constexpr Index4() = default;
  constexpr Index4(std::integral auto b, std::integral auto h, std::integral auto w, std::integral auto d)
      : batch(b), height(h), width(w), depth(d) {}
  template <std::integral T>
  constexpr Index4(const std::array<T, kAxes>& values) : Index4(values[0], values[1], values[2], values[3]) {}

  constexpr ptrdiff_t& operator[](size_t axis) { return this->*kMembers[axis]; }
  constexpr ptrdiff_t operator[](size_t axis) const { return this->*kMembers[axis]; }

  // A copy with another number on one axis. Index4().with(axis, n) is a step of n along that axis.
  constexpr Index4 with(size_t axis, ptrdiff_t value) const {
    Index4 changed = *this;
    changed[axis] = value;
    return changed;
  }

  // As the sizes of a box: whether it holds no element, and how many it holds.
  constexpr bool empty() const { return batch <= 0 || height <= 0 || width <= 0 || depth <= 0; }
  constexpr size_t volume() const { return empty() ? 0 : static_cast<size_t>(batch) * height * width * depth; }

  constexpr Index4 operator+(const Index4& other) const {
    return {batch + other.batch, height + other.height, width + other.width, depth + other.depth};
  }
  constexpr Index4 operator-(const Index4& other) const {
    return {batch - other.batch, height - other.height, width - other.width, depth - other.depth};
  }
  bool operator==(const Index4&) const = default;

 private:
  static constexpr ptrdiff_t Index4::*kMembers[kAxes] = {&Index4::batch, &Index4::height, &Index4::width,
                                                         &Index4::depth};
};

// Calls visit(b, h, w, d) for every position in a box, in row-major order.
template <typename Visitor>
void for_each_index(const Index4& sizes, Visitor&& visit) {
  if (sizes.empty()) return;
  for (ptrdiff_t b = 0; b < sizes.batch; ++b) {
    for (ptrdiff_t h = 0; h < sizes.height; ++h) {
      for (ptrdiff_t w = 0; w < sizes.width; ++w) {
        for (ptrdiff_t d = 0; d < sizes.depth; ++d) visit(b, h, w, d);
      }
    }
  }
}

// The numbers of a box of any rank up to kMaxAxes. Those beyond the rank are 0. Braces make one of two or more
// numbers, {2, 3, 4, 5, 6}; a single number is written IndexN(n), so that no integer turns into one unasked.
class IndexN {
 public:
  static constexpr size_t kMaxAxes = 6;

  constexpr IndexN() = default;
  template <std::integral... T>
  requires(sizeof...(T) >= 1 && sizeof...(T) <= kMaxAxes) constexpr explicit(sizeof...(T) == 1) IndexN(T... values)
      : values_{static_cast<ptrdiff_t>(values)...}, rank_(sizeof...(T)) {}
  constexpr IndexN(const Index4& four) : IndexN(four.batch, four.height, four.width, four.depth) {}
  template <std::integral T, size_t kRank>
  requires(kRank <= kMaxAxes) constexpr IndexN(const std::array<T, kRank>& values)
      : IndexN(of(std::span<const T>(values))) {}

  // Throws beyond kMaxAxes numbers.
  template <std::integral T>
  static constexpr IndexN of(std::span<const T> values) {
    if (values.size() > kMaxAxes) throw std::invalid_argument("too many axes");
    IndexN index;
    index.rank_ = values.size();
    for (size_t i = 0; i < values.size(); ++i) index.values_[i] = static_cast<ptrdiff_t>(values[i]);
    return index;
  }
  static constexpr IndexN filled(size_t rank, ptrdiff_t value) {
    IndexN index;
    index.rank_ = rank;
    for (size_t i = 0; i < rank; ++i) index.values_[i] = value;
    return index;
  }

  constexpr size_t rank() const { return rank_; }
  constexpr ptrdiff_t& operator[](size_t axis) { return values_[axis]; }
  constexpr ptrdiff_t operator[](size_t axis) const { return values_[axis]; }
  constexpr const ptrdiff_t* begin() const { return values_.data(); }
  constexpr const ptrdiff_t* end() const { return values_.data() + rank_; }

  constexpr IndexN with(size_t axis, ptrdiff_t value) const {
    IndexN changed = *this;
    changed[axis] = value;
    return changed;
  }

  constexpr bool empty() const {
    for (size_t i = 0; i < rank_; ++i) {
      if (values_[i] <= 0) return true;
    }
    return false;
  }
  constexpr size_t volume() const {
    if (empty()) return 0;
    size_t product = 1;
    for (size_t i = 0; i < rank_; ++i) product *= values_[i];
    return product;
  }

  constexpr IndexN operator+(const IndexN& other) const {
    return combined(other, [](auto a, auto b) { return a + b; });
  }
  constexpr IndexN operator-(const IndexN& other) const {
    return combined(other, [](auto a, auto b) { return a - b; });
  }
  friend constexpr bool operator==(const IndexN&, const IndexN&) = default;

  // The four axes of an activation. Throws unless the rank is 4.
  constexpr explicit operator Index4() const {
    if (rank_ != Index4::kAxes) throw std::invalid_argument("not four axes");
    return {values_[0], values_[1], values_[2], values_[3]};
  }

 private:
  constexpr IndexN combined(const IndexN& other, auto operation) const {
    IndexN result = *this;
    for (size_t i = 0; i < kMaxAxes; ++i) result.values_[i] = operation(values_[i], other.values_[i]);
    return result;
  }

  std::array<ptrdiff_t, kMaxAxes> values_ = {};
  size_t rank_ = 0;
};

inline constexpr size_t kMaxAxes = IndexN::kMaxAxes;

// Calls visit(index) for every position in a box of any rank, in row-major order.
template <typename Visitor>
requires std::invocable<Visitor&, const IndexN&>
void for_each_index(const IndexN& sizes, Visitor&& visit) {
  if (sizes.empty()) return;
  IndexN index = IndexN::filled(sizes.rank(), 0);
  for (;;) {
    visit(std::as_const(index));
    size_t axis = sizes.rank();
    while (axis-- > 0 && ++index[axis] == sizes[axis]) index[axis] = 0;
    if (axis == static_cast<size_t>(-1)) return;
  }
}

}  // namespace kivra

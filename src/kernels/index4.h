// Four numbers, one for each axis of an activation: a position, the sizes of a box, or strides.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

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

}  // namespace kivra

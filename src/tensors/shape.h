// A shape gives, for each dimension, the size, the extent allocated for it and the padding before the first element:
//
//   |<- pad ->|<------ dims ------>|         |
//   |<-------------- max_dims -------------->|
//
// Shapes never change. They live in the graph's crate, where many tensors share one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kivra {

inline constexpr size_t kMaxRank = 6;

// The dimensions of a rank-4 activation.
inline constexpr size_t kBatch = 0;
inline constexpr size_t kHeight = 1;
inline constexpr size_t kWidth = 2;
inline constexpr size_t kDepth = 3;

using Dims4 = std::array<uint32_t, 4>;

// A position along one dimension. Negative ones lie in the padding.
using Coord = std::ptrdiff_t;

struct Shape {
  uint16_t flags = 0;  // carried from the serialized graph, never interpreted
  uint8_t rank = 0;
  std::array<uint8_t, kMaxRank> pad = {};
  std::array<uint32_t, kMaxRank> dims = {1, 1, 1, 1, 1, 1};  // 1 from `rank` on
  std::array<uint32_t, kMaxRank> max_dims = {1, 1, 1, 1, 1, 1};

  // A shape without padding or slack.
  static constexpr Shape dense(std::span<const uint32_t> sizes) {
    Shape shape{.rank = static_cast<uint8_t>(sizes.size())};
    for (size_t i = 0; i < sizes.size(); ++i) shape.dims[i] = shape.max_dims[i] = sizes[i];
    return shape;
  }

  constexpr size_t element_count() const { return product(dims); }
  constexpr size_t storage_elements() const { return product(max_dims); }

  // The coordinates of the element that is number `index` in row-major order.
  constexpr std::array<Coord, kMaxRank> coordinates_of(size_t index) const {
    std::array<Coord, kMaxRank> coords = {};
    for (size_t i = rank; i-- > 0; index /= dims[i]) coords[i] = index % dims[i];
    return coords;
  }

  bool operator==(const Shape&) const = default;

 private:
  constexpr size_t product(const std::array<uint32_t, kMaxRank>& sizes) const {
    size_t result = 1;
    for (size_t i = 0; i < rank; ++i) result *= sizes[i];
    return result;
  }
};

}  // namespace kivra

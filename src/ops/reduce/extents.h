// Whether the extents that a host's parameters describe fit the tensors they are applied to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace kivra {

// Whether the product of the extents is at most `count`, without forming a product that could overflow. Any extent of
// 0 makes the product 0.
constexpr bool extents_within(std::initializer_list<uint64_t> extents, uint64_t count) {
  if (std::ranges::find(extents, uint64_t{0}) != extents.end()) return true;
  uint64_t product = 1;
  for (const uint64_t extent : extents) {
    if (extent > count / product) return false;
    product *= extent;
  }
  return true;
}

}  // namespace kivra

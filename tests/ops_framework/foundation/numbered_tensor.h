// Element access for the foundation's tests, by the tensor's own addressing, which shares no code with address maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "tensors/tensor_map.h"
#include "testing/owned_tensor.h"

namespace kivra {

using vrek::testing::OwnedTensor;

inline uint64_t bits_at(const OwnedTensor& tensor, Coord b, Coord h, Coord w, Coord d) {
  uint64_t bits = 0;
  std::memcpy(&bits, tensor->element_addr(b, h, w, d), tensor->element_bytes());
  return bits;
}

// Gives every element bits that its neighbours do not have.
inline void number_elements(OwnedTensor& tensor, uint64_t seed = 0) {
  for (size_t i = 0; i < tensor->element_count(); ++i) {
    const uint64_t bits = (i + seed + 1) * 0x9E3779B97F4A7C15 >> 7;
    std::memcpy(tensor->element_addr(i), &bits, tensor->element_bytes());
  }
}

// Checks every element against expected(b, h, w, d), cut to the element's size, and the guards.
inline testing::AssertionResult holds(const OwnedTensor& tensor, auto expected) {
  testing::AssertionResult result(tensor.guards_intact());
  const uint64_t mask = ~uint64_t{0} >> (64 - 8 * tensor->element_bytes());
  for_each_index(sizes_of(*tensor), [&](Coord b, Coord h, Coord w, Coord d) {
    if (!result || bits_at(tensor, b, h, w, d) == (expected(b, h, w, d) & mask)) return;
    result = testing::AssertionFailure() << tensor->true_name() << " at " << b << ' ' << h << ' ' << w << ' ' << d;
  });
  return result;
}

inline constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5;

}  // namespace kivra

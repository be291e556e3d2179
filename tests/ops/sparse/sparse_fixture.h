// What the tests of sparse convolution share: key lists, geometry operands, and the key and hash rules written out
// from their definitions, apart from the library's own.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"

namespace vrek::testing::sparse_fixture {

inline HostTensor words(const std::vector<double>& values, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(values.size())};
  return HostTensor::from_codes({"fi", dims}, values);
}

// What a table without room answers.
inline constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);

// A word of an output that nothing wrote.
inline constexpr int32_t kPoisonWord = int32_t(0xA5A5A5A5u);

inline std::vector<int32_t> words_of(const HostTensor& tensor) { return tensor.storage_as<int32_t>(); }

// Strides and dilations hold axis d at [0, 0, 0, d], leading pads at [0, 0, d, 0].
inline HostTensor per_axis(const std::vector<double>& values) { return words(values); }
inline HostTensor pads(const std::vector<double>& values) { return words(values, {1, 1, uint32_t(values.size()), 1}); }

inline uint32_t width_of(uint32_t extent) { return 32 - uint32_t(std::countl_zero(extent)); }

// The key of (z, y, x) on a grid of extents (Z, Y, X).
inline int32_t key3(uint32_t /*z_extent*/, uint32_t y_extent, uint32_t x_extent, uint32_t z, uint32_t y, uint32_t x) {
  const uint32_t bx = width_of(x_extent), by = width_of(y_extent);
  return int32_t((uint64_t(z) << (bx + by)) | (uint64_t(y) << bx) | x);
}

// The home slot of a key in a table of `slots` slots, and its probe step.
inline uint32_t home_of(int32_t key, uint32_t slots) {
  const uint32_t t = uint32_t(std::countr_zero(slots));
  const uint64_t product = uint64_t(uint32_t(key)) * 0x9E3779B1u % (uint64_t(1) << 32);
  return t == 0 ? 0 : uint32_t(product >> (32 - t));
}
inline uint32_t step_of(int32_t key, uint32_t slots) { return home_of(key, slots) | 1; }

}  // namespace vrek::testing::sparse_fixture

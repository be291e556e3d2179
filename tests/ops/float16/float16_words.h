// Float16 tensors of the tests, element by element as bit patterns, in any layout and padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// Element i, in row-major order of the logical sizes, holds word(i).
inline HostTensor float16_words(const TensorSpec& spec, const std::function<uint16_t(size_t)>& word) {
  HostTensor tensor(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t bits = word(i++);
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(index)], &bits, sizeof bits);
  });
  return tensor;
}

inline std::vector<uint16_t> words_of(const HostTensor& tensor) {
  std::vector<uint16_t> words;
  for_each_index(tensor.dims(), [&](const Index& index) {
    uint16_t bits;
    std::memcpy(&bits, &tensor.storage()[tensor.geometry().byte_offset(index)], sizeof bits);
    words.push_back(bits);
  });
  return words;
}

// Every float16 word, over and over.
inline HostTensor every_float16(const TensorSpec& spec) {
  return float16_words(spec, [](size_t i) { return static_cast<uint16_t>(i); });
}

}  // namespace vrek::testing

// Float16 tensors of the tests, element by element as bit patterns, in any layout and padding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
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

// Expects words[i] == model(i) for every element i, and reports the first three that differ.
template <typename Model>
void expect_each_word(const std::string& what, const std::vector<uint16_t>& words, const Model& model) {
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint16_t expected = model(i);
    if (words[i] != expected && wrong++ < 3) {
      ADD_FAILURE() << what << " at " << i << " gives 0x" << std::hex << words[i] << ", not 0x" << expected;
    }
  }
}

// The one quiet NaN where either of the words a and b is a NaN, as the sums and products of float16 tensors give it;
// or else `otherwise`.
inline uint16_t nan_of_either_or(uint16_t a, uint16_t b, uint16_t otherwise) {
  for (const uint16_t word : {a, b}) {
    if ((word & 0x7FFF) > 0x7C00) return kivra::Float16::kCanonicalNanBits;
  }
  return otherwise;
}

// Every float16 word, over and over.
inline HostTensor every_float16(const TensorSpec& spec) {
  return float16_words(spec, [](size_t i) { return static_cast<uint16_t>(i); });
}

// Runs a unary op on a row of values, rounded to float16, and gives the result words. The row is flat where the
// signature names flat float16 tensors, else in blocks; `more` are the further inputs.
inline std::vector<uint16_t> float16_results(const std::string& signature, const std::vector<double>& values,
                                             std::vector<HostTensor> more = {}) {
  const TensorSpec spec{signature.find("fe*2") != std::string::npos ? "fe" : "ce",
                        {1, 1, 1, static_cast<uint32_t>(values.size())}};
  more.insert(more.begin(),
              float16_words(spec, [&](size_t i) { return kivra::Float16(static_cast<float>(values[i])).bits(); }));
  const OpRun run = run_op(signature, {spec}, more);
  EXPECT_EQ(run.status, 0) << signature;
  return words_of(run.output());
}

}  // namespace vrek::testing

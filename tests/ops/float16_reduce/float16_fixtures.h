// Float16 tensors for the reduction and normalization tests: values rounded to float16, with the padding of blocked
// tensors filled with NaN so that a sum which reads it shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/float16.h"
#include "testing/writer/host_tensor.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {

inline uint16_t half_bits(double value) { return kivra::Float16(static_cast<float>(value)).bits(); }
inline double half_value(uint16_t bits) { return float{kivra::Float16::from_bits(bits)}; }

// Normally distributed values, each rounded to float16.
inline std::vector<double> normal_halves(size_t count, uint32_t seed, double mean, double spread) {
  std::mt19937 random(seed);
  std::normal_distribution<double> value(mean, spread);
  std::vector<double> values(count);
  for (double& v : values) v = half_value(half_bits(value(random)));
  return values;
}

// The values in a tensor whose padding holds the float16 word `padding` throughout.
inline HostTensor padded_with(const TensorSpec& spec, const std::vector<double>& values, uint16_t padding) {
  HostTensor tensor(spec);
  for (size_t i = 0; i + 1 < tensor.storage().size(); i += 2) {
    tensor.storage()[i] = static_cast<uint8_t>(padding);
    tensor.storage()[i + 1] = static_cast<uint8_t>(padding >> 8);
  }
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t bits = half_bits(values[i++]);
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(index)], &bits, sizeof bits);
  });
  return tensor;
}

inline HostTensor padded_with_nan(const TensorSpec& spec, const std::vector<double>& values) {
  return padded_with(spec, values, 0x7E00);
}

inline std::vector<double> half_values(const HostTensor& tensor) {
  std::vector<double> values;
  for (const uint16_t word : words_of(tensor)) values.push_back(half_value(word));
  return values;
}

inline HostTensor int_list(const std::vector<int32_t>& entries) {
  std::vector<double> values(entries.begin(), entries.end());
  return HostTensor::from_values({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

inline HostTensor one_float(double value, const char* type = "ff") {
  return HostTensor::from_values({type, {1, 1, 1, 1}}, {value});
}

// Each word within two float16 units of the expected value, a unit taken at its binade or at that of `least`, where
// a result comes of a difference of larger terms.
inline void expect_within_two_units(const std::vector<uint16_t>& words, const std::vector<double>& expected,
                                    const std::string& what, double least = 0x1p-14) {
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const double unit = std::ldexp(1.0, std::ilogb(std::max(std::fabs(expected[i]), least)) - 10);
    if (!(std::fabs(half_value(words[i]) - expected[i]) <= 2 * unit) && wrong++ < 5) {
      ADD_FAILURE() << what << " at " << i << ": " << half_value(words[i]) << ", not " << expected[i];
    }
  }
}

}  // namespace vrek::testing

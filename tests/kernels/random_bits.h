// Vectors' worth of random bit patterns for the tests of the vector steps.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kivra::testing_bits {

// `count` values of type T with random bits, the same for the same seed.
template <typename T>
std::vector<T> random_values(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<T> values(count);
  for (T& value : values) {
    const uint64_t bits = random();
    std::memcpy(&value, &bits, sizeof(T));
  }
  return values;
}

}  // namespace kivra::testing_bits

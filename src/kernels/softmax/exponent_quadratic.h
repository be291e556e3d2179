// The exponent of the fixed-point softmax family: 2^u for a fraction u, as a quadratic on each quarter of the range.
// The vector kernels and the scalar log-softmax read the same coefficients.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kivra {

// For quarter s = u >> 14 of a 16-bit fraction u: 32768 * 2^(u / 65536) is about
// constant[s] + u (linear[s] + 2 square[s] u / 2^16) / 2^16.
alignas(16) inline constexpr uint32_t kExponentConstant[] = {0x8001, 0x806C, 0x825B, 0x8773};
alignas(16) inline constexpr uint32_t kExponentLinear[] = {0x587C, 0x5538, 0x4D91, 0x4014};
alignas(16) inline constexpr uint32_t kExponentSquare[] = {0x10CC, 0x13FF, 0x17C7, 0x1C3E};

// 32768 * 2^(u / 65536) for u of 16 bits, saturated to 16 bits.
constexpr uint32_t power_of_two_quadratic(uint32_t u) {
  const uint32_t s = u >> 14;
  const uint32_t inner = kExponentLinear[s] + (2 * kExponentSquare[s] * u >> 16);
  return std::min<uint32_t>(kExponentConstant[s] + (u * inner >> 16), 0xFFFF);
}

}  // namespace kivra

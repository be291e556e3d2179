// Polynomials in a 16-bit fraction, with coefficients of their own for each quarter of its range.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/arithmetic.h"

namespace kivra {

// The coefficients of one rank. All but the leading ones count half.
using SegmentCoefficients = std::array<int32_t, 4>;

// Horner's rule in 16 bits, from the leading coefficient down. Every step rounds down and saturates.
template <size_t kRanks>
constexpr int16_t evaluate(const std::array<SegmentCoefficients, kRanks>& ranks, uint16_t fraction) {
  const size_t segment = fraction >> 14;
  auto sum = static_cast<int16_t>(ranks[0][segment]);
  for (size_t rank = 1; rank < kRanks; ++rank) {
    sum = saturate_cast<int16_t>((int64_t{sum} * fraction + int64_t{ranks[rank][segment]} * (1 << 15)) >> 16);
  }
  return sum;
}

// 2^14 / (1 + fraction / 2^16), good to one part in 1000.
constexpr int16_t q14_reciprocal_of_one_plus(uint16_t fraction) {
  constexpr std::array<SegmentCoefficients, 3> kQuadratics = {{
      {0x2E12, 0x199B, 0x0F69, 0x09E2},
      {-0x7D56, -0x6AB6, -0x5751, -0x472E},
      {0x8001, 0x7DE8, 0x794E, 0x736C},
  }};
  return evaluate(kQuadratics, fraction);
}

}  // namespace kivra

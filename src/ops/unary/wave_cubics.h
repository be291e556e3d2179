// The cosine and sine over a quarter wave as cubics in 16 bits, with coefficients for each quarter of it, that the
// 16-bit trigonometric ops and the 16-bit normal samples share.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/segment_polynomial.h"

namespace kivra::unary {

// Over a quarter wave, with 16384 for 1.0; the fraction u / 2^16 of pi / 2 is the argument.
inline constexpr std::array<SegmentCoefficients, 4> kCosineCubic = {{
    {1950, 5902, 8809, 10394},
    {-40985, -46801, -55430, -62432},
    {24, 1526, 5846, 11029},
    {32769, 32634, 31904, 30619},
}};
// Half the sine, less one unit, which the last step adds back before doubling.
inline constexpr std::array<SegmentCoefficients, 4> kSineCubic = {{
    {-5197, -4405, -2951, -975},
    {-34, -1286, -5694, -14642},
    {25738, 26082, 28334, 35125},
    {-1, -33, -421, -2148},
}};

// cos and sin of (fraction / 2^16) pi / 2, with 16384 for 1.0.
inline int32_t quarter_cosine(uint16_t fraction) { return evaluate(kCosineCubic, fraction); }
inline int32_t quarter_sine(uint16_t fraction) {
  return 2 * saturate_cast<int16_t>(evaluate(kSineCubic, fraction) + 1);
}

}  // namespace kivra::unary

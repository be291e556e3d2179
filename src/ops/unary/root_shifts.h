// The shifts that the 16-bit square roots' fixed point holds. The scales of both encodings fold into one factor of 15
// bits (`Q15Factor`), whose exponent becomes a shift of the root: from -8 to 16, so factors from about 2^-9 to just
// below 2^16. A factor of 65,535 or more rounds to 2^16, which would take a shift of 17; beyond either end the roots go
// through float.
#pragma once

#include "kernels/q15_factor.h"

namespace kivra::unary {

inline constexpr int kLeastRootShift = -8;
inline constexpr int kMostRootShift = 16;

constexpr bool root_shift_holds(const Q15Factor& scale) {
  return scale.exponent >= kLeastRootShift && scale.exponent <= kMostRootShift;
}

}  // namespace kivra::unary

#pragma once

#include <cstddef>
#include <cstdint>

// Sums of many weighted codes, turned back into codes by one fixed-point factor.

namespace kivra {

// out[i] = sums[i] * factor / 2^31, rounded half up, plus offset, saturated to 32 bits, for a factor in [0, 2^31).
// `out` may be `sums`.
void requantize_q31(const int32_t* sums, int32_t* out, size_t count, int32_t factor, int32_t offset);

}  // namespace kivra

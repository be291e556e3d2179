// Arithmetic on arrays of 32-bit integers. Sums, differences and products saturate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);
void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);
void elementwise_max_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);
void elementwise_min_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);
void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);

// a * b / 2^shift, rounded towards zero. The shift is at most 32.
void elementwise_mul_flat_i32_with_scaling(int32_t* out, const int32_t* a, const int32_t* b, size_t count, int shift);

// The quotient rounds towards zero, and the remainder has the sign of the divisor. Both are 0 for a zero divisor.
void sorvik_divide_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);
void modulo_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count);

}  // namespace kivra

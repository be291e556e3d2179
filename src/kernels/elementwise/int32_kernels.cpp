/*
 * Combines two arrays of 32-bit integers element by element into a third. Sums and differences run
 * through simd::transform, the rest through std::transform. Both products share one loop, which
 * works in 64 bits so that nothing overflows before the shift and the saturation.
 */
#include "kernels/elementwise/int32_kernels.h"

#include <algorithm>

#include "kernels/simd_fixed_point.h"

namespace kivra {

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  const auto add = [](auto x, auto y) { return simd::saturating_add(x, y); };
  simd::transform<int32_t>(count, add, out, a, b);
}

void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  const auto subtract = [](auto x, auto y) { return simd::saturating_sub(x, y); };
  simd::transform<int32_t>(count, subtract, out, a, b);
}

void elementwise_max_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  std::transform(a, a + count, b, out, std::ranges::max);
}

void elementwise_min_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  std::transform(a, a + count, b, out, std::ranges::min);
}

void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  elementwise_mul_flat_i32_with_scaling(out, a, b, count, 0);
}

void elementwise_mul_flat_i32_with_scaling(int32_t* out, const int32_t* a, const int32_t* b, size_t count, int shift) {
  // A right shift alone rounds down, so negative products first get 2^shift - 1 added: -7 with a
  // shift of 1 gives (-7 + 1) >> 1 = -3, not -4.
  const int64_t dropped_bits = (int64_t{1} << shift) - 1;
  std::transform(a, a + count, b, out, [=](int64_t x, int64_t y) {
    const int64_t product = x * y;
    return saturate_cast<int32_t>((product + (product < 0 ? dropped_bits : 0)) >> shift);
  });
}

void sorvik_divide_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  std::transform(a, a + count, b, out, [](int32_t x, int32_t y) { return divide_or(x, y, 0); });
}

void modulo_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, size_t count) {
  std::transform(a, a + count, b, out, [](int64_t x, int64_t y) {
    // For a negative divisor both signs are flipped, then the result: 7 and -3 give -floor_mod(-7,
    // 3) = -2. In 64 bits even INT32_MIN can be negated.
    return static_cast<int32_t>(y > 0 ? floor_mod(x, y) : y < 0 ? -floor_mod(-x, -y) : 0);
  });
}

}  // namespace kivra

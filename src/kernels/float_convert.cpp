/*
 * Converts by passing an identity function through simd::transform in float, so the element types
 * of the two pointers alone select the conversion.
 */
#include "kernels/float_convert.h"

#include <functional>

#include "kernels/simd.h"

namespace kivra {

void convert_floats(float* out, const Float16* in, size_t count) {
  simd::transform<float>(count, std::identity(), out, in);
}

// Narrowing loses bits: a float with no exact 16-bit form does not survive a round trip.
void convert_floats(Float16* out, const float* in, size_t count) {
  simd::transform<float>(count, std::identity(), out, in);
}

void convert_floats(float* out, const BFloat16* in, size_t count) {
  simd::transform<float>(count, std::identity(), out, in);
}

void convert_floats(BFloat16* out, const float* in, size_t count) {
  simd::transform<float>(count, std::identity(), out, in);
}

}  // namespace kivra

// Steps that the rules of this folder share.
#pragma once

#include "kernels/scale_formats.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {

// Results of 16 bits are computed with this many fraction bits where a rule has no shift of its own.
inline constexpr int kFixedOutputShift = 3;

// The last step of most 8-bit results: a saturating addition and a rounding right shift, in 16-bit lanes.
class ByteOutputStage {
 public:
  ByteOutputStage(int16_t offset, int shift)
      : offset_(simd::splat<int16_t>(offset)), factor_(simd::splat<int16_t>(factor_for(shift))) {}

  simd::Vector<int16_t> operator()(simd::Vector<int16_t> value) const {
    return simd::MulFixedPoint15(simd::saturating_add(value, offset_), factor_);
  }

 private:
  // The shift is done by one rounding Q15 multiplication. 32767 is as good as 1 for all that fits a byte.
  static int16_t factor_for(int shift) { return shift <= 0 ? INT16_MAX : shift_right(1 << 15, shift); }

  simd::Vector<int16_t> offset_;
  simd::Vector<int16_t> factor_;
};

// The same step for 16-bit results, in 32-bit lanes.
HWY_INLINE simd::Vector<int32_t> offset_and_shift(simd::Vector<int32_t> value, int32_t offset, int shift) {
  return simd::rounding_shift_right(simd::saturating_add(value, simd::splat<int32_t>(offset)), shift);
}

// Applies all of a scale but its right shift.
HWY_INLINE simd::Vector<int32_t> scale_up(simd::Vector<int32_t> value, PackedScale scale) {
  return simd::rounding_q15_multiply(simd::shift_left(value, scale.left_shift), simd::splat<int32_t>(scale.mantissa));
}

// simd::transform from bytes to bytes in 16-bit lanes, for functions that do not care which lane an element is in.
// That lets it take whole vectors of bytes, and widen and narrow them with the cheapest shuffles.
template <typename Function, std::same_as<uint8_t>... In>
HWY_INLINE void transform_bytes(size_t count, Function function, uint8_t* out, const In*... in) {
  const auto on_bytes = [=](auto... bytes) {
    const auto zero = simd::splat<uint8_t>(0);
    return simd::narrow_halves(function(simd::bit_cast<int16_t>(simd::zip_lower(bytes, zero))...),
                               function(simd::bit_cast<int16_t>(simd::zip_upper(bytes, zero))...));
  };
  simd::transform<uint8_t>(count, on_bytes, out, in...);
}

}  // namespace kivra

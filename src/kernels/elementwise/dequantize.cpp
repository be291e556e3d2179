#include "kernels/elementwise/dequantize.h"

#include <cmath>

#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

using simd::splat;

HWY_INLINE simd::Vector<float> steps_from(int32_t zero, simd::Vector<int32_t> codes) {
  return simd::to_float(codes - splat<int32_t>(zero));
}

}  // namespace

template <typename Out, typename Code>
void Dequantize::operator()(size_t count, Out* out, const Code* in) const {
  const auto dequantize = [*this](auto codes) { return steps_from(zero, codes) * splat<float>(step); };
  simd::transform<int32_t>(count, dequantize, out, in);
}

template void Dequantize::operator()(size_t, float*, const uint8_t*) const;
template void Dequantize::operator()(size_t, float*, const int8_t*) const;
template void Dequantize::operator()(size_t, float*, const uint16_t*) const;
template void Dequantize::operator()(size_t, Float16*, const uint8_t*) const;
template void Dequantize::operator()(size_t, Float16*, const uint16_t*) const;

template <typename Code>
void DequantizeTiesAway::operator()(size_t count, float* out, const Code* in) const {
  // Exact products of a significand are multiples of 2^-23. Inside a fused multiply-add, this much for each of at most
  // 2^16 steps tips every tie outwards and moves nothing else.
  constexpr float kNudge = 0x1p-41f;
  int exponent = 0;
  const auto significand = splat<float>(2 * std::frexp(step, &exponent));
  const auto power = splat<float>(std::ldexp(0.5f, exponent));

  const auto dequantize = [=, *this](auto codes) {
    const auto steps = steps_from(zero, codes);
    return simd::fma(steps, significand, steps * splat<float>(kNudge)) * power;
  };
  simd::transform<int32_t>(count, dequantize, out, in);
}

template void DequantizeTiesAway::operator()(size_t, float*, const uint8_t*) const;
template void DequantizeTiesAway::operator()(size_t, float*, const int8_t*) const;
template void DequantizeTiesAway::operator()(size_t, float*, const uint16_t*) const;

template <typename Code>
void DequantizeToInt32::operator()(size_t count, int32_t* out, const Code* in) const {
  const auto dequantize = [*this](auto codes) {
    const auto product = steps_from(zero, codes) * splat<float>(step);
    const auto whole = simd::saturating_add(simd::truncate_to_int32(product), splat<int32_t>(out_zero));
    // A product that the truncation saturates is a whole number, and its halves are exact: added to the zero one at a
    // time, they bring it back inside where the zero has the other sign.
    const auto beyond = Or(product >= splat<float>(0x1p31f), product < splat<float>(-0x1p31f));
    const auto half = simd::truncate_to_int32(product * splat<float>(0.5f));
    const auto back = simd::saturating_add(simd::saturating_add(half, splat<int32_t>(out_zero)), half);
    return IfThenElse(RebindMask(simd::Tag<int32_t>(), beyond), back, whole);
  };
  simd::transform<int32_t>(count, dequantize, out, in);
}

template void DequantizeToInt32::operator()(size_t, int32_t*, const uint8_t*) const;
template void DequantizeToInt32::operator()(size_t, int32_t*, const uint16_t*) const;
template void DequantizeToInt32::operator()(size_t, int32_t*, const int16_t*) const;

}  // namespace kivra

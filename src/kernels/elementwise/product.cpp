#include "kernels/elementwise/product.h"

#include "kernels/elementwise/lane_steps.h"

namespace kivra {
namespace {

using simd::splat;

template <typename V>
HWY_INLINE V centered_product(const ProductZeros& zeros, V a, V b) {
  const auto lanes = [](int32_t value) { return splat<simd::LaneOf<V>>(static_cast<simd::LaneOf<V>>(value)); };
  const int32_t rest = wrapping_sub(zeros.product, wrapping_mul(zeros.a_zero, zeros.b_zero));
  return (a - lanes(zeros.a_zero)) * (b - lanes(zeros.b_zero)) + lanes(rest);
}

}  // namespace

void Product8::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  const auto factor = splat<int16_t>(multiplier);
  const ByteOutputStage finish(offset, shift);
  const auto round_late = [=, *this](auto x, auto y) {
    return finish(simd::q15_multiply(centered_product(zeros, x, y), factor));
  };
  const auto round_early = [=, *this](auto x, auto y) {
    const auto scaled = simd::rounding_q15_multiply(centered_product(zeros, x, y), factor);
    return simd::shift_right(simd::saturating_add(scaled, splat<int16_t>(offset)), std::max(shift, 0));
  };
  if (rounds_early) {
    transform_bytes(count, round_early, out, a, b);
  } else {
    transform_bytes(count, round_late, out, a, b);
  }
}

void WideningProduct8::operator()(size_t count, uint16_t* out, const uint8_t* a, const uint8_t* b) const {
  const auto multiply = [*this](auto x, auto y) {
    const auto wrapped = simd::ShiftRight<16>(simd::ShiftLeft<16>(centered_product(zeros, x, y)));
    return simd::rounding_shift_right(simd::halving_add(wrapped * splat<int32_t>(multiplier), splat<int32_t>(offset)),
                                      shift);
  };
  simd::transform<int32_t>(count, multiply, out, a, b);
}

void Product16::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  const auto multiply = [*this](auto x, auto y) {
    const auto scaled = simd::q31_multiply(centered_product(zeros, x, y), splat<int32_t>(multiplier));
    return offset_and_shift(scaled, offset, kFixedOutputShift);
  };
  simd::transform<int32_t>(count, multiply, out, a, b);
}

void SignedProduct16::operator()(size_t count, int16_t* out, const int16_t* a, const int16_t* b) const {
  const auto multiply = [*this](auto x, auto y) {
    return simd::rounding_q31_multiply(x * y, splat<int32_t>(multiplier));
  };
  simd::transform<int32_t>(count, multiply, out, a, b);
}

template <typename Code>
void HalvedProduct::operator()(size_t count, Code* out, const Code* a, const Code* b) const {
  const auto multiply = [*this](auto x, auto y) {
    const auto product = simd::ShiftRight<1>(x - splat<int32_t>(zero)) * simd::ShiftRight<1>(y - splat<int32_t>(zero));
    return offset_and_shift(simd::rounding_q15_multiply(product, splat<int32_t>(multiplier)), offset, shift);
  };
  simd::transform<int32_t>(count, multiply, out, a, b);
}

template void HalvedProduct::operator()(size_t, uint8_t*, const uint8_t*, const uint8_t*) const;
template void HalvedProduct::operator()(size_t, uint16_t*, const uint16_t*, const uint16_t*) const;

}  // namespace kivra

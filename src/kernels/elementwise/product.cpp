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

// The product of two 16-bit distances from their zeros, plus the rest of the constant, times `multiplier` / 2^31,
// saturated. It takes up to 34 bits, of which the lanes keep the low 32: where they lost 2^32, or show 2^32 that is
// not there, as the signs of the factors and of the addition tell, that comes to twice the multiplier for each. The
// carries are counted first, so that every saturating step goes one way.
template <typename V>
HWY_INLINE V wide_product_q31(const ProductZeros& zeros, V a, V b, int32_t multiplier) {
  const auto lanes = [](int32_t value) { return splat<int32_t>(value); };
  const V x = a - lanes(zeros.a_zero), y = b - lanes(zeros.b_zero);
  const V product = x * y;
  const V rest = lanes(wrapping_sub(zeros.product, wrapping_mul(zeros.a_zero, zeros.b_zero)));
  const V sum = product + rest;
  const V zero = lanes(0), one = lanes(1), signs = x ^ y;
  const V carries = IfThenElseZero(AndNot(signs < zero, product < zero), one) -
                    IfThenElseZero(And(product > zero, signs < zero), one) +
                    IfThenElseZero(And(rest > zero, sum < product), one) -
                    IfThenElseZero(And(rest<zero, sum> product), one);
  const V up = lanes(multiplier);
  const V step = IfThenElse(carries < zero, simd::saturating_sub(zero, up), IfThenElseZero(carries > zero, up));
  V scaled = simd::q31_multiply(sum, up);
  for (const V part : {step, IfThenElseZero(Abs(carries) > one, step)}) {
    scaled = simd::saturating_add(simd::saturating_add(scaled, part), part);
  }
  return scaled;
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
    return offset_and_shift(wide_product_q31(zeros, x, y, multiplier), offset, kFixedOutputShift);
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

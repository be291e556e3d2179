#include "kernels/elementwise/product.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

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

// The rest of `zeros.product` beyond that of the zeros, as the lanes see it.
template <typename Lane>
Lane rest_of(const ProductZeros& zeros) {
  return static_cast<Lane>(wrapping_sub(zeros.product, wrapping_mul(zeros.a_zero, zeros.b_zero)));
}

// The product of two 16-bit distances from their zeros, plus the rest of the constant, times `multiplier` / 2^31,
// saturated, as `ProductZeros::whole` would give it in 64 bits. The product is below 2^32 and the rest below 2^31, so
// the lanes, which keep the low 32 bits, miss the sum by one 2^32 at most: where they lost it, or show it where it is
// not, as the signs of the factors and of the addition tell, that comes to twice the multiplier, added last so that
// the saturating steps go one way.
template <typename V>
HWY_INLINE V wide_product_q31(const ProductZeros& zeros, V a, V b, int32_t multiplier) {
  const auto lanes = [](int32_t value) { return splat<int32_t>(value); };
  const V x = a - lanes(zeros.a_zero), y = b - lanes(zeros.b_zero);
  const V product = x * y;
  const V rest = lanes(rest_of<int32_t>(zeros));
  const V sum = product + rest;
  const V zero = lanes(0), one = lanes(1), signs = x ^ y;
  // Highway's AndNot(a, b) is (not a) and b: a product of factors of one sign that shows negative.
  const V carries = IfThenElseZero(AndNot(signs < zero, product < zero), one) -
                    IfThenElseZero(And(product > zero, signs < zero), one) +
                    IfThenElseZero(And(rest > zero, sum < product), one) -
                    IfThenElseZero(And(sum > product, rest < zero), one);
  const V up = lanes(multiplier);
  const V step = IfThenElse(carries < zero, simd::saturating_sub(zero, up), IfThenElseZero(carries > zero, up));
  return simd::saturating_add(simd::saturating_add(simd::q31_multiply(sum, up), step), step);
}

// out[i] = code(a[i], b[i]), for the elements whose products leave 32-bit lanes.
template <typename Out, typename In, typename Code>
void for_each_whole(size_t count, Out* out, const In* a, const In* b, Code code) {
  for (size_t i = 0; i < count; ++i) out[i] = saturate_cast<Out>(code(a[i], b[i]));
}

}  // namespace

template <typename Lane>
bool ProductZeros::can_leave(int32_t top) const {
  const auto farthest = [top](int32_t zero) { return int64_t{std::max(zero, top - zero)}; };
  const int64_t largest = farthest(a_zero) * farthest(b_zero) + std::abs(int64_t{rest_of<Lane>(*this)});
  return largest > std::numeric_limits<Lane>::max();
}

template <typename Lane>
int64_t ProductZeros::whole(int32_t a, int32_t b) const {
  return int64_t{a - a_zero} * (b - b_zero) + rest_of<Lane>(*this);
}

void Product8::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  if (zeros.can_leave<int16_t>(UINT8_MAX)) {
    // The steps of the 16-bit lanes below in 32-bit ones: a product saturated to 16 bits, the offset added with
    // saturation, and the shift done by a rounding Q15 multiplication, or by none where the product was rounded.
    const auto lanes = [](int32_t value) { return splat<int32_t>(value); };
    const int32_t rest = rest_of<int16_t>(zeros);
    const int32_t shifter = shift <= 0 ? INT16_MAX : shift_right(1 << 15, shift);
    // The product, below 2^17, is multiplied by the multiplier's high and low bytes apart, so that both fit 32 bits:
    // floor((2^8 high + low) / 2^15) is floor((high + floor(low / 2^8)) / 2^7).
    const int32_t high_byte = multiplier >> 8, low_byte = multiplier & 0xFF, rounding = rounds_early ? 1 << 14 : 0;
    const auto whole = [=, *this](auto x, auto y) {
      const auto product = (x - lanes(zeros.a_zero)) * (y - lanes(zeros.b_zero)) + lanes(rest);
      const auto low = simd::ShiftRight<8>(product * lanes(low_byte) + lanes(rounding));
      const auto scaled = simd::ShiftRight<7>(product * lanes(high_byte) + low);
      const auto offset_added =
          simd::clamp(simd::clamp(scaled, INT16_MIN, INT16_MAX) + lanes(offset), INT16_MIN, INT16_MAX);
      // Below 2^15 times a shifter of at most 2^15, the rounding Q15 multiplication needs no more than 32 bits.
      return rounds_early ? simd::shift_right(offset_added, std::max(shift, 0))
                          : simd::ShiftRight<15>(offset_added * lanes(shifter) + lanes(1 << 14));
    };
    return simd::transform<int32_t>(count, whole, out, a, b);
  }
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
  if (zeros.can_leave<int16_t>(UINT8_MAX)) {
    return for_each_whole(count, out, a, b, [this](int32_t x, int32_t y) {
      return rounding_shift_right((zeros.whole<int16_t>(x, y) * multiplier + offset) >> 1, shift);
    });
  }
  const auto multiply = [*this](auto x, auto y) {
    const auto wrapped = simd::ShiftRight<16>(simd::ShiftLeft<16>(centered_product(zeros, x, y)));
    return simd::rounding_shift_right(simd::halving_add(wrapped * splat<int32_t>(multiplier), splat<int32_t>(offset)),
                                      shift);
  };
  simd::transform<int32_t>(count, multiply, out, a, b);
}

void Product16::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  if (zeros.can_leave<int32_t>(UINT16_MAX)) {
    const auto multiply = [*this](auto x, auto y) {
      return offset_and_shift(wide_product_q31(zeros, x, y, multiplier), offset, kFixedOutputShift);
    };
    return simd::transform<int32_t>(count, multiply, out, a, b);
  }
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

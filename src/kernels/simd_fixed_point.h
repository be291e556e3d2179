// The primitives of fixed_point.h for vectors of 16-bit and 32-bit lanes. Each gives, lane by lane, exactly what the
// scalar function of the same name gives.
#pragma once

#include "kernels/fixed_point.h"
#include "kernels/simd.h"

namespace kivra::simd {
namespace detail {

// The limit of the lane type on the side of each lane's sign.
template <typename V>
HWY_INLINE V limit_by_sign(V v) {
  return BroadcastSignBit(v) ^ splat_like(v, hwy::LimitsMax<LaneOf<V>>());
}

// Bits kShift to kShift + 31 of the 64-bit a * b + kAddend. 512-bit shifts all wait for one port, so there the odd
// lanes and the upper half of a product move by shuffles instead.
template <int kShift, int64_t kAddend, typename V>
HWY_INLINE V product_bits(V a, V b) {
  constexpr bool kShuffles = HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3;
  const auto odd_lanes = [](V v) {
    if constexpr (kShuffles) {
      return DupOdd(v);
    } else {
      return bit_cast<LaneOf<V>>(ShiftRight<32>(bit_cast<uint64_t>(v)));
    }
  };
  const auto addend = splat<uint64_t>(kAddend);
  const auto even = bit_cast<uint64_t>(MulEven(a, b)) + addend;
  const auto odd = bit_cast<uint64_t>(MulEven(odd_lanes(a), odd_lanes(b))) + addend;
  if constexpr (kShuffles && kShift == 32) return OddEven(bit_cast<LaneOf<V>>(odd), DupOdd(bit_cast<LaneOf<V>>(even)));
  return OddEven(bit_cast<LaneOf<V>>(ShiftLeft<32 - kShift>(odd)), bit_cast<LaneOf<V>>(ShiftRight<kShift>(even)));
}

// A fractional product overflows only for -1 * -1, and nothing else yields the lowest value.
template <typename V>
HWY_INLINE V saturate_fraction(V product) {
  return product ^ VecFromMask(DFromV<V>(), product == splat_like(product, hwy::LimitsMin<LaneOf<V>>()));
}

}  // namespace detail

// Shifts by a count of 0 or more, which may exceed the width of a lane.
template <typename V>
HWY_INLINE V shift_left(V v, int count) {
  return count < kBitsOf<LaneOf<V>> ? ShiftLeftSame(v, count) : splat_like(v, 0);
}

template <typename V>
HWY_INLINE V shift_right(V v, int count) {
  constexpr int kBits = kBitsOf<LaneOf<V>>;
  if (std::is_unsigned_v<LaneOf<V>> && count >= kBits) return splat_like(v, 0);
  return ShiftRightSame(v, std::min(count, kBits - 1));
}

template <typename V>
HWY_INLINE V saturating_add(V a, V b) {
  if constexpr (sizeof(LaneOf<V>) <= 2) {
    return SaturatedAdd(a, b);
  } else if constexpr (std::is_unsigned_v<LaneOf<V>>) {
    return a + Min(b, Not(a));
  } else {
    const V sum = a + b;
    return IfNegativeThenElse(AndNot(a ^ b, a ^ sum), detail::limit_by_sign(a), sum);
  }
}

template <typename V>
HWY_INLINE V saturating_sub(V a, V b) {
  if constexpr (sizeof(LaneOf<V>) <= 2) {
    return SaturatedSub(a, b);
  } else if constexpr (std::is_unsigned_v<LaneOf<V>>) {
    return a - Min(a, b);
  } else {
    const V difference = a - b;
    return IfNegativeThenElse((a ^ b) & (a ^ difference), detail::limit_by_sign(a), difference);
  }
}

template <typename V>
HWY_INLINE V halving_add(V a, V b) {
  return (a & b) + ShiftRight<1>(a ^ b);
}

template <typename V>
HWY_INLINE V rounding_halving_add(V a, V b) {
  return (a | b) - ShiftRight<1>(a ^ b);
}

template <typename V>
HWY_INLINE V halving_sub(V a, V b) {
  return ShiftRight<1>(a ^ b) - AndNot(a, b);
}

template <typename V>
HWY_INLINE V rounding_shift_right(V v, int count) {
  const V half = shift_right(v, std::max(count, 1) - 1) & splat_like(v, count > 0);
  return shift_right(v, std::max(count, 0)) + half;
}

// The same with a count for each lane, from 0 to 31.
HWY_INLINE Vector<int32_t> rounding_shift_right(Vector<int32_t> v, Vector<int32_t> counts) {
  const auto rounds = Min(counts, splat<int32_t>(1));
  return (v >> counts) + ((v >> (counts - rounds)) & rounds);
}

template <typename V>
HWY_INLINE V saturating_shift_left(V v, int count) {
  count = std::max(count, 0);
  const V shifted = shift_left(v, count);
  const auto fits = shift_right(shifted, count) == v;
  if constexpr (std::is_signed_v<LaneOf<V>>) {
    return IfThenElse(fits, shifted, detail::limit_by_sign(v));
  } else {
    return IfThenElse(fits, shifted, splat_like(v, hwy::LimitsMax<LaneOf<V>>()));
  }
}

// The same with a count for each lane, from 0 to 31.
HWY_INLINE Vector<int32_t> saturating_shift_left(Vector<int32_t> v, Vector<int32_t> counts) {
  const Vector<int32_t> shifted = v << counts;
  return IfThenElse((shifted >> counts) == v, shifted, detail::limit_by_sign(v));
}

template <typename V>
HWY_INLINE V multiply_high(V a, V b) {
  if constexpr (sizeof(LaneOf<V>) == 2) {
    return MulHigh(a, b);
  } else {
    return detail::product_bits<32, 0>(a, b);
  }
}

HWY_INLINE Vector<int32_t> q31_multiply(Vector<int32_t> value, Vector<int32_t> multiplier) {
  return detail::saturate_fraction(detail::product_bits<31, 0>(value, multiplier));
}

HWY_INLINE Vector<int32_t> rounding_q31_multiply(Vector<int32_t> value, Vector<int32_t> multiplier) {
  return detail::saturate_fraction(detail::product_bits<31, 1 << 30>(value, multiplier));
}

// The same for multipliers other than -1 (the lowest value), whose products never need saturating.
HWY_INLINE Vector<int32_t> rounding_q31_multiply_unsaturated(Vector<int32_t> value, Vector<int32_t> multiplier) {
  return detail::product_bits<31, 1 << 30>(value, multiplier);
}

HWY_INLINE Vector<int16_t> q15_multiply(Vector<int16_t> value, Vector<int16_t> multiplier) {
  const auto last_bit = bit_cast<int16_t>(ShiftRight<15>(bit_cast<uint16_t>(value * multiplier)));
  return detail::saturate_fraction(ShiftLeft<1>(MulHigh(value, multiplier)) | last_bit);
}

HWY_INLINE Vector<int16_t> rounding_q15_multiply(Vector<int16_t> value, Vector<int16_t> multiplier) {
  return detail::saturate_fraction(MulFixedPoint15(value, multiplier));
}

// In 32-bit lanes the multiplier is still a signed 16-bit value.
HWY_INLINE Vector<int32_t> q15_multiply(Vector<int32_t> value, Vector<int32_t> multiplier) {
  return q31_multiply(value, ShiftLeft<16>(multiplier));
}

HWY_INLINE Vector<int32_t> rounding_q15_multiply(Vector<int32_t> value, Vector<int32_t> multiplier) {
  return rounding_q31_multiply(value, ShiftLeft<16>(multiplier));
}

// The product fits its word where bits 46 to 63 all match.
HWY_INLINE Vector<int32_t> q15_multiply_by_word(Vector<int32_t> value, Vector<int32_t> multiplier) {
  const Vector<int32_t> product = detail::product_bits<15, 0>(value, multiplier);
  const Vector<int32_t> high = multiply_high(value, multiplier);
  return IfThenElse(ShiftRight<14>(high) == ShiftRight<31>(product), product, detail::limit_by_sign(high));
}

// std::countl_zero of every unsigned lane.
template <typename V>
HWY_INLINE V leading_zeros(V v) {
  for (int count = 1; count < kBitsOf<LaneOf<V>>; count *= 2) v = v | ShiftRightSame(v, count);
  return PopulationCount(Not(v));
}

}  // namespace kivra::simd

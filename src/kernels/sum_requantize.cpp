#include "kernels/sum_requantize.h"

#include <algorithm>
#include <span>

#include "kernels/fixed_point.h"
#include "kernels/simd.h"

namespace kivra {

namespace {

// rounding_q31_multiply(v, factor) + offset, saturated, in every lane.
template <typename V>
HWY_INLINE V requantized(V v, V factor, V offset) {
  const simd::DFromV<V> d;
  const simd::Repartition<int64_t, decltype(d)> d64;
  const simd::RebindToUnsigned<decltype(d)> du;
  const simd::RebindToUnsigned<decltype(d64)> du64;
  const auto half = simd::Set(d64, int64_t{1} << 30);
  // Even lanes and odd lanes each become 64-bit products. A factor below 2^31 keeps every rounded one in 32 bits, which
  // are then the high half of the sum doubled: logical shifts find them, with no shift of signed 64-bit lanes.
  const auto doubled = [&](auto product) { return simd::ShiftLeft<1>(simd::BitCast(du64, simd::Add(product, half))); };
  const auto even = simd::ShiftRight<32>(doubled(simd::MulEven(v, factor)));
  const auto odd_v = simd::BitCast(d, simd::ShiftRight<32>(simd::BitCast(du64, v)));
  const auto odd = doubled(simd::MulEven(odd_v, factor));
  const auto r = simd::OddEven(simd::BitCast(d, odd), simd::BitCast(d, even));
  const auto total = simd::BitCast(d, simd::Add(simd::BitCast(du, r), simd::BitCast(du, offset)));
  const auto overflow = simd::Lt(simd::And(simd::Xor(r, total), simd::Xor(offset, total)), simd::Zero(d));
  const auto bound = simd::IfThenElse(simd::Lt(r, simd::Zero(d)), simd::Set(d, INT32_MIN), simd::Set(d, INT32_MAX));
  return simd::IfThenElse(overflow, bound, total);
}

uint8_t code_of_low_word(int32_t v) {
  return static_cast<uint8_t>(std::clamp<int32_t>(static_cast<int16_t>(v), 0, 255));
}

}  // namespace

void requantize_q31(const int32_t* sums, int32_t* out, size_t count, int32_t factor, int32_t offset) {
  const simd::Tag<int32_t> d;
  const size_t lanes = simd::Lanes(d);
  const auto f = simd::Set(d, factor), o = simd::Set(d, offset);
  size_t i = 0;
  for (; i + lanes <= count; i += lanes) simd::StoreU(requantized(simd::LoadU(d, sums + i), f, o), d, out + i);
  for (; i < count; ++i) out[i] = saturating_add(rounding_q31_multiply(sums[i], factor), offset);
}

void requantize_q31_to_codes(const int32_t* sums, int32_t less, int32_t factor, int32_t offset, uint8_t* codes,
                             size_t count) {
  const simd::Tag<int32_t> d;
  const simd::Rebind<uint8_t, decltype(d)> d8;
  const size_t lanes = simd::Lanes(d);
  const auto f = simd::Set(d, factor), o = simd::Set(d, offset), l = simd::Set(d, less);
  size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto v = requantized(simd::Sub(simd::LoadU(d, sums + i), l), f, o);
    // The low 16 bits, read as signed; the narrowing limits them to the codes.
    simd::StoreU(simd::DemoteTo(d8, simd::ShiftRight<16>(simd::ShiftLeft<16>(v))), d8, codes + i);
  }
  for (; i < count; ++i) {
    codes[i] = code_of_low_word(saturating_add(rounding_q31_multiply(sums[i] - less, factor), offset));
  }
}

void add_corner_sums(const CornerSample* samples, size_t count, int32_t* sums, bool start) {
#if HWY_TARGET <= HWY_AVX2
  // A block is one vector of bytes. Pairing the codes of two corners byte by byte and widening each half to words
  // gives the pairs of 8 channels in order, which one multiply-add per pair of corners sums.
  const simd::FixedTag<uint8_t, 32> d8;
  const simd::FixedTag<int16_t, 16> d16;
  const simd::FixedTag<int32_t, 8> d32;
  const simd::Half<decltype(d8)> dh;
  const auto first = [&](size_t at) { return start ? simd::Zero(d32) : simd::LoadU(d32, sums + at); };
  auto s0 = first(0), s1 = first(8), s2 = first(16), s3 = first(24);
  for (const CornerSample& sample : std::span(samples, count)) {
    for (size_t pair = 0; pair < 4; pair += 2) {
      const auto a = simd::LoadU(d8, sample.corners[pair]), b = simd::LoadU(d8, sample.corners[pair + 1]);
      const auto weights = simd::BitCast(
          d16, simd::Set(d32, static_cast<int32_t>(static_cast<uint16_t>(sample.weights[pair]) |
                                                   uint32_t{static_cast<uint16_t>(sample.weights[pair + 1])} << 16)));
      const auto low = simd::InterleaveLower(d8, a, b), high = simd::InterleaveUpper(d8, a, b);
      const auto words = [&](auto half) {
        return simd::BitCast(d16, simd::PromoteTo(simd::Rebind<uint16_t, decltype(dh)>(), half));
      };
      const auto dot = [&](auto pairs) { return simd::Vec256<int32_t>{_mm256_madd_epi16(pairs.raw, weights.raw)}; };
      s0 = simd::Add(s0, dot(words(simd::LowerHalf(dh, low))));
      s1 = simd::Add(s1, dot(words(simd::LowerHalf(dh, high))));
      s2 = simd::Add(s2, dot(words(simd::UpperHalf(dh, low))));
      s3 = simd::Add(s3, dot(words(simd::UpperHalf(dh, high))));
    }
  }
  simd::StoreU(s0, d32, sums), simd::StoreU(s1, d32, sums + 8);
  simd::StoreU(s2, d32, sums + 16), simd::StoreU(s3, d32, sums + 24);
#else
  if (start) std::fill_n(sums, 32, 0);
  for (const CornerSample& sample : std::span(samples, count)) {
    for (size_t c = 0; c < 32; ++c) {
      uint32_t sum = static_cast<uint32_t>(sums[c]);
      for (size_t k = 0; k < 4; ++k) sum += static_cast<uint32_t>(sample.weights[k] * sample.corners[k][c]);
      sums[c] = static_cast<int32_t>(sum);
    }
  }
#endif
}

}  // namespace kivra

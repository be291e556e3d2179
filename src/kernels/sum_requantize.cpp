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
  // A block is one vector of bytes. Pairing the codes of two corners byte by byte, and each of those pairs with a zero
  // byte, gives words that one multiply-add per pair of corners sums, four channels in each 128-bit half: the sums of
  // channels 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31.
  const simd::FixedTag<uint8_t, 32> d8;
  const simd::FixedTag<int32_t, 8> d32;
  const auto zero = simd::Zero(d8);
  const auto sum_of = [&](const uint8_t* a, const uint8_t* b, int16_t wa, int16_t wb, __m256i* to) {
    const auto pa = simd::LoadU(d8, a), pb = simd::LoadU(d8, b);
    const __m256i weights =
        _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(wa) | uint32_t{static_cast<uint16_t>(wb)} << 16));
    const auto low = simd::InterleaveLower(d8, pa, pb), high = simd::InterleaveUpper(d8, pa, pb);
    const auto dot = [&](auto pairs, __m256i& sum) {
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs.raw, weights));
    };
    dot(simd::InterleaveLower(d8, low, zero), to[0]);
    dot(simd::InterleaveUpper(d8, low, zero), to[1]);
    dot(simd::InterleaveLower(d8, high, zero), to[2]);
    dot(simd::InterleaveUpper(d8, high, zero), to[3]);
  };
  __m256i lanes[4];
  for (__m256i& sum : lanes) sum = _mm256_setzero_si256();
  for (const CornerSample& sample : std::span(samples, count)) {
    sum_of(sample.corners[0], sample.corners[1], sample.weights[0], sample.weights[1], lanes);
    sum_of(sample.corners[2], sample.corners[3], sample.weights[2], sample.weights[3], lanes);
  }
  const auto put = [&](size_t at, __m256i v) {
    const auto before = start ? simd::Zero(d32) : simd::LoadU(d32, sums + at);
    simd::StoreU(simd::Add(before, simd::Vec256<int32_t>{v}), d32, sums + at);
  };
  put(0, _mm256_permute2x128_si256(lanes[0], lanes[1], 0x20));
  put(8, _mm256_permute2x128_si256(lanes[2], lanes[3], 0x20));
  put(16, _mm256_permute2x128_si256(lanes[0], lanes[1], 0x31));
  put(24, _mm256_permute2x128_si256(lanes[2], lanes[3], 0x31));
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

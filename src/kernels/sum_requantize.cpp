#include "kernels/sum_requantize.h"

#include <algorithm>
#include <array>
#include <cstring>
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

namespace {

#if HWY_TARGET <= HWY_AVX2
using Sums = std::array<simd::Vec256<int32_t>, 4>;

// The sums of block `chunk` of every sample, channels 0-7, 8-15, 16-23 and 24-31. A block is one vector of bytes.
// Pairing the codes of two corners byte by byte, and each of those pairs with a zero byte, gives words that one
// multiply-add per pair of corners sums, four channels in each 128-bit half: the sums of channels 0-3 and 16-19, 4-7
// and 20-23, 8-11 and 24-27, 12-15 and 28-31, which the end puts in order.
HWY_INLINE Sums chunk_sums(const CornerPixels* samples, size_t count, size_t chunk) {
  const simd::FixedTag<uint8_t, 32> d8;
  const auto zero = simd::Zero(d8);
  __m256i lanes[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const auto add_pair = [&](const CornerPixels& sample, size_t first) {
    const auto a = simd::LoadU(d8, sample.corners[first].chunk(chunk));
    const auto b = simd::LoadU(d8, sample.corners[first + 1].chunk(chunk));
    const __m256i weights =
        _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(sample.weights[first]) |
                                               uint32_t{static_cast<uint16_t>(sample.weights[first + 1])} << 16));
    const auto low = simd::InterleaveLower(d8, a, b), high = simd::InterleaveUpper(d8, a, b);
    const auto dot = [&](auto pairs, __m256i& sum) {
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs.raw, weights));
    };
    dot(simd::InterleaveLower(d8, low, zero), lanes[0]);
    dot(simd::InterleaveUpper(d8, low, zero), lanes[1]);
    dot(simd::InterleaveLower(d8, high, zero), lanes[2]);
    dot(simd::InterleaveUpper(d8, high, zero), lanes[3]);
  };
  for (const CornerPixels& sample : std::span(samples, count)) add_pair(sample, 0), add_pair(sample, 2);
  return {simd::Vec256<int32_t>{_mm256_permute2x128_si256(lanes[0], lanes[1], 0x20)},
          simd::Vec256<int32_t>{_mm256_permute2x128_si256(lanes[2], lanes[3], 0x20)},
          simd::Vec256<int32_t>{_mm256_permute2x128_si256(lanes[0], lanes[1], 0x31)},
          simd::Vec256<int32_t>{_mm256_permute2x128_si256(lanes[2], lanes[3], 0x31)}};
}
#else
int32_t plain_sum(const CornerPixels* samples, size_t count, size_t chunk, size_t c) {
  uint32_t sum = 0;
  for (const CornerPixels& sample : std::span(samples, count)) {
    for (size_t k = 0; k < 4; ++k) sum += static_cast<uint32_t>(sample.weights[k] * sample.corners[k].chunk(chunk)[c]);
  }
  return static_cast<int32_t>(sum);
}
#endif

}  // namespace

void add_corner_sums(const CornerPixels* samples, size_t count, size_t chunks, int32_t* sums, bool start) {
  for (size_t chunk = 0; chunk < chunks; ++chunk, sums += kChunkChannels) {
#if HWY_TARGET <= HWY_AVX2
    const simd::FixedTag<int32_t, 8> d32;
    const Sums part = chunk_sums(samples, count, chunk);
    for (size_t v = 0; v < 4; ++v) {
      const auto before = start ? simd::Zero(d32) : simd::LoadU(d32, sums + 8 * v);
      simd::StoreU(simd::Add(before, part[v]), d32, sums + 8 * v);
    }
#else
    for (size_t c = 0; c < kChunkChannels; ++c) {
      const uint32_t before = start ? 0 : static_cast<uint32_t>(sums[c]);
      sums[c] = static_cast<int32_t>(before + static_cast<uint32_t>(plain_sum(samples, count, chunk, c)));
    }
#endif
  }
}

void corner_codes(const CornerPixels* samples, size_t count, size_t channels, int32_t less, int32_t factor,
                  int32_t offset, CroutonPixel<uint8_t> out) {
  for (size_t chunk = 0; chunk * kChunkChannels < channels; ++chunk) {
    const size_t run = std::min(kChunkChannels, channels - chunk * kChunkChannels);
    uint8_t* codes = out.chunk(chunk);
#if HWY_TARGET <= HWY_AVX2
    const simd::FixedTag<int32_t, 8> d32;
    const auto f = simd::Set(d32, factor), o = simd::Set(d32, offset), l = simd::Set(d32, less);
    const Sums part = chunk_sums(samples, count, chunk);
    __m256i low_words[4];
    for (size_t v = 0; v < 4; ++v) {
      low_words[v] = simd::ShiftRight<16>(simd::ShiftLeft<16>(requantized(simd::Sub(part[v], l), f, o))).raw;
    }
    // The low words fit 16 bits, so the narrowing packs keep them and then limit them to bytes. Packing works in
    // 128-bit halves: the bytes come out as 4 channels of each vector in turn, which one permutation puts in order.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(low_words[0], low_words[1]),
                                              _mm256_packs_epi32(low_words[2], low_words[3]));
    alignas(32) uint8_t staged[kChunkChannels];
    _mm256_store_si256(reinterpret_cast<__m256i*>(staged),
                       _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    std::memcpy(codes, staged, run);
#else
    for (size_t c = 0; c < run; ++c) {
      const int32_t sum = plain_sum(samples, count, chunk, c) - less;
      codes[c] = code_of_low_word(saturating_add(rounding_q31_multiply(sum, factor), offset));
    }
#endif
  }
}

}  // namespace kivra

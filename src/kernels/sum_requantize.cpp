#include "kernels/sum_requantize.h"

#include <algorithm>
#include <array>
#include <cstdlib>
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
// Whether requantizing the sums of these pairs less `less` could saturate. A factor below 2^31 never takes a sum
// further from zero, so it cannot where the sums' furthest distance from zero and the offset stay below 2^31 together.
bool may_saturate(const PixelPair* pairs, size_t count, int32_t less, int32_t offset) {
  int64_t weights = 0;
  for (const PixelPair& pair : std::span(pairs, count)) weights += int64_t{pair.weights[0]} + pair.weights[1];
  const int64_t furthest = std::max(std::abs(int64_t{less}), std::abs(255 * weights - less));
  return furthest + std::abs(int64_t{offset}) >= (int64_t{1} << 31);
}

// The sums of block `chunk` of every pair, each lane starting from `first`, in the order in which the interleaves
// leave them: channels 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31. A block is one vector of bytes.
// Pairing the codes of the two pixels byte by byte, and each of those pairs with a zero byte, gives words that one
// multiply-add sums, four channels in each 128-bit half.
struct Lanes {
  __m256i v[4];
  __m256i& operator[](size_t i) { return v[i]; }
  const __m256i& operator[](size_t i) const { return v[i]; }
};

HWY_INLINE Lanes chunk_lanes(const PixelPair* pairs, size_t count, size_t chunk, int32_t first) {
  const simd::FixedTag<uint8_t, 32> d8;
  const auto zero = simd::Zero(d8);
  const __m256i start = _mm256_set1_epi32(first);
  Lanes lanes = {{start, start, start, start}};
  for (const PixelPair& pair : std::span(pairs, count)) {
    const auto a = simd::LoadU(d8, pair.pixels[0].chunk(chunk));
    const auto b = simd::LoadU(d8, pair.pixels[1].chunk(chunk));
    uint32_t both;
    std::memcpy(&both, pair.weights, sizeof both);
    const __m256i weights = _mm256_set1_epi32(static_cast<int32_t>(both));
    const auto low = simd::InterleaveLower(d8, a, b), high = simd::InterleaveUpper(d8, a, b);
    const auto dot = [&](auto words, __m256i& sum) {
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(words.raw, weights));
    };
    dot(simd::InterleaveLower(d8, low, zero), lanes[0]);
    dot(simd::InterleaveUpper(d8, low, zero), lanes[1]);
    dot(simd::InterleaveLower(d8, high, zero), lanes[2]);
    dot(simd::InterleaveUpper(d8, high, zero), lanes[3]);
  }
  return lanes;
}

// The low 16 bits of rounding_q31_multiply(v, factor) + offset in every lane, the high 16 bits zero, where `bias` is
// 2^30 + offset * 2^31 in 64 bits and nothing saturates. Bits 31 to 46 of v * factor + bias are those of the rounded
// product plus the offset, so no sum needs its own rounding, shift or limit.
HWY_INLINE __m256i unsaturated_low_words(__m256i v, __m256i factor, __m256i bias) {
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(v, factor), bias), 31);
  const __m256i odd = _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), factor), bias), 1);
  return _mm256_and_si256(_mm256_blend_epi32(even, odd, 0xAA), _mm256_set1_epi32(0xFFFF));
}

// The same through the saturating steps.
HWY_INLINE __m256i saturated_low_words(__m256i v, int32_t factor, int32_t offset) {
  const simd::FixedTag<int32_t, 8> d32;
  const auto r = requantized(simd::Vec256<int32_t>{v}, simd::Set(d32, factor), simd::Set(d32, offset));
  return _mm256_and_si256(r.raw, _mm256_set1_epi32(0xFFFF));
}
#else
int32_t plain_sum(const PixelPair* pairs, size_t count, size_t chunk, size_t c) {
  uint32_t sum = 0;
  for (const PixelPair& pair : std::span(pairs, count)) {
    for (size_t k = 0; k < 2; ++k) sum += static_cast<uint32_t>(pair.weights[k] * pair.pixels[k].chunk(chunk)[c]);
  }
  return static_cast<int32_t>(sum);
}
#endif

}  // namespace

void add_pair_sums(const PixelPair* pairs, size_t count, size_t chunks, int32_t* sums, bool start) {
  for (size_t chunk = 0; chunk < chunks; ++chunk, sums += kChunkChannels) {
#if HWY_TARGET <= HWY_AVX2
    const Lanes lanes = chunk_lanes(pairs, count, chunk, 0);
    const __m256i in_order[4] = {
        _mm256_permute2x128_si256(lanes[0], lanes[1], 0x20), _mm256_permute2x128_si256(lanes[2], lanes[3], 0x20),
        _mm256_permute2x128_si256(lanes[0], lanes[1], 0x31), _mm256_permute2x128_si256(lanes[2], lanes[3], 0x31)};
    for (size_t v = 0; v < 4; ++v) {
      __m256i* at = reinterpret_cast<__m256i*>(sums + 8 * v);
      _mm256_storeu_si256(at, start ? in_order[v] : _mm256_add_epi32(_mm256_loadu_si256(at), in_order[v]));
    }
#else
    for (size_t c = 0; c < kChunkChannels; ++c) {
      const uint32_t before = start ? 0 : static_cast<uint32_t>(sums[c]);
      sums[c] = static_cast<int32_t>(before + static_cast<uint32_t>(plain_sum(pairs, count, chunk, c)));
    }
#endif
  }
}

void pair_codes(const PixelPair* pairs, size_t count, size_t channels, int32_t less, int32_t factor, int32_t offset,
                CroutonPixel<uint8_t> out) {
#if HWY_TARGET <= HWY_AVX2
  const bool saturates = may_saturate(pairs, count, less, offset);
  const __m256i f = _mm256_set1_epi32(factor);
  const __m256i bias = _mm256_set1_epi64x(int64_t{offset} * (int64_t{1} << 31) + (int64_t{1} << 30));
  // The sums start from -less, which wraps as the difference would.
  const int32_t first = static_cast<int32_t>(0u - static_cast<uint32_t>(less));
#endif
  for (size_t chunk = 0; chunk * kChunkChannels < channels; ++chunk) {
    const size_t run = std::min(kChunkChannels, channels - chunk * kChunkChannels);
    uint8_t* codes = out.chunk(chunk);
#if HWY_TARGET <= HWY_AVX2
    const Lanes lanes = chunk_lanes(pairs, count, chunk, first);
    __m256i words[4];
    for (size_t v = 0; v < 4; ++v) {
      words[v] = saturates ? saturated_low_words(lanes[v], factor, offset) : unsaturated_low_words(lanes[v], f, bias);
    }
    // The words are zero-extended, so the first packing keeps them; the second reads them as signed and limits them
    // to bytes. Both pack within 128-bit halves, which puts the interleaves' order back in channel order.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packus_epi32(words[0], words[1]), _mm256_packus_epi32(words[2], words[3]));
    if (run == kChunkChannels) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes), bytes);
    } else {
      alignas(32) uint8_t staged[kChunkChannels];
      _mm256_store_si256(reinterpret_cast<__m256i*>(staged), bytes);
      std::memcpy(codes, staged, run);
    }
#else
    for (size_t c = 0; c < run; ++c) {
      const int32_t sum = plain_sum(pairs, count, chunk, c) - less;
      codes[c] = code_of_low_word(saturating_add(rounding_q31_multiply(sum, factor), offset));
    }
#endif
  }
}

}  // namespace kivra

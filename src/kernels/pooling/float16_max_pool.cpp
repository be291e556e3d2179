#include "kernels/pooling/float16_max_pool.h"

#include <cstdint>

#include "kernels/simd_pixels.h"

namespace kivra {
namespace {

using Codes = simd::Vector<uint16_t>;
using Keys = simd::Vector<int16_t>;

constexpr uint16_t kMinusInfinity = 0xFC00;
constexpr int16_t kMagnitudeBits = 0x7FFF;
constexpr int16_t kInfinityMagnitude = 0x7C00;
// Below the key of every number, so that a NaN wins nothing.
constexpr int16_t kNotANumber = INT16_MIN;

// Signed integers in the order of the values: the magnitude, negated for a negative sign, so that both zeros are 0.
HWY_INLINE Keys order_keys(Codes codes) {
  const Keys bits = simd::bit_cast<int16_t>(codes);
  const Keys sign = simd::ShiftRight<15>(bits);
  const Keys magnitude = simd::And(bits, simd::splat<int16_t>(kMagnitudeBits));
  const Keys key = simd::Sub(simd::Xor(magnitude, sign), sign);
  return simd::IfThenElse(simd::Gt(magnitude, simd::splat<int16_t>(kInfinityMagnitude)),
                          simd::splat<int16_t>(kNotANumber), key);
}

// The running maximum of a window and its key. A later value replaces it only if larger.
struct Largest {
  Codes codes = simd::splat<uint16_t>(kMinusInfinity);
  Keys keys = simd::splat<int16_t>(-kInfinityMagnitude);

  HWY_INLINE void take(Codes candidate, Keys candidate_keys) {
    const auto larger = simd::Gt(candidate_keys, keys);
    codes = simd::IfThenElse(simd::RebindMask(simd::Tag<uint16_t>(), larger), candidate, codes);
    keys = simd::IfThenElse(larger, candidate_keys, keys);
  }
  HWY_INLINE void take(Codes candidate) { take(candidate, order_keys(candidate)); }
};

// In each even lane, the larger of it and the odd lane above it; the odd lanes hold nothing of use.
HWY_INLINE Largest larger_of_pairs(Codes pairs) {
  const simd::Tag<uint32_t> words;
  const Keys keys = order_keys(pairs);
  const auto upper = [&](auto v) {
    return simd::BitCast(simd::Tag<simd::LaneOf<decltype(v)>>(), simd::ShiftRight<16>(simd::BitCast(words, v)));
  };
  Largest largest{pairs, keys};
  largest.take(upper(pairs), upper(keys));
  return largest;
}

// 2 x 2 windows with a stride of 2 on images that start at a block: a pair of columns of the output, which shares
// words as the input's pairs do, comes from two whole pairs of the input in each of two rows.
void halve_pairs(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in) {
  constexpr size_t kPairCodes = kChunkChannels * 2;
  const simd::Tag<uint16_t> tag;
  const simd::Tag<uint32_t> words;
  for (size_t y = 0; y < out.height(); ++y) {
    for (size_t x = 0; x < out.width(); x += 2) {
      for (size_t chunk = 0; chunk < out.chunks(); ++chunk) {
        uint16_t* to = out.pixel(y, x).chunk(chunk);
        const uint16_t* top[2] = {in.pixel(2 * y, 2 * x).chunk(chunk), in.pixel(2 * y, 2 * x + 2).chunk(chunk)};
        const uint16_t* bottom[2] = {in.pixel(2 * y + 1, 2 * x).chunk(chunk),
                                     in.pixel(2 * y + 1, 2 * x + 2).chunk(chunk)};
        for (size_t i = 0; i < kPairCodes; i += simd::kLanes<uint16_t>) {
          Codes halves[2];
          for (size_t side = 0; side < 2; ++side) {
            Largest largest = larger_of_pairs(simd::LoadU(tag, top[side] + i));
            const Largest below = larger_of_pairs(simd::LoadU(tag, bottom[side] + i));
            largest.take(below.codes, below.keys);
            // The fold started from the first value rather than from minus infinity.
            halves[side] =
                simd::IfThenElse(simd::RebindMask(tag, simd::Eq(largest.keys, simd::splat<int16_t>(kNotANumber))),
                                 simd::splat<uint16_t>(kMinusInfinity), largest.codes);
          }
          const Codes right = simd::BitCast(tag, simd::ShiftLeft<16>(simd::BitCast(words, halves[1])));
          simd::StoreU(simd::OddEven(right, halves[0]), tag, to + i);
        }
      }
    }
  }
}

void take_windows(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in, const PoolWindow& window) {
  for (size_t y = 0; y < out.height(); ++y) {
    const WindowSpan rows = window.rows.span(y, in.height());
    for (size_t x = 0; x < out.width(); ++x) {
      const WindowSpan columns = window.columns.span(x, in.width());
      const auto to = out.pixel(y, x);
      for (size_t channel = 0; channel < out.chunks() * kChunkChannels; channel += simd::kLanes<uint16_t>) {
        Largest largest;
        for (ptrdiff_t row = rows.first; row < rows.last; ++row) {
          for (ptrdiff_t column = columns.first; column < columns.last; ++column) {
            largest.take(simd::load_channels<uint16_t>(in.pixel(row, column), channel));
          }
        }
        simd::store_channels(largest.codes, to, channel);
      }
    }
  }
}

}  // namespace

void max_pool_float16(const ImageOf<uint16_t>& out, const ImageOf<uint16_t>& in, const PoolWindow& window) {
  const bool whole_windows = 2 * out.height() <= in.height() && 2 * out.width() <= in.width();
  const bool aligned = out.is_aligned() && in.is_aligned() && window.rows.origin == 0 && window.columns.origin == 0;
  if (window.is_square(2, 2) && whole_windows && aligned) return halve_pairs(out, in);
  take_windows(out, in, window);
}

}  // namespace kivra

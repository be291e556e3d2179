// Vectors of one pixel's channels, whether or not its block interleaves it with other pixels.
//
// Lanes are 16 or 32 bits wide, and `channel`, the first of a vector, is a multiple of their number.
#pragma once

#include <array>
#include <limits>

#include "kernels/crouton_image.h"
#include "kernels/simd.h"

namespace kivra::simd {

// The vectors that hold the channels of one block.
template <typename Lane>
using Chunk = std::array<Vector<Lane>, kChunkChannels / kLanes<Lane>>;

namespace detail {

// The words that an interleaved pixel shares with its neighbours, and the first of its own bits in each.
template <typename Code>
HWY_INLINE uint32_t* shared_words(CroutonPixel<Code, true> pixel, size_t channel) {
  pixel.offset -= pixel.offset % sizeof(uint32_t);
  return reinterpret_cast<uint32_t*>(pixel.chunk(channel / kChunkChannels)) + channel % kChunkChannels;
}

template <typename Code>
HWY_INLINE int first_bit(CroutonPixel<Code, true> pixel) {
  return static_cast<int>(pixel.offset % sizeof(uint32_t) * 8);
}

}  // namespace detail

template <typename Lane, typename Code>
HWY_INLINE Vector<Lane> load_channels(CroutonPixel<Code, false> pixel, size_t channel) {
  return load_as<Lane>(pixel.chunk(channel / kChunkChannels) + channel % kChunkChannels);
}

template <typename Lane, typename Code>
HWY_INLINE Vector<Lane> load_channels(CroutonPixel<Code, true> pixel, size_t channel) {
  const uint32_t* words = detail::shared_words(pixel, channel);
  const auto own_bits = [&](const uint32_t* from) {
    const auto mask = splat<uint32_t>(std::numeric_limits<Code>::max());
    return bit_cast<Lane>(ShiftRightSame(load(from), detail::first_bit(pixel)) & mask);
  };
  if constexpr (sizeof(Lane) == sizeof(uint32_t)) {
    return own_bits(words);
  } else {
    return ConcatEven(Tag<Lane>(), own_bits(words + kLanes<uint32_t>), own_bits(words));
  }
}

// Stores saturate, as store_as does.
template <typename V, typename Code>
HWY_INLINE void store_channels(V v, CroutonPixel<Code, false> pixel, size_t channel) {
  store_as(v, pixel.chunk(channel / kChunkChannels) + channel % kChunkChannels);
}

// Both pixels of an interleaved pair at once, `pixel` being the one in the even column: nothing is read back, so
// loops that walk whole pairs store as fast as plain pixels. Stores saturate, as store_as does.
template <typename V>
HWY_INLINE void store_pair_channels(V even, V odd, CroutonPixel<uint16_t, true> pixel, size_t channel) {
  if constexpr (sizeof(LaneOf<V>) == sizeof(uint32_t)) {
    const auto code = [](V v) { return bit_cast<uint32_t>(clamp(v, 0, 0xFFFF)); };
    store_as(code(even) | ShiftLeft<16>(code(odd)), detail::shared_words(pixel, channel));
  } else {
    const Tag<uint32_t> words;
    const auto even_codes = bit_cast<uint16_t>(even);
    const auto odd_codes = bit_cast<uint16_t>(odd);
    store_pair_channels(PromoteTo(words, LowerHalf(HalfWordTag(), even_codes)),
                        PromoteTo(words, LowerHalf(HalfWordTag(), odd_codes)), pixel, channel);
    store_pair_channels(PromoteTo(words, UpperHalf(HalfWordTag(), even_codes)),
                        PromoteTo(words, UpperHalf(HalfWordTag(), odd_codes)), pixel, channel + kLanes<uint32_t>);
  }
}

// This rewrites the other pixel of the pair with its own value, so two threads must not share a pair.
template <typename V>
HWY_INLINE void store_channels(V v, CroutonPixel<uint16_t, true> pixel, size_t channel) {
  if constexpr (sizeof(LaneOf<V>) == sizeof(uint32_t)) {
    uint32_t* words = detail::shared_words(pixel, channel);
    const int bit = detail::first_bit(pixel);
    const auto own = ShiftLeftSame(bit_cast<uint32_t>(clamp(v, 0, 0xFFFF)), bit);
    store_as(own | AndNot(splat<uint32_t>(0xFFFFu << bit), load(words)), words);
  } else {
    const auto codes = bit_cast<uint16_t>(v);
    store_channels(PromoteTo(Tag<uint32_t>(), LowerHalf(HalfWordTag(), codes)), pixel, channel);
    store_channels(PromoteTo(Tag<uint32_t>(), UpperHalf(HalfWordTag(), codes)), pixel, channel + kLanes<uint32_t>);
  }
}

// The channels of a float16 pixel, widened to floats, and floats rounded to float16 and stored there.
HWY_INLINE Vector<float> load_float16_channels(CroutonPixel<uint16_t> pixel, size_t channel) {
  return widen_float16(DemoteTo(HalfWordTag(), load_channels<int32_t>(pixel, channel)));
}

HWY_INLINE void store_float16_channels(Vector<float> values, CroutonPixel<uint16_t> pixel, size_t channel) {
  store_channels(PromoteTo(Tag<int32_t>(), narrow_to_float16(values)), pixel, channel);
}

}  // namespace kivra::simd

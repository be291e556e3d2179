// The prepared operands of a quantized depthwise convolution: its taps, and what requantizes its sums.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/crouton_image.h"
#include "kernels/fixed_point.h"

namespace kivra {

// A tap is a weight less its zero offset, so it needs 10 bits. A filter row is stored, for each channel, as groups of
// four bytes: the low bytes of three taps, then their high bits in pairs. The first group holds columns 0 to 2; every
// further one holds two more columns, and a zero in the place of the column before them.
inline constexpr size_t kTapGroupBytes = 4;
inline constexpr size_t kHighBitsByte = 3;

// Within a group. Convolutions of 8-bit activations read the forward order, those of 16-bit ones the reversed.
enum class TapOrder { kForward, kReversed };

template <typename Code>
inline constexpr TapOrder kTapOrderFor = sizeof(Code) == 1 ? TapOrder::kForward : TapOrder::kReversed;

constexpr size_t tap_groups(size_t columns) { return std::max<size_t>(columns / 2, 1); }

struct TapPlace {
  size_t group;
  size_t byte;

  static constexpr TapPlace of(size_t column, TapOrder order) {
    const size_t group = column == 0 ? 0 : (column - 1) / 2;
    const size_t position = column - 2 * group;
    return {group, order == TapOrder::kForward ? position : 2 - position};
  }

  // Where the tap's bits lie when its group is read as a word.
  constexpr int low_bit() const { return static_cast<int>(8 * byte); }
  constexpr int high_bit() const { return static_cast<int>(8 * kHighBitsByte + 2 * byte); }

  constexpr uint32_t pack(int32_t tap) const { return (tap & 0xFFu) << low_bit() | (tap >> 8 & 3u) << high_bit(); }
  constexpr int32_t unpack(uint32_t word) const {
    return static_cast<int32_t>(word << (30 - high_bit())) >> 30 << 8 | static_cast<int32_t>(word >> low_bit() & 0xFF);
  }
};

// A channel's scale is multiplier / 2^15 * 2^(left_shift - the final shift that all channels share). The sum is
// shifted and multiplied exactly, in as many bits as that needs, so that a multiplier below 1 brings back what a left
// shift took beyond 32 bits; only the rounded result is limited, to 64 bits.
struct ChannelScale {
  int32_t multiplier;  // the upper half of its word, signed
  int32_t left_shift;  // the low 7 bits, signed

  static constexpr ChannelScale unpack(int32_t word) { return {word >> 16, shift_left(word, 25) >> 25}; }
  constexpr int32_t pack() const { return multiplier << 16 | (clamp_to(left_shift, -64, 63) & 0xFFFF); }

  constexpr int64_t apply(int64_t sum, int final_shift) const {
    const auto limited = [](__int128 value) { return std::clamp<__int128>(value, INT64_MIN, INT64_MAX); };
    const __int128 shifted = left_shift >= 0 ? limited(__int128{sum} << std::min(left_shift, 64))
                                             : __int128{sum} >> std::min(-left_shift, 64);
    const __int128 product = shifted * static_cast<int16_t>(multiplier) >> 15;
    if (final_shift == 0) return static_cast<int64_t>(limited(product));
    return static_cast<int64_t>(limited((product + (__int128{1} << (final_shift - 1))) >> final_shift));
  }
};

// The requantization record has one of these for every chunk of channels. A bias starts its channel's sum, and
// includes the zero offsets of the input and the output.
struct ChunkRecord {
  std::array<int32_t, kChunkChannels> scales;
  std::array<int32_t, kChunkChannels> biases;
};
static_assert(sizeof(ChunkRecord) == 256);

}  // namespace kivra

/*
 * Turns compactly coded weights into signed bytes along two separate paths. One undoes the
 * sign-in-lowest-bit coding byte by byte. The other picks a nibble by the parity of its block,
 * looks it up as a doubled magnitude so that halves stay integers, scales it by its channel's
 * multiplier, then shifts, rounds and clamps it. Block numbers are absolute in both inputs and
 * output and nothing is kept between calls, so ranges of blocks can be decoded separately.
 */
#include "kernels/weight_codes.h"

#include <algorithm>
#include <array>

namespace kivra {
namespace {

// The values of the magnitudes, doubled.
constexpr std::array<int, 8> kDoubledMagnitudes = {0, 1, 2, 3, 4, 6, 8, 12};

constexpr int doubled_value(uint8_t code) {
  const int magnitude = kDoubledMagnitudes[code & 7];
  return code & 8 ? -magnitude : magnitude;
}

// Rounds half up; a shift of a 32-bit width or more leaves only the sign.
constexpr int8_t shifted_to_int8(int32_t value, uint32_t shift) {
  if (shift > 0) value = shift >= 32 ? (value < 0 ? -1 : 0) : (value + (int32_t{1} << (shift - 1))) >> shift;
  return static_cast<int8_t>(std::clamp(value, -128, 127));
}

// The code of byte k of block `block`.
uint8_t code_of(const uint8_t* codes, size_t block, size_t k) {
  const uint8_t pair_byte = codes[block / 2 * kMxfp4BlockBytes + k];
  return block % 2 == 0 ? pair_byte & 0xF : pair_byte >> 4;
}

constexpr size_t channel_of(size_t k) { return k % 128 / 4; }

}  // namespace

void decode_sign_in_low_bit(uint8_t* out, const uint8_t* in, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t code = in[i];
    // The sum is made in int, so code 255 gives 128 and not 0; negated and cut to a byte that is
    // 0x80, or -128.
    const uint8_t half = static_cast<uint8_t>((code + 1) >> 1);
    out[i] = code & 1 ? static_cast<uint8_t>(-half) : half;
  }
}

void mxfp4_blocks_to_int8_scaled16(int8_t* out, const uint8_t* codes, const uint16_t* multipliers,
                                   const uint16_t* shifts, size_t first, size_t end) {
  for (size_t block = first; block < end; ++block) {
    const uint16_t* pair = multipliers + block / 2 * 2 * kMxfp4BlockChannels + block % 2;
    for (size_t k = 0; k < kMxfp4BlockBytes; ++k) {
      // 64 + 8 * value keeps the table unsigned, and the product of its high half loses 64 * m / 256 again.
      const uint32_t biased = 64 + 4 * doubled_value(code_of(codes, block, k));
      const uint32_t multiplier = pair[2 * channel_of(k)];
      // Each product is cut to an integer before the subtraction, so the result can differ from
      // the exact one by less than one: value 1.5 with multiplier 1000 gives 296 - 250 = 46 for
      // 46.875.
      const int32_t scaled =
          static_cast<int32_t>((256 * biased * multiplier) >> 16) - static_cast<int32_t>((16384 * multiplier) >> 16);
      out[block * kMxfp4BlockBytes + k] = shifted_to_int8(scaled, shifts[block]);
    }
  }
}

void mxfp4_blocks_to_int8_scaled8(int8_t* out, const uint8_t* codes, const uint8_t* ratios, const uint8_t* shifts,
                                  size_t first, size_t end) {
  constexpr size_t kLaneOfBlock[4] = {0, 2, 1, 3};
  for (size_t block = first; block < end; ++block) {
    const uint8_t* group = ratios + block / 4 * 128 + kLaneOfBlock[block % 4];
    for (size_t k = 0; k < kMxfp4BlockBytes; ++k) {
      const int32_t scaled = doubled_value(code_of(codes, block, k)) * group[4 * channel_of(k)];
      out[block * kMxfp4BlockBytes + k] = shifted_to_int8(scaled, shifts[block]);
    }
  }
}

}  // namespace kivra

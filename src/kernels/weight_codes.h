// Weights that arrive in a compact coding and leave as plain signed bytes.
//
// The sign-in-lowest-bit coding stores v >= 0 as 2v and v < 0 as -2v - 1, so that small magnitudes of either sign
// have small codes: 0, 1, 2, 3 stand for 0, -1, 1, -2.
//
// MXFP4 weights are 4-bit floats, one sign bit and three bits of magnitude (0, 0.5, 1, 1.5, 2, 3, 4, 6), in blocks of
// 32 x 32 that the host has scaled beforehand: each block has a multiplier for each of its 32 channels and one right
// shift. Two blocks share 1024 bytes of codes, the first in the low nibbles and the second in the high ones; byte k of
// a block belongs to channel (k mod 128) / 4.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// Decodes `bytes` bytes; `out` may be `in`.
void decode_sign_in_low_bit(uint8_t* out, const uint8_t* in, size_t bytes);

inline constexpr size_t kMxfp4BlockBytes = 1024;
inline constexpr size_t kMxfp4BlockChannels = 32;

// The scales of blocks [first, end) with 16-bit multipliers: those of a pair of blocks interleaved, channel c of the
// first at 2c and of the second at 2c + 1. The value is about code * multiplier / 32 before the shift.
void mxfp4_blocks_to_int8_scaled16(int8_t* out, const uint8_t* codes, const uint16_t* multipliers,
                                   const uint16_t* shifts, size_t first, size_t end);

// The same with 8-bit ratios, 128 bytes to four blocks: byte 4c + j belongs to channel c of block 0, 2, 1 or 3 of the
// four as j is 0, 1, 2 or 3. The value is about 2 * code * ratio before the shift.
void mxfp4_blocks_to_int8_scaled8(int8_t* out, const uint8_t* codes, const uint8_t* ratios, const uint8_t* shifts,
                                  size_t first, size_t end);

}  // namespace kivra

/*
 * Tests the decoding of byte codes with a low sign bit and the scaling of 4-bit float codes to
 * int8. For 16-bit multipliers, value_of and scaled16 form a scalar model that is first pinned to
 * hand-worked values and then compared with the block routine. The 8-bit ratio test uses constant
 * codes, so its results show directly which ratio each block read.
 */
#include "kernels/weight_codes.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kivra {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST(SignInLowBit, DecodesEveryByteAndNothingAfter) {
  const std::vector<uint8_t> codes = {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFE, 0xFF};
  std::vector<uint8_t> out(8);
  decode_sign_in_low_bit(out.data(), codes.data(), codes.size());
  EXPECT_THAT(out, ElementsAre(0x00, 0xFF, 0x01, 0xFE, 0xC0, 0x40, 0x7F, 0x80));

  // In place, over a length that is no multiple of a vector; words are decoded byte by byte.
  std::vector<uint8_t> words(256, 0x03);
  decode_sign_in_low_bit(words.data(), words.data(), 200);
  EXPECT_THAT(std::vector<uint8_t>(words.begin(), words.begin() + 200), Each(0xFE));
  EXPECT_THAT(std::vector<uint8_t>(words.begin() + 200, words.end()), Each(0x03));
  for (int code = 0; code < 256; ++code) {
    uint8_t decoded;
    const uint8_t byte = static_cast<uint8_t>(code);
    decode_sign_in_low_bit(&decoded, &byte, 1);
    // Even codes count up from zero and odd ones down from -1: 0x7F is 127, giving -64 or 0xC0,
    // and 0xFF gives -128.
    EXPECT_EQ(static_cast<int8_t>(decoded), code % 2 ? -(code + 1) / 2 : code / 2);
  }
}

constexpr double kMagnitudes[] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
// Bit 3 is the sign and the low three bits pick the magnitude, so codes 0 and 8 are both zero.
double value_of(int code) { return code & 8 ? -kMagnitudes[code & 7] : kMagnitudes[code & 7]; }

int8_t scaled16(int code, uint16_t multiplier, int shift) {
  // The offset 64 keeps the first product positive, and its own product is then subtracted. The
  // two floors must stay separate: value 4 with multiplier 3 gives floor(1.125) - floor(0.75) = 1,
  // while flooring the difference 0.375 would give 0.
  const double y =
      std::floor(256 * (64 + 8 * value_of(code)) * multiplier / 65536) - std::floor(16384.0 * multiplier / 65536);
  // Adding half the divisor before the floor rounds ties upward, so -5 shifted by 1 gives -2 and 5
  // gives 3.
  const double shifted = shift == 0 ? y : std::floor((y + std::ldexp(1, shift - 1)) / std::ldexp(1, shift));
  return static_cast<int8_t>(std::clamp(shifted, -128.0, 127.0));
}

TEST(Mxfp4, WorkedValuesWithSixteenBitMultipliers) {
  EXPECT_EQ(scaled16(7, 32, 0), 6);
  // Value -6 gives 2 - 8 = -6, and the shift makes that floor(-2.5) = -3.
  EXPECT_EQ(scaled16(15, 32, 1), -3);
  // Two blocks from one pair of code bytes, and a third from the low nibbles of the next.
  std::vector<uint8_t> codes(2 * kMxfp4BlockBytes);
  for (size_t k = 0; k < codes.size(); ++k) codes[k] = static_cast<uint8_t>(k * 37 + k / 7);
  std::vector<uint16_t> table(128 + 3);
  for (size_t i = 0; i < 128; ++i) table[i] = static_cast<uint16_t>(i * 511 + 3);
  const uint16_t shifts[] = {0, 1, 3};
  std::copy(shifts, shifts + 3, table.begin() + 128);
  std::vector<int8_t> out(3 * kMxfp4BlockBytes, 99);
  mxfp4_blocks_to_int8_scaled16(out.data(), codes.data(), table.data(), table.data() + 128, 0, 3);
  for (size_t block = 0; block < 3; ++block) {
    for (size_t k = 0; k < kMxfp4BlockBytes; k += 13) {
      const uint8_t byte = codes[block / 2 * kMxfp4BlockBytes + k];
      const int code = block % 2 ? byte >> 4 : byte & 15;
      // Each pair of blocks has 64 multipliers, interleaved by block, and one serves four
      // neighbouring bytes. At k = 13, block 1 reads table[7] and block 2 reads table[70].
      const uint16_t multiplier = table[block / 2 * 64 + 2 * (k % 128 / 4) + block % 2];
      ASSERT_EQ(out[block * kMxfp4BlockBytes + k], scaled16(code, multiplier, shifts[block])) << block << " " << k;
    }
  }
  // Both products are equal for a zero code, so they cancel whatever the multiplier.
  for (const int zero : {0, 8}) EXPECT_EQ(scaled16(zero, 40000, 2), 0);
}

TEST(Mxfp4, EightBitRatiosTakeTheirLaneInAGroupOfFour) {
  std::vector<uint8_t> codes(3 * kMxfp4BlockBytes, 0x11);  // every code 1, a half
  std::vector<uint8_t> ratios(128 + 5);
  for (size_t c = 0; c < 32; ++c) {
    for (size_t j = 0; j < 4; ++j) ratios[4 * c + j] = static_cast<uint8_t>(10 * j + 1);
  }
  const uint8_t shifts[] = {0, 0, 1, 0, 0};
  std::vector<int8_t> out(5 * kMxfp4BlockBytes);
  mxfp4_blocks_to_int8_scaled8(out.data(), codes.data(), ratios.data(), shifts, 0, 4);
  // Blocks 0, 1, 2 and 3 read lanes 0, 2, 1 and 3: ratios 1, 21, 11 and 31; block 2 halves, rounding up.
  EXPECT_THAT((std::vector<int>{out[0], out[kMxfp4BlockBytes], out[2 * kMxfp4BlockBytes], out[3 * kMxfp4BlockBytes]}),
              ElementsAre(1, 21, 6, 31));
  std::vector<uint8_t> saturating(kMxfp4BlockBytes, 0x01);
  std::vector<uint8_t> wide(128, 255);
  const uint8_t none = 0;
  mxfp4_blocks_to_int8_scaled8(out.data(), saturating.data(), wide.data(), &none, 0, 1);
  // A half times ratio 1 came out as 1 above, so ratio 255 reaches 255 and must clamp to 127; read
  // as a signed byte it would be -1.
  EXPECT_EQ(out[0], 127);
}

}  // namespace
}  // namespace kivra

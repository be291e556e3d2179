/*
 * Pins down a 32-bit word made of a signed 24-bit mantissa above an 8-bit exponent. The scalar
 * conversions are held to ldexp and to hand-worked values first, then serve as the reference for
 * the vector forms, so the last test proves agreement and relies on the earlier ones for
 * correctness.
 */
#include "kernels/extended_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "kernels/simd_extended_float.h"

namespace kivra {
namespace {

TEST(ExtendedFloat, WordsStandForMantissaTimesPowerOfTwo) {
  // The shift by 15 puts code * 2^7 in the mantissa, and exponent 142 scales by 2^(142 - 149) =
  // 2^-7, leaving code.
  for (const uint32_t code : {0, 1, 65535}) EXPECT_EQ(from_extended_float(code << 15 | 142), code);
  for (const int32_t mantissa : {1, -1, 0x123457, 0x7FFFFF, -0x800000}) {
    for (int exponent = 0; exponent < 256; ++exponent) {
      // The lowest scale, 2^-149, is the least subnormal, so nothing is rounded. The top
      // overflows: -0x800000 at exponent 254 is -2^128, hence -infinity.
      ASSERT_EQ(from_extended_float(mantissa << 8 | exponent),
                std::ldexp(static_cast<float>(mantissa), exponent - 149));
    }
  }
}

TEST(ExtendedFloat, KeepsAllButTheLastBitOfAFloat) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(to_extended_float(1), 0x4000007F);
  EXPECT_EQ(to_extended_float(-0.0f), 0);

  // A float has 24 significant bits, the mantissa 23 beside its sign, so the last one rounds, ties
  // to even: 1 + 2^-23 is 2^22 + 0.5 mantissa units and falls to 2^22, while 1 + 3 * 2^-23 is 2^22
  // + 1.5 and rises to 2^22 + 2.
  const std::pair<float, float> cases[] = {{0x1.000004p3f, 0x1.000004p3f},
                                           {0x1.000002p0f, 1},
                                           {0x1.000006p0f, 0x1.000008p0f},
                                           {0x1.FFFFFEp0f, 2},
                                           {0x1p-149f, 0x1p-149f},
                                           {0x1.FFFFFCp-127f, 0x1.FFFFFCp-127f},
                                           {0x1.FFFFFCp127f, 0x1.FFFFFCp127f},
                                           {kInfinity, kInfinity}};
  for (const auto& [value, kept] : cases) {
    EXPECT_EQ(from_extended_float(to_extended_float(value)), kept) << value;
    EXPECT_EQ(from_extended_float(to_extended_float(-value)), -kept) << value;
  }
}

TEST(ExtendedFloat, EveryNaNBecomesPlusTwoToThe128) {
  // The sign of a NaN is left to the instructions that made it, so it may not reach the word.
  for (const uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0xFFFFFFFFu}) {
    // Mantissa 2^22 times 2^(255 - 149) is 2^128.
    EXPECT_EQ(to_extended_float(std::bit_cast<float>(nan)), 0x400000FFu) << std::hex << nan;
  }
}

TEST(ExtendedFloat, VectorsConvertAsTheScalarFunctionsDo) {
  constexpr size_t kLanes = simd::kLanes<uint32_t>;
  std::mt19937 random(6);
  std::vector<uint32_t> words = {0, 0xFF, 0x100, 0xFFFFFF00, 0x80000000, 0x7FFFFFFF, 0x800000FF, 0x4000007F};
  for (int i = 0; i < 400000; ++i) words.push_back(static_cast<uint32_t>(random()));
  while (words.size() % kLanes) words.push_back(0);

  for (size_t start = 0; start < words.size(); start += kLanes) {
    float floats[kLanes];
    uint32_t packed[kLanes];
    const auto lanes = simd::LoadU(simd::Tag<uint32_t>(), &words[start]);
    simd::StoreU(simd::from_extended_float(lanes), simd::Tag<float>(), floats);
    // The same bits read as a float: every kind of float, NaNs and infinities among them.
    simd::StoreU(simd::to_extended_float(simd::bit_cast<float>(lanes)), simd::Tag<uint32_t>(), packed);
    for (size_t i = 0; i < kLanes; ++i) {
      const uint32_t word = words[start + i];
      // Compared as bits because == would let -0 pass for +0.
      ASSERT_EQ(std::bit_cast<uint32_t>(floats[i]), std::bit_cast<uint32_t>(from_extended_float(word))) << word;
      ASSERT_EQ(packed[i], to_extended_float(std::bit_cast<float>(word))) << word;
    }
  }
}

}  // namespace
}  // namespace kivra

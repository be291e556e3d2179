/*
 * Checks the two 16-bit float types through their bit patterns, since == can neither tell the
 * zeros apart nor match a NaN. Conversions are tested exhaustively for Float16 and by chosen ties
 * for BFloat16; arithmetic and rounding to integers use tables of words, some of which differ from
 * IEEE results on purpose.
 */
#include "kernels/float16.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivra {
namespace {

Float16 half(uint16_t bits) { return Float16::from_bits(bits); }

TEST(Float16, EveryFiniteValueWidensExactlyAndMidpointsRoundToEven) {
  for (uint16_t bits = 0; bits < Float16::kInfinityBits; ++bits) {
    const int exponent = bits >> 10;
    // A fraction of 1024 is valid and gives the first value of the next binade. For 0x7BFF that is
    // 2048 * 2^5 = 65536, so the midpoint is 65520, which rounds to the even word 0x7C00,
    // infinity.
    const auto value_of = [&](int fraction) {
      return exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
    };
    const auto value = static_cast<float>(value_of(bits & 0x3FF));
    const auto midpoint = static_cast<float>((value + value_of((bits & 0x3FF) + 1)) / 2);
    ASSERT_EQ(float{half(bits)}, value);
    ASSERT_EQ(float{half(bits | 0x8000)}, -value);
    // This also covers the sign of zero, which the float comparison above cannot see.
    ASSERT_EQ(Float16(-value).bits(), bits | 0x8000);
    ASSERT_EQ(Float16(std::nextafter(midpoint, 0.0f)).bits(), bits);
    ASSERT_EQ(Float16(midpoint).bits(), bits + (bits & 1));
    ASSERT_EQ(Float16(std::nextafter(midpoint, 1e9f)).bits(), bits + 1);
  }
}

// A NaN widens with its sign and payload, and every NaN narrows to the one quiet NaN.
TEST(Float16, InfinitiesKeepTheirSignAndNaNsNarrowToOne) {
  EXPECT_EQ(Float16(-1e30f).bits(), 0xFC00);
  EXPECT_EQ(float{half(0xFC00)}, -std::numeric_limits<float>::infinity());
  for (const uint32_t nan : {0xFF80A000u, 0x7F800001u, 0x7FFFFFFFu, 0xFFC00000u}) {
    EXPECT_EQ(Float16(std::bit_cast<float>(nan)).bits(), Float16::kCanonicalNanBits) << std::hex << nan;
  }
  // The fraction moves up 13 bits: 0x205 << 13 is 0x40A000, under the sign and a full exponent.
  EXPECT_EQ(std::bit_cast<uint32_t>(float{half(0xFE05)}), 0xFFC0A000);
}

TEST(Float16, Arithmetic) {
  // The sum of two negative zeros is +0 here. An invalid operation gives payload 1 without the
  // quiet bit, as in 0x7C01, whereas a NaN operand comes out quieted: 0xFC01 becomes 0xFE01.
  const struct {
    uint16_t x;
    char operation;
    uint16_t y, expected;
  } cases[] = {
      {0x3C00, '+', 0x1000, 0x3C00},                                 // a tie
      {0x3C00, '+', 0x1001, 0x3C01}, {0x3C00, '+', 0x8E00, 0x3C00},  // 12 exponents below: ignored; IEEE gives 0x3BFF
      {0x8000, '+', 0x8000, 0x0000}, {0xC500, '+', 0x4500, 0x0000}, {0x7BFF, '+', 0x7BFF, 0x7C00},
      {0x7C00, '+', 0xFC00, 0x7C01}, {0xFC00, '+', 0x7C00, 0xFC01}, {0x3C00, '+', 0xFC01, 0xFE01},
      {0x4200, '*', 0xC100, 0xC780}, {0x8000, '*', 0x7C00, 0xFC01}, {0x7BFF, '*', 0x4000, 0x7C00},
      {0x0001, '*', 0x3800, 0x0000}, {0x0003, '*', 0x3800, 0x0002}, {0x7C02, '*', 0xFC05, 0xFE05},
      {0x3C00, '/', 0x4200, 0x3555}, {0x0000, '/', 0x0000, 0x7C01}, {0xBC00, '/', 0x0000, 0xFC00},
      {0x7C00, '/', 0xFC00, 0xFC01}, {0x3C00, '/', 0xFC00, 0x8000},
  };
  for (const auto& [x, operation, y, expected] : cases) {
    const Float16 result = operation == '+'   ? half(x) + half(y)
                           : operation == '*' ? half(x) * half(y)
                                              : half(x) / half(y);
    EXPECT_EQ(result.bits(), expected) << std::hex << x << operation << y;
  }
}

TEST(BFloat16, EverySourceIsRoundedOnce) {
  // BFloat16 steps by 2^33 at 2^40, so this lies halfway and goes to the even 0x5380. One more
  // must round up, but a float steps by 2^17 there and would lose it, so going through float would
  // round twice.
  constexpr long long kTie = (1LL << 40) + (1LL << 32);
  const std::pair<BFloat16, uint16_t> cases[] = {
      {BFloat16(1 + 0x1p-8f), 0x3F80},
      {BFloat16(1 + 0x3p-8f), 0x3F82},
      {BFloat16(std::bit_cast<float>(0xFF800001)), 0x7FA0},
      {BFloat16(std::bit_cast<float>(0xFFC00000)), 0xFFC0},
      {BFloat16(std::numeric_limits<float>::max()), 0x7F80},
      {BFloat16(1 + 0x1p-8), 0x3F80},
      {BFloat16(1 + 0x1p-8 + 0x1p-40), 0x3F81},
      {BFloat16(-3), 0xC040},
      {BFloat16(kTie), 0x5380},
      {BFloat16(-(kTie + 1)), 0xD381},
      {BFloat16(std::numeric_limits<int64_t>::min()), 0xDF00},
      {BFloat16(std::numeric_limits<uint64_t>::max()), 0x5F80},
      {BFloat16(1.0f) / BFloat16(3.0f), 0x3EAB},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.bits(), expected);
}

TEST(HalfFloats, RoundToIntegers) {
  using Half = morlet_fp_priv::cmath_funcs<Float16>;
  EXPECT_EQ(Half::floor(Float16(-0.5f)).bits(), 0xBC00);
  EXPECT_EQ(Half::ceil(Float16(-0.5f)).bits(), 0x8000);
  EXPECT_EQ(Half::trunc(Float16(-2.75f)), -2.0f);
  // Unlike arithmetic, floor returns a signalling NaN with its bits unchanged.
  EXPECT_EQ(Half::floor(half(0x7C01)).bits(), 0x7C01);
  EXPECT_EQ(morlet_fp_priv::cmath_funcs<BFloat16>::floor(BFloat16(-1.5f)), -2.0f);
}

}  // namespace
}  // namespace kivra

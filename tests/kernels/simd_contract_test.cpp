// The vector steps that the library takes, each against a plain loop over its lanes, on whatever target the build is
// for: the narrowings, widenings and rearrangements of Highway and of the library's own helpers, for every lane type
// and width that the kernels use them with, whole vectors and their halves and quarters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/simd.h"
#include "tests/kernels/random_bits.h"

namespace kivra {
namespace {
namespace contract {

using namespace simd;

// Random lanes; for an even seed, the extremes of the type, the values beside them and those of the narrower types
// come first.
template <typename T>
std::vector<T> lanes_for(size_t count, uint32_t seed) {
  std::vector<T> values = testing_bits::random_values<T>(count, seed);
  using Limits = std::numeric_limits<T>;
  // The casts wrap to the width of T, so a narrow type gets some values twice: as uint8_t, 0x100
  // becomes 0 and 0x1234567 becomes 0x67. For float, Limits::min() is the smallest positive normal
  // number, not the most negative one.
  const T edges[] = {T(0),       T(1),          T(-1),          Limits::max(), Limits::min(), T(0x7F),
                     T(0x80),    T(0xFF),       T(0x100),       T(0x7FFF),     T(0x8000),     T(0xFFFF),
                     T(0x10000), T(0x7FFFFFFF), T(0x80000000u), T(0x1234567u), T(0x89ABCDEFu)};
  // A half or quarter vector can have fewer lanes than there are edges; the min keeps the copy
  // inside `values`, and such a width then sees just the first few edges.
  if (seed % 2 == 0) std::copy_n(edges, std::min(std::size(edges), count), values.begin());
  return values;
}

// Bytes go to the failure message as numbers; streamed as they are, they would print as
// characters.
template <typename T>
auto printable(T value) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<int>(value);
  } else {
    return value;
  }
}

// Runs `op` on vectors of tag `d` loaded from kArgs arrays of lanes, and checks lane i of its result, stored with tag
// `dr`, against expected(i, arrays...).
template <size_t kArgs, typename D, typename DR, typename Op, typename Expected>
void expect_lanes(const char* name, D d, DR dr, Op op, Expected expected) {
  using T = TFromD<D>;
  using R = TFromD<DR>;
  // The seed's parity is that of the round, since a * 2 is even. In even rounds all the arguments
  // therefore start with the same edges in the same lanes, so that the most negative value meets
  // itself in lane 4 where there are that many lanes; in odd rounds all of them are random. The a
  // * 2 still gives each argument a seed of its own for the lanes that follow.
  for (uint32_t round = 0; round < 16; ++round) {
    std::array<std::vector<T>, kArgs> in;
    for (size_t a = 0; a < kArgs; ++a) in[a] = lanes_for<T>(Lanes(d), round * 7 + static_cast<uint32_t>(a) * 2);
    std::vector<R> out(Lanes(dr));
    // The index sequence turns the kArgs arrays into as many arguments of `op`. The loads and the
    // store are the unaligned ones, because a std::vector need not start on a vector boundary.
    [&]<size_t... kI>(std::index_sequence<kI...>) { StoreU(op(LoadU(d, in[kI].data())...), dr, out.data()); }
    (std::make_index_sequence<kArgs>());
    for (size_t i = 0; i < out.size(); ++i) {
      const R want = [&]<size_t... kI>(std::index_sequence<kI...>) {
        return static_cast<R>(expected(i, in[kI].data()...));
      }
      (std::make_index_sequence<kArgs>());
      // Compared as bytes, so a float lane must match in every bit: a NaN equals the same NaN, and
      // -0 differs from +0.
      if (std::memcmp(&want, &out[i], sizeof(R)) != 0) {
        // One report per call is enough, hence the return below. The result can have more lanes
        // than an input, as when two vectors narrow into one, so the index of the input lane shown
        // is held to the last one there is.
        ADD_FAILURE() << name << " on " << hwy::TargetName(HWY_TARGET) << ", " << Lanes(d) << " lanes of "
                      << sizeof(T) * 8 << " bits: lane " << i << " is " << printable(out[i]) << ", not "
                      << printable(want) << " (input lane " << printable(in[0][std::min(i, in[0].size() - 1)]) << ")";
        return;
      }
    }
  }
}

// Decided at compile time from the upper bound on the lane count, so that it can guard code that
// would name a Half of a single lane.
template <typename D>
constexpr bool kHasHalf = MaxLanes(D()) >= 2;

// `check(d)` for a whole vector of lanes of type T, its half and its quarter.
template <typename T, typename Check>
void for_widths(Check check) {
  // With 16-byte vectors uint8_t is checked at 16, 8 and 4 lanes, but uint64_t at 2 and 1: the
  // half has one lane and no quarter is formed. The branches must be `if constexpr`, since an
  // ordinary `if` would still instantiate the narrower tags.
  const Tag<T> whole;
  check(whole);
  if constexpr (kHasHalf<decltype(whole)>) {
    const Half<decltype(whole)> half;
    check(half);
    if constexpr (kHasHalf<decltype(half)>) check(Half<decltype(half)>());
  }
}

// Rebind keeps the number of lanes and changes their type, so the result is a partial vector with
// one narrow lane for each wide one. Truncation is told from saturation by values such as
// 0x1234567, which must give 0x67 as a byte and not 0xFF.
template <typename From, typename To>
void expect_low_bits_kept() {
  for_widths<From>([](auto d) {
    const Rebind<To, decltype(d)> narrow;
    expect_lanes<1>(
        "keep_low_bits", d, narrow, [&](auto v) { return simd::keep_low_bits(narrow, v); },
        [](size_t i, const From* a) { return static_cast<To>(a[i]); });
  });
}

TEST(SimdContract, NarrowingKeepsTheLowBitsOfEveryLaneAtEveryWidth) {
  expect_low_bits_kept<uint16_t, uint8_t>();
  expect_low_bits_kept<uint32_t, uint8_t>();
  expect_low_bits_kept<uint32_t, uint16_t>();
  expect_low_bits_kept<uint64_t, uint8_t>();
  expect_low_bits_kept<uint64_t, uint16_t>();
  expect_low_bits_kept<uint64_t, uint32_t>();
}

// The plain form of saturation: clamps in 64 bits, then casts. An unsigned 64-bit difference that
// wrapped below zero turns negative again in the conversion to int64_t, so it clamps to the lower
// limit.
template <typename To, typename From>
To saturated(From value) {
  return static_cast<To>(std::clamp<int64_t>(value, std::numeric_limits<To>::min(), std::numeric_limits<To>::max()));
}

// Signed input at each width, to signed and unsigned results: 0x10000 as int32_t must give 32767
// as int16_t and 65535 as uint16_t, and -1 must give 0 as uint16_t.
template <typename From, typename To>
void expect_demotion_saturates() {
  for_widths<From>([](auto d) {
    const Rebind<To, decltype(d)> narrow;
    expect_lanes<1>(
        "DemoteTo", d, narrow, [&](auto v) { return DemoteTo(narrow, v); },
        [](size_t i, const From* a) { return saturated<To>(a[i]); });
  });
}

TEST(SimdContract, DemotionSaturatesEveryLaneAtEveryWidth) {
  expect_demotion_saturates<int32_t, int16_t>();
  expect_demotion_saturates<int32_t, uint16_t>();
  expect_demotion_saturates<int16_t, int8_t>();
  expect_demotion_saturates<int16_t, uint8_t>();
  // From 32 bits to bytes in one step the library narrows only values within 16 bits, which it makes so.
  for_widths<int32_t>([](auto d) {
    const Rebind<uint8_t, decltype(d)> bytes;
    // The shift up and the arithmetic shift back replace the upper half with copies of bit 15,
    // which is what the cast to int16_t does in the expected value. So 0x8000 becomes -32768 and
    // then 0, 0x10000 becomes 0, and 0x7FFF becomes 255.
    expect_lanes<1>(
        "DemoteTo of 16-bit values", d, bytes,
        [&](auto v) { return DemoteTo(bytes, ShiftRight<16>(ShiftLeft<16>(v))); },
        [](size_t i, const int32_t* a) { return saturated<uint8_t>(static_cast<int16_t>(a[i])); });
  });
}

TEST(SimdContract, TwoVectorsDemoteBlockByBlock) {
  // The kernels pair this with an interleaving of each 16 bytes, which it undoes.
  const Tag<int32_t> d;
  // Highway leaves the lane order of ReorderDemote2To to the target; this test pins the order
  // described here, in which each 16 bytes of the result hold a block of `a` and then the same
  // block of `b`.
  const Tag<int16_t> words;
  constexpr size_t kBlockLanes = 16 / sizeof(int32_t);
  expect_lanes<2>(
      "ReorderDemote2To", d, words, [&](auto a, auto b) { return ReorderDemote2To(words, a, b); },
      [](size_t i, const int32_t* a, const int32_t* b) {
        // With 32-byte vectors, result lane 13 is in block 1 at lane 5, so it comes from b[1 * 4 +
        // 1], that is b[5]. With 16-byte vectors there is one block, and the result is simply `a`
        // followed by `b`.
        const size_t block = i / (2 * kBlockLanes), lane = i % (2 * kBlockLanes);
        const int32_t* from = lane < kBlockLanes ? a : b;
        return saturated<int16_t>(from[block * kBlockLanes + lane % kBlockLanes]);
      });
}

// The tag starts from the wide type: a whole vector of To takes its lanes from a half or a quarter
// vector of From, whereas a whole vector of From would not fit in one result. The signed sources
// check sign extension, the unsigned ones zero extension: 0xFF gives -1 from int8_t and 255 from
// uint8_t.
template <typename From, typename To>
void expect_promotion_keeps_values() {
  const Tag<To> wide;
  const Rebind<From, decltype(wide)> d;
  expect_lanes<1>(
      "PromoteTo", d, wide, [&](auto v) { return PromoteTo(wide, v); },
      [](size_t i, const From* a) { return static_cast<To>(a[i]); });
}

TEST(SimdContract, PromotionKeepsEveryValue) {
  expect_promotion_keeps_values<uint8_t, int16_t>();
  expect_promotion_keeps_values<uint8_t, uint16_t>();
  expect_promotion_keeps_values<int8_t, int16_t>();
  expect_promotion_keeps_values<uint8_t, int32_t>();
  expect_promotion_keeps_values<int8_t, int32_t>();
  expect_promotion_keeps_values<uint16_t, int32_t>();
  expect_promotion_keeps_values<uint16_t, uint32_t>();
  expect_promotion_keeps_values<int16_t, int32_t>();
}

// Highway names the upper operand first, so the second argument fills the lower half of the
// result. Swapping the two in a kernel would compile and merely reorder lanes, which is why the
// operands are called hi and lo here.
template <typename T>
void expect_concatenations() {
  const Tag<T> d;
  const size_t half = Lanes(d) / 2;
  // With four lanes the result is lo[0], lo[2], hi[0], hi[2].
  expect_lanes<2>(
      "ConcatEven", d, d, [&](auto hi, auto lo) { return ConcatEven(d, hi, lo); },
      [=](size_t i, const T* hi, const T* lo) { return i < half ? lo[2 * i] : hi[2 * (i - half)]; });
  expect_lanes<2>(
      "ConcatOdd", d, d, [&](auto hi, auto lo) { return ConcatOdd(d, hi, lo); },
      [=](size_t i, const T* hi, const T* lo) { return i < half ? lo[2 * i + 1] : hi[2 * (i - half) + 1]; });
  expect_lanes<2>(
      "ConcatLowerLower", d, d, [&](auto hi, auto lo) { return ConcatLowerLower(d, hi, lo); },
      [=](size_t i, const T* hi, const T* lo) { return i < half ? lo[i] : hi[i - half]; });
  // The upper half of `hi` stays where it is, so its index is i itself; just the lanes from `lo`
  // move down.
  expect_lanes<2>(
      "ConcatUpperUpper", d, d, [&](auto hi, auto lo) { return ConcatUpperUpper(d, hi, lo); },
      [=](size_t i, const T* hi, const T* lo) { return i < half ? lo[i + half] : hi[i]; });
  // The middle of the two vectors laid end to end: the upper half of `lo`, then the lower half of
  // `hi`.
  expect_lanes<2>(
      "ConcatLowerUpper", d, d, [&](auto hi, auto lo) { return ConcatLowerUpper(d, hi, lo); },
      [=](size_t i, const T* hi, const T* lo) { return i < half ? lo[i + half] : hi[i - half]; });
  // Every 16 bytes alike.
  const size_t block = 16 / sizeof(T);
  // For 32-bit lanes a block is 4 lanes, so the second block of the result is a[4], b[4], a[5],
  // b[5]: lane 5 is odd and reads b[5 / 4 * 4 + 1 / 2], which is b[4]. Lanes do not cross from one
  // block to another.
  expect_lanes<2>(
      "InterleaveLower", d, d, [&](auto a, auto b) { return InterleaveLower(d, a, b); },
      [=](size_t i, const T* a, const T* b) { return (i % 2 ? b : a)[i / block * block + i % block / 2]; });
  expect_lanes<2>(
      "InterleaveUpper", d, d, [&](auto a, auto b) { return InterleaveUpper(d, a, b); },
      [=](size_t i, const T* a, const T* b) { return (i % 2 ? b : a)[i / block * block + block / 2 + i % block / 2]; });
}

TEST(SimdContract, ConcatenationsAndInterleavingsTakeTheirLanesInOrder) {
  expect_concatenations<uint8_t>();
  expect_concatenations<uint16_t>();
  expect_concatenations<uint32_t>();
  expect_concatenations<float>();
}

TEST(SimdContract, HalvesSplitAndCombine) {
  for_widths<uint8_t>([](auto d) {
    // for_widths passes the whole vector whatever its size, so the guard is needed here too for a
    // target whose vector is a single lane.
    if constexpr (kHasHalf<decltype(d)>) {
      const Half<decltype(d)> half;
      const size_t lanes = Lanes(half);
      expect_lanes<1>(
          "LowerHalf", d, half, [&](auto v) { return LowerHalf(half, v); },
          [](size_t i, const uint8_t* a) { return a[i]; });
      expect_lanes<1>(
          "UpperHalf", d, half, [&](auto v) { return UpperHalf(half, v); },
          [=](size_t i, const uint8_t* a) { return a[i + lanes]; });
      // The halves come from different inputs, so a Combine that swapped its operands or took the
      // wrong half would show.
      expect_lanes<2>(
          "Combine", d, d, [&](auto hi, auto lo) { return Combine(d, UpperHalf(half, hi), LowerHalf(half, lo)); },
          [=](size_t i, const uint8_t* hi, const uint8_t* lo) { return i < lanes ? lo[i] : hi[i]; });
    }
  });
}

TEST(SimdContract, ByteLookupsReadEverySixteenBytes) {
  const Tag<uint8_t> d;
  // Indices are masked to 0..15, the range that TableLookupBytes accepts. Each byte looks into its
  // own 16 bytes of the table: byte 20 with index 3 reads table[19].
  expect_lanes<2>(
      "TableLookupBytes", d, d, [&](auto table, auto indices) { return TableLookupBytes(table, indices & Set(d, 15)); },
      [](size_t i, const uint8_t* table, const uint8_t* indices) { return table[i / 16 * 16 + indices[i] % 16]; });
  // Here the indices go in unmasked. One with its top bit set gives 0, and of the others the low
  // four bits count: 0x7F reads entry 15 of the block and 0x80 gives 0.
  expect_lanes<2>(
      "TableLookupBytesOr0", d, d, [&](auto table, auto indices) { return TableLookupBytesOr0(table, indices); },
      [](size_t i, const uint8_t* table, const uint8_t* indices) {
        return indices[i] & 0x80 ? 0 : table[i / 16 * 16 + indices[i] % 16];
      });
}

TEST(SimdContract, TheLibrarysPairedByteStepsMatchPlainLoops) {
  const Tag<uint8_t> bytes;
  const Tag<int16_t> words;
  const Tag<int32_t> sums;
  // Pairs the low 8 bytes of each 16 of `a` with those of `b`: result byte 18 is a[17] and byte 19
  // is b[17].
  expect_lanes<2>(
      "zip_lower", bytes, bytes, [](auto a, auto b) { return simd::zip_lower(a, b); },
      [](size_t i, const uint8_t* a, const uint8_t* b) { return (i % 2 ? b : a)[i / 16 * 16 + i % 16 / 2]; });
  expect_lanes<2>(
      "zip_upper", bytes, bytes, [](auto a, auto b) { return simd::zip_upper(a, b); },
      [](size_t i, const uint8_t* a, const uint8_t* b) { return (i % 2 ? b : a)[i / 16 * 16 + 8 + i % 16 / 2]; });
  expect_lanes<2>(
      "narrow_halves", words, bytes, [](auto lower, auto upper) { return simd::narrow_halves(lower, upper); },
      [](size_t i, const int16_t* lower, const int16_t* upper) {
        // Sixteen result bytes come from two blocks of 8 words, so byte 20 is lower[1 * 8 + 4],
        // which is lower[12], and byte 28 is upper[12]. Words beyond a byte saturate: 300 gives
        // 255 and -1 gives 0.
        return saturated<uint8_t>((i % 16 < 8 ? lower : upper)[i / 16 * 8 + i % 8]);
      });
  // Pairs whose products add up within 16 bits.
  expect_lanes<2>(
      "dot_pairs_u8_s8", bytes, words,
      [&](auto a, auto b) { return simd::dot_pairs_u8_s8(a, ShiftRight<1>(BitCast(Tag<int8_t>(), b))); },
      [](size_t i, const uint8_t* a, const uint8_t* b) {
        // The halved signed byte lies in -64..63, so a pair sums to between 2 * 255 * -64 = -32640
        // and 2 * 255 * 63 = 32130, both within int16_t. At full range 2 * 255 * 127 = 64770 would
        // not fit. The shift keeps the sign here as in the vector form, so -1 stays -1.
        const auto half = [&](size_t k) { return a[k] * (static_cast<int8_t>(b[k]) >> 1); };
        return half(2 * i) + half(2 * i + 1);
      });
  // expect_lanes loads all its arguments with one tag, so the running sums arrive as bytes too and
  // are reinterpreted as 32-bit lanes.
  expect_lanes<3>(
      "dot_u8_s8", bytes, sums,
      [&](auto sum, auto a, auto b) { return simd::dot_u8_s8(BitCast(sums, sum), a, BitCast(Tag<int8_t>(), b)); },
      [](size_t i, const uint8_t* sum, const uint8_t* a, const uint8_t* b) {
        uint32_t total;
        // Copying four bytes reads the sum as BitCast does. The total is unsigned because random
        // starting sums can pass the ends of 32 bits, where signed addition would be undefined and
        // the vector addition wraps.
        std::memcpy(&total, sum + 4 * i, sizeof total);
        for (size_t k = 4 * i; k < 4 * i + 4; ++k) total += static_cast<uint32_t>(a[k] * static_cast<int8_t>(b[k]));
        return static_cast<int32_t>(total);
      });
  const Tag<uint16_t> units;
  expect_lanes<3>(
      "dot_s16", units, sums,
      [&](auto sum, auto a, auto b) { return simd::dot_s16(BitCast(sums, sum), BitCast(words, a), BitCast(words, b)); },
      [](size_t i, const uint16_t* sum, const uint16_t* a, const uint16_t* b) {
        // The 32-bit sum is put together from two 16-bit lanes, the low half first: 0x8000 and
        // 0xFFFF make 0xFFFF8000.
        uint32_t total = sum[2 * i] | uint32_t{sum[2 * i + 1]} << 16;
        for (size_t k = 2 * i; k < 2 * i + 2; ++k) {
          // One product fits int32_t even for -32768 by itself, which is 2^30. Two of those make
          // 2^31, which does not, so the sum is taken in unsigned arithmetic and wraps.
          total += static_cast<uint32_t>(int32_t{static_cast<int16_t>(a[k])} * static_cast<int16_t>(b[k]));
        }
        return static_cast<int32_t>(total);
      });
}

// Wide has the signedness of T and room for exact sums and products, so the expected value is
// formed without loss and then shifted, clamped or stored. Each step is checked just for the lane
// sizes named in its condition.
template <typename T>
void expect_lanewise_arithmetic() {
  const Tag<T> d;
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  constexpr int kBits = 8 * sizeof(T);
  if constexpr (sizeof(T) == 2) {
    // The product is exact before the shift. Of unsigned lanes, 0xFFFF by itself gives 0xFFFE0001
    // and so 0xFFFE; of signed ones, -1 by 1 gives -1, since the shift rounds toward minus
    // infinity.
    expect_lanes<2>(
        "MulHigh", d, d, [](auto a, auto b) { return MulHigh(a, b); },
        [](size_t i, const T* a, const T* b) { return static_cast<T>(Wide{a[i]} * Wide{b[i]} >> kBits); });
  }
  if constexpr (sizeof(T) <= 2) {
    expect_lanes<2>(
        "SaturatedAdd", d, d, [](auto a, auto b) { return SaturatedAdd(a, b); },
        [](size_t i, const T* a, const T* b) { return saturated<T>(Wide{a[i]} + Wide{b[i]}); });
    // For unsigned lanes 1 - 2 wraps to 2^64 - 1 in Wide; `saturated` reads that as -1 and returns
    // 0, the result wanted.
    expect_lanes<2>(
        "SaturatedSub", d, d, [](auto a, auto b) { return SaturatedSub(a, b); },
        [](size_t i, const T* a, const T* b) { return saturated<T>(Wide{a[i]} - Wide{b[i]}); });
  }
  if constexpr (sizeof(T) <= 2 && std::is_unsigned_v<T>) {
    // Halves round up, so 1 and 2 average to 2. The sum needs one bit more than T, which Wide
    // provides: (255 + 255 + 1) >> 1 is 255.
    expect_lanes<2>(
        "AverageRound", d, d, [](auto a, auto b) { return AverageRound(a, b); },
        [](size_t i, const T* a, const T* b) { return static_cast<T>((Wide{a[i]} + b[i] + 1) >> 1); });
  }
  if constexpr (sizeof(T) == 4) {
    // Repartition keeps the bytes of the vector and so halves the number of lanes: result lane i
    // is the full product of input lanes 2i, and the odd lanes go unused.
    const Repartition<Wide, decltype(d)> wide;
    expect_lanes<2>(
        "MulEven", d, wide, [](auto a, auto b) { return MulEven(a, b); },
        [](size_t i, const T* a, const T* b) { return Wide{a[2 * i]} * Wide{b[2 * i]}; });
  }
  // 3, 7 or 15 for lanes of 8, 16 or 32 bits: never zero and below the lane width. Signed lanes
  // shift arithmetically, so -1 stays -1.
  const int shift = kBits / 2 - 1;
  expect_lanes<1>(
      "ShiftRightSame", d, d, [=](auto a) { return ShiftRightSame(a, shift); },
      [=](size_t i, const T* a) { return static_cast<T>(a[i] >> shift); });
  if constexpr (sizeof(T) >= 2) {
    // MaxOfLanes fills the whole vector with the maximum, so the expected value does not depend on
    // the lane.
    expect_lanes<1>(
        "MaxOfLanes", d, d, [&](auto a) { return MaxOfLanes(d, a); },
        [&](size_t, const T* a) { return *std::max_element(a, a + Lanes(d)); });
  }
}

TEST(SimdContract, LanewiseArithmeticMatchesWideIntegers) {
  expect_lanewise_arithmetic<uint8_t>();
  expect_lanewise_arithmetic<int16_t>();
  expect_lanewise_arithmetic<uint16_t>();
  expect_lanewise_arithmetic<int32_t>();
  expect_lanewise_arithmetic<uint32_t>();
  const Tag<int16_t> words;
  expect_lanes<2>(
      "MulFixedPoint15", words, words, [](auto a, auto b) { return MulFixedPoint15(a, b); },
      // The one product that does not fit, of -1 by itself, wraps to -1; the kernels saturate it themselves.
      [](size_t i, const int16_t* a, const int16_t* b) {
        // Adding 1 << 14 before the shift rounds to nearest with halves upward: 1 by 0x4000 gives
        // 1, and -1 by 0x4000 gives 0.
        return static_cast<int16_t>((int32_t{a[i]} * b[i] + (1 << 14)) >> 15);
      });
  const Tag<uint8_t> bytes;
  const Tag<uint64_t> longs;
  // Eight neighbouring bytes add into one 64-bit lane, at most 8 * 255 = 2040.
  expect_lanes<1>(
      "SumsOf8", bytes, longs, [](auto a) { return SumsOf8(a); },
      [](size_t i, const uint8_t* a) { return std::accumulate(a + 8 * i, a + 8 * i + 8, uint64_t{0}); });
}

template <typename T>
void expect_lane_moves() {
  const Tag<T> d;
  const size_t lanes = Lanes(d);
  constexpr size_t kBlock = 16 / sizeof(T);
  if constexpr (sizeof(T) >= 2) {
    expect_lanes<1>(
        "Reverse", d, d, [&](auto a) { return Reverse(d, a); }, [=](size_t i, const T* a) { return a[lanes - 1 - i]; });
  }
  // The first operand supplies the odd lanes and the second the even ones, each at its own place.
  expect_lanes<2>(
      "OddEven", d, d, [](auto odd, auto even) { return OddEven(odd, even); },
      [](size_t i, const T* odd, const T* even) { return (i % 2 ? odd : even)[i]; });
  // A 16-byte vector has just block 0, which is even, so there the result is the second operand
  // whole.
  expect_lanes<2>(
      "OddEvenBlocks", d, d, [](auto odd, auto even) { return OddEvenBlocks(odd, even); },
      [](size_t i, const T* odd, const T* even) { return (i / kBlock % 2 ? odd : even)[i]; });
  // Block 0 trades places with block 1, so there must be at least two; with one, the expected
  // value would read past the end of the array.
  if constexpr (MaxLanes(d) * sizeof(T) >= 32) {
    expect_lanes<1>(
        "SwapAdjacentBlocks", d, d, [](auto a) { return SwapAdjacentBlocks(a); },
        [](size_t i, const T* a) { return a[(i / kBlock ^ 1) * kBlock + i % kBlock]; });
  }
  // From lanes 0, 1, 2, 3 the three steps give 1, 0, 3, 2, then 2, 3, 0, 1, then 0, 0, 2, 2. The
  // digits in the shuffle names list the source lanes from the highest down.
  if constexpr (sizeof(T) == 4) {
    expect_lanes<1>(
        "Shuffle2301", d, d, [](auto a) { return Shuffle2301(a); }, [](size_t i, const T* a) { return a[i ^ 1]; });
    expect_lanes<1>(
        "Shuffle1032", d, d, [](auto a) { return Shuffle1032(a); }, [](size_t i, const T* a) { return a[i ^ 2]; });
    expect_lanes<1>(
        "DupEven", d, d, [](auto a) { return DupEven(a); }, [](size_t i, const T* a) { return a[i & ~size_t{1}]; });
  }
}

TEST(SimdContract, LanesAndBlocksMoveWhereTheyAreSaid) {
  expect_lane_moves<uint8_t>();
  expect_lane_moves<uint16_t>();
  expect_lane_moves<uint32_t>();
  expect_lane_moves<float>();
  expect_lane_moves<uint64_t>();
}

template <typename T>
void expect_interleaved_memory() {
  const Tag<T> d;
  const size_t lanes = Lanes(d);
  // Long enough for the four-way load; the narrower ones read a prefix. The seed is odd, so the
  // lanes are random without the repeated edges.
  const std::vector<T> woven = lanes_for<T>(4 * lanes, 5);
  std::vector<T> rows[4];
  for (auto& row : rows) row.resize(lanes);
  // With three ways, lane 2 of way 1 must be woven[2 * 3 + 1], that is woven[7]. The ASSERT leaves
  // this lambda alone, so the later loads are still checked after a mismatch.
  const auto expect_ways = [&](size_t ways, const char* name) {
    for (size_t way = 0; way < ways; ++way) {
      for (size_t i = 0; i < lanes; ++i) {
        ASSERT_EQ(rows[way][i], woven[i * ways + way]) << name << ", way " << way << ", lane " << i;
      }
    }
  };
  Vec<decltype(d)> v[4];
  LoadInterleaved2(d, woven.data(), v[0], v[1]);
  for (size_t k = 0; k < 2; ++k) StoreU(v[k], d, rows[k].data());
  expect_ways(2, "LoadInterleaved2");
  LoadInterleaved3(d, woven.data(), v[0], v[1], v[2]);
  for (size_t k = 0; k < 3; ++k) StoreU(v[k], d, rows[k].data());
  expect_ways(3, "LoadInterleaved3");
  LoadInterleaved4(d, woven.data(), v[0], v[1], v[2], v[3]);
  for (size_t k = 0; k < 4; ++k) StoreU(v[k], d, rows[k].data());
  expect_ways(4, "LoadInterleaved4");

  std::vector<T> stored(4 * lanes);
  // Now `woven` serves as four plain rows, one vector each. Storing must interleave them: with
  // four lanes, element 5 of the two-way store is lane 2 of v[1], which is woven[6].
  for (size_t k = 0; k < 4; ++k) v[k] = LoadU(d, woven.data() + k * lanes);
  StoreInterleaved2(v[0], v[1], d, stored.data());
  for (size_t i = 0; i < 2 * lanes; ++i)
    ASSERT_EQ(stored[i], woven[i % 2 * lanes + i / 2]) << "StoreInterleaved2 " << i;
  StoreInterleaved4(v[0], v[1], v[2], v[3], d, stored.data());
  for (size_t i = 0; i < 4 * lanes; ++i)
    ASSERT_EQ(stored[i], woven[i % 4 * lanes + i / 4]) << "StoreInterleaved4 " << i;
}

TEST(SimdContract, InterleavedLoadsAndStoresWeaveLanes) {
  expect_interleaved_memory<uint8_t>();
  expect_interleaved_memory<uint16_t>();
  expect_interleaved_memory<uint32_t>();
}

template <typename T>
void expect_masks_select_and_count() {
  const Tag<T> d;
  const size_t lanes = Lanes(d);
  for (uint32_t round = 0; round < 16; ++round) {
    const std::vector<T> values = lanes_for<T>(lanes, round);
    std::vector<T> picks = lanes_for<T>(lanes, round + 100);
    // Masks of every density, with none and all among them.
    for (T& pick : picks) pick = round % 4 == 0 ? T(0) : round % 4 == 1 ? T(1) : T(pick & 1);
    const auto mask = Eq(LoadU(d, picks.data()), Set(d, T(1)));
    std::vector<bool> is_set(lanes);
    for (size_t i = 0; i < lanes; ++i) is_set[i] = picks[i] == 1;
    const auto count = static_cast<size_t>(std::count(is_set.begin(), is_set.end(), true));
    EXPECT_EQ(CountTrue(d, mask), count);
    EXPECT_EQ(AllTrue(d, mask), count == lanes);
    EXPECT_EQ(AllFalse(d, mask), count == 0);
    const auto first = std::find(is_set.begin(), is_set.end(), true);
    // FindFirstTrue gives -1 for an empty mask, which the rounds with no lane set reach.
    EXPECT_EQ(FindFirstTrue(d, mask), first == is_set.end() ? -1 : first - is_set.begin());

    // One bit for each lane, lane i in bit i % 8 of byte i / 8; eight bytes are enough for the 64
    // byte lanes of a 64-byte vector.
    uint8_t bits[8] = {};
    StoreMaskBits(d, mask, bits);
    for (size_t i = 0; i < lanes; ++i) ASSERT_EQ((bits[i / 8] >> i % 8) & 1, is_set[i]) << "StoreMaskBits " << i;

    // Lanes outside the mask stay as they were, after the stored ones and in the blend.
    std::vector<T> compressed(lanes, T(0x5A)), blended(lanes, T(0x5A));
    // The chosen lanes are packed to the front in their order and their number is returned. The
    // fill of 0x5A shows whether memory after them was touched.
    EXPECT_EQ(CompressBlendedStore(LoadU(d, values.data()), mask, d, compressed.data()), count);
    BlendedStore(LoadU(d, values.data()), mask, d, blended.data());
    std::vector<T> loaded(lanes);
    // Unlike the blended store, the masked load gives zero for lanes outside the mask.
    StoreU(MaskedLoad(mask, d, values.data()), d, loaded.data());
    // `kept` follows the packed output while i follows the input: with lanes 1 and 3 set,
    // values[1] must be compressed[0] and values[3] compressed[1].
    for (size_t i = 0, kept = 0; i < lanes; ++i) {
      ASSERT_EQ(blended[i], is_set[i] ? values[i] : T(0x5A)) << "BlendedStore " << i;
      ASSERT_EQ(loaded[i], is_set[i] ? values[i] : T(0)) << "MaskedLoad " << i;
      if (is_set[i]) {
        ASSERT_EQ(compressed[kept++], values[i]) << "CompressBlendedStore " << i;
      }
      if (i >= count) {
        ASSERT_EQ(compressed[i], T(0x5A)) << "CompressBlendedStore beyond " << i;
      }
    }
    // A count above the number of lanes sets them all: with 8 lanes n runs through 0, 3, 6 and 9,
    // and the last gives 8.
    for (size_t n = 0; n <= lanes + 1; n += 3) EXPECT_EQ(CountTrue(d, FirstN(d, n)), std::min(n, lanes));
  }
}

TEST(SimdContract, MasksSelectCountAndCompressLanes) {
  expect_masks_select_and_count<uint8_t>();
  expect_masks_select_and_count<uint16_t>();
  expect_masks_select_and_count<uint32_t>();
}

TEST(SimdContract, TheLibrarysLaneHelpersMatchPlainLoops) {
  const Tag<uint32_t> words;
  const Tag<int32_t> ints;
  const Tag<float> floats;
  // The helper returns a scalar, so Set spreads it over a vector that expect_lanes can check; the
  // plain sum in uint32_t wraps in the same way.
  expect_lanes<1>(
      "wrapping_sum", words, words, [&](auto v) { return Set(words, simd::wrapping_sum(v)); },
      [&](size_t, const uint32_t* a) { return std::accumulate(a, a + Lanes(words), uint32_t{0}); });
  expect_lanes<1>(
      "alternate", ints, ints, [&](auto) { return simd::alternate<int32_t>(-7, 9); },
      [](size_t i, const int32_t*) { return i % 2 ? 9 : -7; });
  expect_lanes<1>(
      "clamp", ints, ints, [&](auto v) { return simd::clamp(v, -1000, 70000); },
      [](size_t i, const int32_t* a) { return std::clamp(a[i], -1000, 70000); });
  expect_lanes<1>(
      "splat_word", Tag<uint8_t>(), Tag<uint8_t>(),
      [&](auto v) {
        // splat_word takes a pointer, so the loaded lanes go back to memory first. Its first four
        // bytes must then repeat through the whole vector.
        uint8_t lanes[kLanes<uint8_t>];
        StoreU(v, Tag<uint8_t>(), lanes);
        return simd::splat_word(lanes);
      },
      [](size_t i, const uint8_t* a) { return a[i % 4]; });
  // `a` has arbitrary float bits, while `b` is converted from an integer and so is finite and
  // never NaN. At most one operand is then a NaN, and the steps below say which.
  const auto float_lanes = [&](auto op, auto expected, const char* name) {
    // Floats from random bits, NaNs and infinities among them, and ordinary values.
    expect_lanes<2>(
        name, ints, floats, [&](auto a, auto b) { return op(BitCast(floats, a), ConvertTo(floats, b)); },
        [&](size_t i, const int32_t* a, const int32_t* b) {
          return expected(std::bit_cast<float>(a[i]), static_cast<float>(b[i]));
        });
  };
  // A NaN makes the comparison false, so the second operand comes out. Here the NaNs are in the
  // first operand and vanish; the swapped call below puts them in the second, where they must pass
  // through.
  float_lanes([](auto a, auto b) { return simd::larger_or_second(a, b); },
              [](float a, float b) { return a > b ? a : b; }, "larger_or_second");
  float_lanes([](auto a, auto b) { return simd::larger_or_second(b, a); },
              [](float a, float b) { return b > a ? b : a; }, "larger_or_second");
  // The first operand's NaN comes out, quieted.
  float_lanes([](auto a, auto b) { return simd::add_on_multiplier(a, b); },
              [](float a, float b) {
                // Setting the top mantissa bit quiets a NaN and keeps the rest: 0x7F800001 becomes
                // 0x7FC00001. As `b` is finite, a + b cannot make a NaN from two infinities.
                return std::isnan(a) ? std::bit_cast<float>(std::bit_cast<uint32_t>(a) | 0x400000u) : a + b;
              },
              "add_on_multiplier");
#ifdef KIVRA_SIMD_TOP_BIT_WORD
  const Tag<uint8_t> bytes;
  for (uint32_t round = 0; round < 16; ++round) {
    const std::vector<uint8_t> values = lanes_for<uint8_t>(Lanes(bytes), round);
    uint64_t want = 0;
    // The top bit of byte i becomes bit i: bytes 0x80, 0x01, 0xFF give binary 101.
    for (size_t i = 0; i < values.size(); ++i) want |= static_cast<uint64_t>(values[i] >> 7) << i;
    EXPECT_EQ(simd::top_bit_word(LoadU(bytes, values.data())), want);
  }
#endif
}

TEST(SimdContract, GathersReadTheirIndexedEntries) {
  const std::vector<float> table = testing_bits::random_values<float>(1000, 9);
  std::vector<uint16_t> indices = testing_bits::random_values<uint16_t>(kLanes<float>, 10);
  // Keeps every index inside the table of 1000 entries, since a gather does not check its bounds.
  for (uint16_t& index : indices) index %= 1000;
  std::vector<float> gathered(kLanes<float>);
  const auto expect_gathered = [&](const char* name) {
    for (size_t i = 0; i < gathered.size(); ++i) {
      // The table is made of random values that may be NaNs, which never compare equal as floats,
      // so the bits are compared.
      ASSERT_EQ(std::bit_cast<uint32_t>(gathered[i]), std::bit_cast<uint32_t>(table[indices[i]])) << name << " " << i;
    }
  };
  StoreU(simd::gather_halfword_indexed(table.data(), LoadU(simd::HalfWordTag(), indices.data())), Tag<float>(),
         gathered.data());
  expect_gathered("gather_halfword_indexed");
  StoreU(simd::gather_halfword_indexed_at(table.data(), indices.data()), Tag<float>(), gathered.data());
  expect_gathered("gather_halfword_indexed_at");
  std::vector<int32_t> offsets(kLanes<float>);
  // GatherOffset counts in bytes, not entries: index 3 becomes offset 12.
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<int32_t>(indices[i] * sizeof(float));
  StoreU(GatherOffset(Tag<float>(), table.data(), LoadU(Tag<int32_t>(), offsets.data())), Tag<float>(),
         gathered.data());
  expect_gathered("GatherOffset");
}

template <typename T>
void expect_signs() {
  const Tag<T> d;
  using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
  // Signs are worked out on unsigned bits, where 0 - x is defined for every x; negating the most
  // negative integer directly would overflow. For int16_t, 0 - 0x8000 gives 0x8000 again.
  const auto bits = [](T value) { return std::bit_cast<Bits>(value); };
  const auto from_bits = [](Bits value) { return std::bit_cast<T>(value); };
  constexpr Bits kSign = Bits{1} << (8 * sizeof(T) - 1);
  // Of integers, the most negative value stays itself.
  expect_lanes<1>(
      "Abs", d, d, [](auto a) { return Abs(a); },
      [&](size_t i, const T* a) {
        return std::is_integral_v<T> ? from_bits(bits(a[i]) & kSign ? Bits(0 - bits(a[i])) : bits(a[i]))
                                     : from_bits(bits(a[i]) & ~kSign);
      });
  expect_lanes<1>(
      "Neg", d, d, [](auto a) { return Neg(a); },
      [&](size_t i, const T* a) {
        // For floats just the sign bit flips, NaNs included, so +0 must become -0; subtracting
        // from zero would give +0.
        return std::is_integral_v<T> ? from_bits(Bits(0 - bits(a[i]))) : from_bits(bits(a[i]) ^ kSign);
      });
  // The sign bit decides, not a comparison with zero, so for floats -0 and a NaN with its sign set
  // select `yes`.
  expect_lanes<3>(
      "IfNegativeThenElse", d, d, [](auto v, auto yes, auto no) { return IfNegativeThenElse(v, yes, no); },
      [&](size_t i, const T* v, const T* yes, const T* no) { return bits(v[i]) & kSign ? yes[i] : no[i]; });
  if constexpr (std::is_floating_point_v<T>) {
    expect_lanes<2>(
        "CopySign", d, d, [](auto magnitude, auto sign) { return CopySign(magnitude, sign); },
        [&](size_t i, const T* magnitude, const T* sign) {
          return from_bits((bits(magnitude[i]) & ~kSign) | (bits(sign[i]) & kSign));
        });
  }
}

TEST(SimdContract, SignsFlipAndSelectLanes) {
  expect_signs<int16_t>();
  expect_signs<int32_t>();
  expect_signs<float>();
  // Floors of ordinary values and of those beyond 2^23, which are whole already.
  const Tag<int32_t> ints;
  const Tag<float> floats;
  // Scaling by a power of two is exact here, so the sum rounds once whether or not the compiler
  // fuses the multiply and the add, and both sides see the same input. For a = b = -1 the sum is
  // about -1.002 and must give -2, where truncation would give -1.
  expect_lanes<2>(
      "Floor", ints, floats,
      [&](auto a, auto b) { return Floor(ConvertTo(floats, a) * Set(floats, 0x1p-9f) + ConvertTo(floats, b)); },
      [](size_t i, const int32_t* a, const int32_t* b) {
        return std::floor(static_cast<float>(a[i]) * 0x1p-9f + static_cast<float>(b[i]));
      });
}

}  // namespace contract
}  // namespace
}  // namespace kivra

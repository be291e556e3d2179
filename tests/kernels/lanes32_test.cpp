/*
 * Checks the 32-lane vector type against plain loops that make the same additions in the same
 * order. Float addition is not associative, so the sums are compared bit by bit on values chosen
 * to expose a changed order. The pair sums are checked first, then combined and folded, since the
 * fold overwrites the lanes it works on.
 */
#include "kernels/lanes32.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace kivra {
namespace {

// Plain loops over 32 lanes, as the DSP's vectors add them.
struct PlainLanes {
  float lanes[32] = {};

  // After the round with a given shift, lane i holds the sum of up to 2 * shift lanes from i on,
  // so after shifts 1, 2, 4, 8 and 16 lane 0 holds the total. Past the end 0.0f is added, which
  // turns a -0.0f into 0.0f.
  void fold() {
    for (int shift = 1; shift < 32; shift *= 2) {
      const PlainLanes before = *this;
      for (int i = 0; i < 32; ++i) lanes[i] = before.lanes[i] + (i + shift < 32 ? before.lanes[i + shift] : 0.0f);
    }
  }
};

::testing::AssertionResult same_bits(const simd::Lanes32<float>& lanes, const PlainLanes& plain) {
  for (int i = 0; i < 32; ++i) {
    if (std::bit_cast<uint32_t>(lanes[i]) != std::bit_cast<uint32_t>(plain.lanes[i])) {
      return ::testing::AssertionFailure() << "lane " << i << ": " << lanes[i] << " against " << plain.lanes[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Magnitudes far apart, so that any other order of additions rounds differently.
std::vector<Float16> spread_values(size_t count, uint32_t seed) {
  // Magnitudes run from 2^-14 to 2^15, wider than the 24 bits of a float, so the sums do round.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> exponent(-14, 15);
  std::vector<Float16> values(count);
  for (Float16& value : values) {
    value = Float16((random() % 2 ? -1.0f : 1.0f) * std::exp2(exponent(random)));
    if (random() % 50 == 0) value = Float16(-0.0f);
  }
  return values;
}

TEST(Lanes32, PairSumsAndTheFoldGiveThePlainLoopsBits) {
  // Whole blocks only, 100 blocks with a tail of 6, and a tail alone.
  for (const size_t count : {64, 640, 6400 + 6, 6}) {
    const std::vector<Float16> values = spread_values(count, static_cast<uint32_t>(count));
    simd::Lanes32<float> even, odd;
    PlainLanes plain_even, plain_odd;
    for (size_t start = 0; start < count; start += 64) {
      const size_t here = std::min<size_t>(64, count - start);
      if (here == 64) {
        simd::add_pairs(even, odd, &values[start]);
      } else {
        simd::add_first_pairs(even, odd, &values[start], here);
      }
      for (size_t j = 0; j < 32; ++j) {
        // Even positions go to one sum and odd ones to the other; with 6 values only lanes 0 to 2
        // receive any. The condition also prevents reads past the end.
        plain_even.lanes[j] += 2 * j < here ? float{values[start + 2 * j]} : 0.0f;
        plain_odd.lanes[j] += 2 * j + 1 < here ? float{values[start + 2 * j + 1]} : 0.0f;
      }
    }
    ASSERT_TRUE(same_bits(even, plain_even)) << count;
    ASSERT_TRUE(same_bits(odd, plain_odd)) << count;

    even += odd;
    for (int i = 0; i < 32; ++i) plain_even.lanes[i] += plain_odd.lanes[i];
    // fold_sum leaves the folded lanes behind, so they are all compared, not just the total.
    const float total = even.fold_sum();
    plain_even.fold();
    EXPECT_TRUE(same_bits(even, plain_even)) << count;
    EXPECT_EQ(std::bit_cast<uint32_t>(total), std::bit_cast<uint32_t>(plain_even.lanes[0]));
  }
}

TEST(Lanes32, LoadsScalesAndStoresLaneByLane) {
  const std::vector<Float16> values = spread_values(32, 9);
  auto lanes = simd::Lanes32<float>::load(values.data());
  lanes *= 3.0f;
  lanes.add(values.data());
  Float16 stored[32];
  lanes.store(stored);
  for (int i = 0; i < 32; ++i) {
    // This is four times the value, which a float holds exactly, so no rounding can blur the
    // comparison.
    const float expected = float{values[i]} * 3.0f + float{values[i]};
    EXPECT_EQ(lanes[i], expected);
    EXPECT_EQ(stored[i].bits(), Float16(expected).bits());
  }

  const auto first = simd::Lanes32<float>::load_first(values.data(), 7);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(first[i], i < 7 ? float{values[i]} : 0.0f);
}

TEST(Lanes32, FoldsWithAnyCombinationAndIntegersWrap) {
  simd::Lanes32<int32_t> words;
  for (int i = 0; i < 32; ++i) words[i] = i == 5 ? -7 : i * 3;
  // INT32_MIN is the filler because it can never win a maximum.
  const int32_t largest = words.fold([](auto a, auto b) { return simd::Max(a, b); }, INT32_MIN);
  EXPECT_EQ(largest, 93);
  EXPECT_EQ(words[31], 93);  // the last lane only ever met the filler
  EXPECT_EQ(words[28], 93);
  EXPECT_EQ(words[1], 93);

  simd::Lanes32<int32_t> big(INT32_MAX);
  // 32 * (2^31 - 1) is 2^36 - 32, which wraps to -32. The unsigned factor keeps the expected
  // product clear of signed overflow.
  EXPECT_EQ(big.fold_sum(), static_cast<int32_t>(32u * INT32_MAX));
}

}  // namespace
}  // namespace kivra

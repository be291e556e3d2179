/*
 * Checks vector table lookups, byte shuffles, gathers and 16-bit loads and stores lane by lane
 * against plain scalar indexing. Lane counts come from simd::kLanes, so the same tests fit
 * whichever vector width is compiled in. Float lanes are compared with memcmp, since == would
 * reject a matching NaN and let -0.0f pass for 0.0f. An ASSERT in a lambda or helper returns from
 * that function only, so the table sizes after it still run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/simd.h"
#include "tests/kernels/random_bits.h"

namespace kivra {
namespace {

using testing_bits::random_values;

TEST(SimdTables, ByteLookupsReadTheirTableAndZeroBeyondIt) {
  const std::vector<uint8_t> table = random_values<uint8_t>(256, 1);
  std::array<uint8_t, 256> indices;
  // The odd factor makes i * 7 + 3 modulo 256 take each byte value exactly once: i = 36 gives 255
  // and i = 37 wraps to 6.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i * 7 + 3);

  const auto check = [&]<size_t kEntries>(std::integral_constant<size_t, kEntries>) {
    constexpr size_t kLanes = simd::kLanes<uint8_t>;
    // Each step loads a whole vector, so the lane count must divide 256 or the last load would run
    // past indices.
    for (size_t start = 0; start < indices.size(); start += kLanes) {
      uint8_t looked_up[kLanes];
      simd::StoreU(simd::lookup_bytes<kEntries>(table.data(), simd::LoadU(simd::Tag<uint8_t>(), &indices[start])),
                   simd::Tag<uint8_t>(), looked_up);
      for (size_t i = 0; i < kLanes; ++i) {
        const uint8_t index = indices[start + i];
        // The pointer leads to all 256 entries whatever kEntries is, so with 16 entries index 17
        // must give 0 although table[17] could be read.
        ASSERT_EQ(looked_up[i], index < kEntries ? table[index] : 0) << kEntries << " entries, index " << int{index};
      }
    }
  };
  check(std::integral_constant<size_t, 16>());
  check(std::integral_constant<size_t, 32>());
  check(std::integral_constant<size_t, 48>());
  check(std::integral_constant<size_t, 256>());
}

TEST(SimdTables, ShufflesRearrangeEverySixteenBytesAlike) {
  const std::vector<uint8_t> bytes = random_values<uint8_t>(simd::kLanes<uint8_t>, 2);
  const uint8_t pattern[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, simd::kZeroByte, 0, 0};
  uint8_t shuffled[simd::kLanes<uint8_t>];
  simd::StoreU(simd::shuffle_bytes(simd::LoadU(simd::Tag<uint8_t>(), bytes.data()), pattern), simd::Tag<uint8_t>(),
               shuffled);
  for (size_t i = 0; i < simd::kLanes<uint8_t>; ++i) {
    // Pattern entries count from the start of their own 16-byte block. In a 32-byte vector, byte
    // 16 has entry 15 and takes bytes[31], while byte 29 meets kZeroByte and becomes 0.
    const size_t block = i - i % 16;
    const uint8_t entry = pattern[i % 16];
    EXPECT_EQ(shuffled[i], entry == simd::kZeroByte ? 0 : bytes[block + entry]) << i;
  }
}

TEST(SimdTables, WordLookupsReadSmallTablesAndZeroBeyondThem) {
  const std::vector<float> table = random_values<float>(32, 5);
  constexpr size_t kLanes = simd::kLanes<float>;
  const auto check = [&]<size_t kEntries>(std::integral_constant<size_t, kEntries>) {
    for (int32_t first = -static_cast<int32_t>(kLanes); first < 40; first += static_cast<int32_t>(kLanes)) {
      float looked_up[kLanes];
      simd::StoreU(simd::lookup<kEntries>(table.data(), simd::Iota(simd::Tag<int32_t>(), first)), simd::Tag<float>(),
                   looked_up);
      for (size_t i = 0; i < kLanes; ++i) {
        // Starting one vector below zero covers negative indices: -1 turns into 4294967295 here,
        // which lies beyond every table, so zero is expected.
        const auto index = static_cast<uint32_t>(first + static_cast<int32_t>(i));
        const float expected = index < kEntries ? table[index] : 0.0f;
        ASSERT_EQ(std::memcmp(&looked_up[i], &expected, 4), 0) << kEntries << " entries, index " << index;
      }
    }
  };
  check(std::integral_constant<size_t, 1>());
  check(std::integral_constant<size_t, 4>());
  check(std::integral_constant<size_t, 12>());
  check(std::integral_constant<size_t, 32>());
}

template <typename T>
void expect_gathers(size_t table_size) {
  const std::vector<T> table = random_values<T>(table_size, 3);
  using Index = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>, int32_t, T>>;
  std::mt19937 random(4);
  for (int round = 0; round < 50; ++round) {
    Index indices[simd::kLanes<T>];
    for (Index& index : indices) index = static_cast<Index>(random() % table_size);
    T gathered[simd::kLanes<T>];
    simd::StoreU(simd::gather(table.data(), simd::LoadU(simd::Tag<Index>(), indices)), simd::Tag<T>(), gathered);
    for (size_t i = 0; i < simd::kLanes<T>; ++i) {
      ASSERT_EQ(std::memcmp(&gathered[i], &table[indices[i]], sizeof(T)), 0) << "index " << indices[i];
    }
  }
}

TEST(SimdTables, GathersReadTheIndexedEntries) {
  // The sizes reach indices with the top bit of a narrow type set, such as 199 in 8 bits and 65535
  // in 16, which would point before the table if sign-extended.
  expect_gathers<float>(1000);
  expect_gathers<int32_t>(70000);
  expect_gathers<uint16_t>(65536);
  expect_gathers<int8_t>(200);
}

TEST(SimdTables, HalfFloatBitsPassThroughIntegerLanesUnchanged) {
  // Every pattern, NaNs with payloads and signalling ones among them; a float lane would quieten or round some.
  std::vector<uint16_t> bits(65536);
  // An odd multiplier permutes the 65536 values, so each pattern occurs once but neighbours differ
  // widely: 0, 40503, 15470.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i * 40503);
  std::vector<Float16> halves(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) halves[i] = Float16::from_bits(bits[i]);
  std::vector<BFloat16> copies(bits.size());

  constexpr size_t kLanes = simd::kLanes<uint16_t>;
  for (size_t i = 0; i + kLanes <= bits.size(); i += kLanes) {
    const auto lanes = simd::load_as<uint16_t>(&halves[i]);
    ASSERT_TRUE(simd::AllTrue(simd::Tag<uint16_t>(), lanes == simd::LoadU(simd::Tag<uint16_t>(), &bits[i])));
    simd::store_as(simd::bit_cast<int16_t>(lanes), &copies[i]);
  }
  const size_t rest = 5;
  simd::store_first_as(simd::load_first_as<int16_t>(&halves[100], rest), &copies[0], rest);
  EXPECT_EQ(std::memcmp(copies.data(), &bits[100], rest * 2), 0);
  // The first five copies were just overwritten from element 100 on. The others must still hold
  // what the loop stored, which proves both those stores and that the partial one stopped after
  // five.
  EXPECT_EQ(std::memcmp(copies.data() + rest, bits.data() + rest, (bits.size() - rest) * 2), 0);
}

}  // namespace
}  // namespace kivra

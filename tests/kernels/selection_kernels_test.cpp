// The vector scans of the top-k ops and the sums and requantization of RoiAlign, against their plain forms on every
// edge: all float16 bit patterns, NaNs, both zeros, the ends of 32 bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/fixed_point.h"
#include "kernels/rank_scan.h"
#include "kernels/sum_requantize.h"

namespace kivra {
namespace {

constexpr RankedBits kEveryForm[] = {RankedBits::kCodes, RankedBits::kCodesSmallest, RankedBits::kHalves,
                                     RankedBits::kHalvesSmallest};

TEST(RankScan, ListsTheElementsAtOrAboveAFloor) {
  std::vector<uint16_t> bits(65536);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i * 40503u);  // every pattern once
  for (const RankedBits form : kEveryForm) {
    for (const uint32_t floor : {0u, 1u, 0x400u, 0x8000u, 0x8001u, 0xBC00u, 0xFBFFu, 0xFC00u, 0xFFFFu, 0x10000u}) {
      for (const size_t from : {size_t{0}, size_t{3}, size_t{40000}}) {
        std::vector<uint32_t> want;
        for (size_t i = from; i < bits.size(); ++i) {
          if (rank_of_bits(bits[i], form) >= floor) want.push_back(static_cast<uint32_t>(i));
        }
        for (const size_t capacity : {size_t{7}, bits.size()}) {  // in many calls, and in one
          std::vector<uint32_t> got, part(capacity);
          for (size_t at = from; at < bits.size();) {
            const size_t count = ranks_at_least(bits.data(), at, bits.size(), floor, form, part.data(), capacity, &at);
            ASSERT_LE(count, capacity);
            got.insert(got.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(count));
          }
          EXPECT_EQ(got, want) << int(form) << " floor " << floor << " from " << from << " capacity " << capacity;
        }
      }
    }
  }
  // The float16 ranks: NaNs lowest, both zeros alike, and order by value in each direction.
  EXPECT_EQ(rank_of_bits(0x7E00, RankedBits::kHalves), 0u);
  EXPECT_EQ(rank_of_bits(0xFE00, RankedBits::kHalvesSmallest), 0u);
  EXPECT_EQ(rank_of_bits(0x8000, RankedBits::kHalves), rank_of_bits(0x0000, RankedBits::kHalves));
  EXPECT_LT(rank_of_bits(0xFC00, RankedBits::kHalves), rank_of_bits(0xBC00, RankedBits::kHalves));  // -inf < -1
  EXPECT_GT(rank_of_bits(0xFC00, RankedBits::kHalvesSmallest), rank_of_bits(0x7C00, RankedBits::kHalvesSmallest));
}

TEST(RankScan, TheReachedRankIsReachedByNElements) {
  std::mt19937 random(3);
  for (const RankedBits form : kEveryForm) {
    // Any bits; negative numbers only; positive values with NaNs; numbers of both signs.
    for (const int kind : {0, 1, 2, 3}) {
      for (const size_t count : {size_t{1000}, size_t{2048}, size_t{32000}}) {
        std::vector<uint16_t> bits(count);
        for (uint16_t& b : bits) {
          const uint16_t any = static_cast<uint16_t>(random());
          b = kind == 0   ? any
              : kind == 1 ? static_cast<uint16_t>(0x8000 | (any % 0x7C00))
              : kind == 2 ? static_cast<uint16_t>(any % 0x7E00)
                          : static_cast<uint16_t>((any & 0x8000) | (any % 0x7C00));
        }
        std::vector<uint32_t> ranks;
        for (const uint16_t b : bits) ranks.push_back(rank_of_bits(b, form));
        std::sort(ranks.begin(), ranks.end(), std::greater<>());
        for (const size_t n : {size_t{1}, size_t{64}, size_t{128}}) {
          const uint32_t reached = rank_reached_by(bits.data(), bits.size(), n, form);
          EXPECT_LE(reached, ranks[n - 1]) << int(form) << " kind " << kind << " count " << count << " n " << n;
          // Where the data hold numbers only, it leaves few elements above it.
          const bool numbers =
              kind == 1 || kind == 3 || form == RankedBits::kCodes || form == RankedBits::kCodesSmallest;
          if (count == 32000 && n == 64 && numbers) {
            EXPECT_GT(reached, ranks[1000]) << int(form) << " kind " << kind;
          }
        }
      }
    }
  }
}

// Keys of increasing positions whose ranks span one value, a few (taken rank by rank), fewer than 256, exactly 256
// (two passes) and the whole range; the best rank and the worst are 0xFFFF and 0 in some.
TEST(RankScan, SortsListedKeysLargestFirst) {
  std::mt19937 random(7);
  for (const uint32_t span : {1u, 5u, 16u, 17u, 256u, 257u, 4000u, 65536u}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{90}, kMaxSortedKeys}) {
      const uint32_t base = span == 65536 ? 0 : static_cast<uint32_t>(random() % (65537 - span));
      std::vector<uint32_t> positions(65536);
      std::iota(positions.begin(), positions.end(), 0u);
      std::shuffle(positions.begin(), positions.end(), random);
      positions.resize(count);
      std::sort(positions.begin(), positions.end());
      std::vector<uint32_t> keys;
      for (const uint32_t p : positions) {
        const uint32_t pick = static_cast<uint32_t>(random() % 4);
        const uint32_t rank = pick == 0 ? base : pick == 1 ? base + span - 1 : base + random() % span;
        keys.push_back(rank << 16 | p);
      }
      std::vector<uint32_t> sorted(count), want = keys;
      sort_listed_keys(keys.data(), count, sorted.data());
      std::sort(want.begin(), want.end(), std::greater<>());
      EXPECT_EQ(sorted, want) << count << " keys over " << span << " ranks";
    }
  }
}

TEST(SumRequantize, MatchesTheRoundingMultiplyEverywhere) {
  std::mt19937 random(8);
  std::vector<int32_t> sums = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 1 << 30, -(1 << 30)};
  while (sums.size() < 203) sums.push_back(static_cast<int32_t>(random()));
  for (const int32_t factor : {0, 1, 0x40000000, 0x7FFFFFFF, 123456789}) {
    for (const int32_t offset : {0, 128, -70000, INT32_MAX, INT32_MIN}) {
      std::vector<int32_t> out(sums.size());
      requantize_q31(sums.data(), out.data(), sums.size(), factor, offset);
      for (size_t i = 0; i < sums.size(); ++i) {
        EXPECT_EQ(out[i], saturating_add(rounding_q31_multiply(sums[i], factor), offset))
            << sums[i] << " x " << factor << " + " << offset;
      }
      // As 8-bit codes, from the sums less a constant: the low 16 bits of each result, limited to 0..255.
      for (const int32_t less : {0, 77}) {
        std::vector<uint8_t> codes(sums.size());
        std::vector<int32_t> lowered(sums.size());
        for (size_t i = 0; i < sums.size(); ++i) lowered[i] = sums[i] == INT32_MIN ? 0 : sums[i] / 2 + less;
        requantize_q31_to_codes(lowered.data(), less, factor, offset, codes.data(), codes.size());
        for (size_t i = 0; i < sums.size(); ++i) {
          const int32_t v = saturating_add(rounding_q31_multiply(lowered[i] - less, factor), offset);
          EXPECT_EQ(codes[i], std::clamp<int32_t>(static_cast<int16_t>(v), 0, 255)) << lowered[i] << " x " << factor;
        }
      }
    }
  }
}

// Pairs of pixels of 70 channels (three blocks), every block of every pixel somewhere else in memory.
TEST(PairSums, AddEveryPairsWeightedCodes) {
  std::mt19937 random(12);
  std::vector<uint8_t> codes(8192);
  for (uint8_t& c : codes) c = static_cast<uint8_t>(random());
  std::vector<std::array<void*, 3>> blocks(2 * 33);
  for (auto& pixel : blocks) {
    for (void*& block : pixel) block = codes.data() + random() % (codes.size() - 40);
  }
  for (const size_t count : {size_t{0}, size_t{1}, size_t{8}, size_t{33}}) {
    std::vector<PixelPair> pairs(count);
    for (size_t s = 0; s < count; ++s) {
      for (size_t k = 0; k < 2; ++k) {
        pairs[s].pixels[k] = {blocks[2 * s + k].data(), random() % 8};
        pairs[s].weights[k] = static_cast<int16_t>(s + k == 0 ? 32767 : random() % 1021);
      }
    }
    const auto want = [&](size_t c) {
      int64_t sum = 0;
      for (const PixelPair& s : pairs) {
        for (size_t k = 0; k < 2; ++k) sum += int64_t{s.weights[k]} * s.pixels[k].chunk(c / 32)[c % 32];
      }
      return sum;
    };
    for (const bool start : {true, false}) {
      std::vector<int32_t> sums(96, -1000);
      add_pair_sums(pairs.data(), count, 3, sums.data(), start);
      for (size_t c = 0; c < 96; ++c) {
        EXPECT_EQ(sums[c], want(c) + (start ? 0 : -1000)) << "channel " << c << " of " << count << " pairs";
      }
    }
    // Straight to codes: as the sums less a constant, requantized, where nothing saturates and where results do.
    struct Requantization {
      int32_t less, factor, offset;
    };
    for (const Requantization& q :
         {Requantization{5000, 0x123456, 3}, Requantization{0, 0, 200},
          Requantization{-7, 0x7FFFFFFF, INT32_MAX - 1000000}, Requantization{INT32_MAX, 0x40000000, INT32_MIN + 5}}) {
      std::vector<uint8_t> out(3 * 32 + 1, 0xEE);
      std::array<void*, 3> out_blocks = {out.data(), out.data() + 32, out.data() + 64};
      pair_codes(pairs.data(), count, 70, q.less, q.factor, q.offset, {out_blocks.data(), 0});
      for (size_t c = 0; c < 70; ++c) {
        const auto lowered = static_cast<int32_t>(static_cast<uint32_t>(want(c)) - static_cast<uint32_t>(q.less));
        const int32_t v = saturating_add(rounding_q31_multiply(lowered, q.factor), q.offset);
        EXPECT_EQ(out[c], std::clamp<int32_t>(static_cast<int16_t>(v), 0, 255))
            << "channel " << c << " of " << count << " pairs, offset " << q.offset;
      }
      EXPECT_EQ(out[70], 0xEE);  // nothing past the channels
    }
  }
}

}  // namespace
}  // namespace kivra

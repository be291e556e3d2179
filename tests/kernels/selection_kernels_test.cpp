// The vector scans of the top-k ops and the requantization of RoiAlign's sums, against their plain forms on every
// edge: all float16 bit patterns, NaNs, both zeros, the ends of 32 bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/fixed_point.h"
#include "kernels/rank_scan.h"
#include "kernels/sum_requantize.h"

namespace kivra {
namespace {

constexpr RankedBits kEveryForm[] = {RankedBits::kCodes, RankedBits::kCodesSmallest, RankedBits::kHalves,
                                     RankedBits::kHalvesSmallest};

TEST(RankScan, FindsTheFirstElementAtOrAboveAFloor) {
  std::vector<uint16_t> bits(65536);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint16_t>(i * 40503u);  // every pattern once
  for (const RankedBits form : kEveryForm) {
    for (const uint32_t floor : {0u, 1u, 0x400u, 0x8000u, 0xFBFFu, 0xFC00u, 0xFFFFu, 0x10000u}) {
      for (const size_t from : {size_t{0}, size_t{3}, size_t{40000}}) {
        size_t want = from;
        while (want < bits.size() && rank_of_bits(bits[want], form) < floor) ++want;
        EXPECT_EQ(first_rank_at_least(bits.data(), from, bits.size(), floor, form), want)
            << int(form) << " floor " << floor << " from " << from;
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

TEST(RankScan, BlockBoundsHoldEveryRankOfTheirBlock) {
  std::mt19937 random(3);
  for (const RankedBits form : kEveryForm) {
    for (const int kind : {0, 1, 2}) {  // any bits; negative values only; positive values with NaNs
      std::vector<uint16_t> bits(1000);
      for (uint16_t& b : bits) {
        const uint16_t any = static_cast<uint16_t>(random());
        b = kind == 0   ? any
            : kind == 1 ? static_cast<uint16_t>(0x8000 | (any % 0x7C00))
                        : static_cast<uint16_t>(any % 0x7E00);
      }
      std::vector<BlockBounds> bounds(1000 / 96 + 1);
      block_bounds(bits.data(), bits.size(), 96, form, bounds.data());
      for (size_t b = 0; b < bounds.size(); ++b) {
        uint32_t top = 0;
        for (size_t i = b * 96; i < std::min<size_t>(bits.size(), (b + 1) * 96); ++i)
          top = std::max(top, rank_of_bits(bits[i], form));
        EXPECT_GE(bounds[b].bound, top) << int(form) << " kind " << kind << " block " << b;
        EXPECT_LE(bounds[b].reached, top) << int(form) << " kind " << kind << " block " << b;
        if (kind == 1 || form == RankedBits::kCodes) {
          EXPECT_EQ(bounds[b].reached, top);
        }
      }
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
    }
  }
}

}  // namespace
}  // namespace kivra

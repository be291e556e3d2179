/*
 * Checks kernels for box decoding, score masks, byte sorting and running lists of best keys
 * against plain scalar versions of the same work. Where a kernel approximates, the test bounds the
 * error or fixes the exact bits; elsewhere it demands equality. Buffers that a kernel fills in
 * part start with a marker value, which shows whether it wrote past its share or wrote at all for
 * a count of zero. Random inputs use fixed seeds, so a failure repeats.
 */
#include "kernels/detection_kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace kivra {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

TEST(DetectionKernels, HalfExponentFollowsTheIntegerSteps) {
  // Zero has a significand of 0x800000 and the largest shift: the linear part is exactly 1.0, and the cubic then
  // takes 626 units off it before the halving.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_exp_from_bits(0.0f)), 0x3EFFFD8Eu);
  EXPECT_EQ(std::bit_cast<uint32_t>(half_exp_from_bits(-0.0f)), 0x3EFFFD8Eu);
  double worst = 0;
  // Covers -10 to 10 in thousandths. The integer counter keeps rounding from building up, and the
  // reference uses the rounded float, so the error measured is the function's own.
  for (int step = -10000; step <= 10000; ++step) {
    const float v = float(step) / 1000.0f;
    const double wanted = std::exp(double(v)) / 2;
    worst = std::max(worst, std::abs(double(half_exp_from_bits(v)) - wanted) / wanted);
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_GT(worst, 5e-5);  // the approximation's own error, not a plain exponential
}

// Encodings and anchors hold four floats per box: y, x, height, width. The output holds the
// corners as low y, low x, high y, high x.
TEST(DetectionKernels, DecodesCenterSizeBoxesAndWritesOnlyN) {
  constexpr int kBoxes = 17;
  std::vector<float> encodings(4 * kBoxes);
  std::vector<float> anchors(4 * kBoxes);
  for (int box = 0; box < kBoxes; ++box) {
    // Box 0 is all zeros.
    encodings[4 * box + 0] = box == 0 ? 0.0f : 0.5f * float(box % 5) - 1.0f;
    encodings[4 * box + 1] = 0.25f * float(box % 3);
    encodings[4 * box + 2] = box == 0 ? 0.0f : 0.1f * float(box) - 0.8f;
    encodings[4 * box + 3] = box == 0 ? 0.0f : 0.3f - 0.05f * float(box);
    anchors[4 * box + 0] = 10.0f + float(box);
    anchors[4 * box + 1] = 20.0f - float(box);
    anchors[4 * box + 2] = 4.0f + 0.5f * float(box);
    anchors[4 * box + 3] = 6.0f;
  }
  const float inv_scales[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  // Room for one box more than is decoded; its marker values must survive.
  std::vector<float> out(4 * (kBoxes + 1), -7.0f);
  decode_center_size_boxes_sorvik(out.data(), encodings.data(), anchors.data(), inv_scales, kBoxes);

  for (int box = 0; box < kBoxes; ++box) {
    // For box 1 the center is -0.5 * 0.1 * 4.5 + 11 = 10.775.
    const double yc = double(encodings[4 * box]) * 0.1 * anchors[4 * box + 2] + anchors[4 * box];
    const double xc = double(encodings[4 * box + 1]) * 0.1 * anchors[4 * box + 3] + anchors[4 * box + 1];
    // For box 1 the half-height is exp(-0.7 * 0.2) / 2 * 4.5, about 1.956, so its rows run from
    // about 8.819 to 12.731.
    const double h2 = std::exp(double(encodings[4 * box + 2]) * 0.2) / 2 * anchors[4 * box + 2];
    const double w2 = std::exp(double(encodings[4 * box + 3]) * 0.2) / 2 * anchors[4 * box + 3];
    const double wanted[4] = {yc - h2, xc - w2, yc + h2, xc + w2};
    for (int corner = 0; corner < 4; ++corner) {
      // Half-sizes here stay near 7 or below, so a relative error of 1e-4 in the half exponential
      // moves a corner by about 0.0007, within this tolerance.
      EXPECT_NEAR(out[4 * box + corner], wanted[corner], 1e-3) << "box " << box << " corner " << corner;
    }
  }
  // Zero encodings give the anchor with half-sizes of E(0) times the anchor's, exactly in single precision.
  const float half = std::bit_cast<float>(0x3EFFFD8Eu);
  EXPECT_EQ(out[0], 10.0f - half * 4.0f);
  EXPECT_EQ(out[1], 20.0f - half * 6.0f);
  EXPECT_EQ(out[2], 10.0f + half * 4.0f);
  EXPECT_EQ(out[3], 20.0f + half * 6.0f);
  EXPECT_THAT(std::vector<float>(out.end() - 4, out.end()), Each(-7.0f));

  std::vector<float> untouched(8, -7.0f);
  // Counts of zero and below must return without writing.
  decode_center_size_boxes_sorvik(untouched.data(), encodings.data(), anchors.data(), inv_scales, 0);
  decode_center_size_boxes_sorvik(untouched.data(), encodings.data(), anchors.data(), inv_scales, -3);
  EXPECT_THAT(untouched, Each(-7.0f));
}

// A pair is two groups of 128 scores, and a group yields a copy of 128 bytes and a mask of 16.
TEST(DetectionKernels, MasksCopyEachGroupAndSetBitsAboveTheThreshold) {
  constexpr int kPairs = 2;
  std::vector<uint8_t> scores(kPairs * 2 * 128);
  std::mt19937 random(7);
  for (uint8_t& score : scores) score = uint8_t(random() % 8 + 98);  // around the threshold of 100
  // Both strides exceed what a group writes, by 2 bytes for copies and 4 for masks, so the gaps
  // show overruns and a kernel that ignores its strides.
  constexpr int kCopyStride = 130;
  constexpr int kMaskStride = 20;
  std::vector<uint8_t> copies(kPairs * 2 * kCopyStride, 0xEE);
  std::vector<uint8_t> masks(kPairs * 2 * kMaskStride, 0xEE);
  sorvik_make_masks_pipelined_b(scores.data(), copies.data(), masks.data(), kCopyStride, kMaskStride, kPairs, 100);

  for (int group = 0; group < 2 * kPairs; ++group) {
    const uint8_t* in = &scores[128 * group];
    EXPECT_TRUE(std::equal(in, in + 128, &copies[kCopyStride * group]));
    EXPECT_EQ(copies[kCopyStride * group + 128], 0xEE);
    for (int position = 0; position < 128; ++position) {
      // Bits run from the lowest upward: score 10 is bit 2 of byte 1.
      const bool bit = masks[kMaskStride * group + position / 8] >> (position % 8) & 1;
      EXPECT_EQ(bit, in[position] > 100) << "group " << group << " score " << position;
    }
    for (int after = 16; after < kMaskStride; ++after) EXPECT_EQ(masks[kMaskStride * group + after], 0xEE);
  }

  // Scores equal to the threshold, and zeros against a zero threshold, set nothing; no pairs touch nothing.
  const std::vector<uint8_t> equal(256, 100);
  std::vector<uint8_t> copy(256);
  std::vector<uint8_t> mask(32, 0xEE);
  sorvik_make_masks_pipelined_b(equal.data(), copy.data(), mask.data(), 128, 16, 1, 100);
  EXPECT_THAT(mask, Each(0));
  const std::vector<uint8_t> zeros(256, 0);
  // The mask is filled again so that its zeros must come from this call and not from the one
  // before.
  mask.assign(32, 0xEE);
  sorvik_make_masks_pipelined_b(zeros.data(), copy.data(), mask.data(), 128, 16, 1, 0);
  EXPECT_THAT(mask, Each(0));
  mask.assign(32, 0xEE);
  sorvik_make_masks_pipelined_b(zeros.data(), copy.data(), mask.data(), 128, 16, 0, 0);
  EXPECT_THAT(mask, Each(0xEE));
}

TEST(DetectionKernels, SortsTwoHundredFiftySixBytes) {
  ByteGroup lo;
  ByteGroup hi;
  lo.fill(42);
  hi.fill(42);
  // The two groups are sorted as one sequence of 256, ascending, with the smaller half in lo and
  // the larger in hi.
  sorvik_bitonic_sort_256_b(lo, hi);
  EXPECT_THAT(lo, Each(42));
  EXPECT_THAT(hi, Each(42));

  lo.fill(0);
  hi.fill(0);
  // The one large byte starts in lo and must cross into the last place of hi, which sorting the
  // halves separately would not do.
  lo[17] = 255;
  bitonic_sort_u8x256(lo, hi);
  EXPECT_THAT(lo, Each(0));
  EXPECT_EQ(hi[127], 255);
  EXPECT_EQ(std::count(hi.begin(), hi.end(), 0), 127);

  std::mt19937 random(3);
  std::vector<uint8_t> all(256);
  for (uint8_t& value : all) value = uint8_t(random());
  // The inputs are copied out before the reference is sorted in place; otherwise the kernel would
  // get sorted data.
  std::copy(all.begin(), all.begin() + 128, lo.begin());
  std::copy(all.begin() + 128, all.end(), hi.begin());
  std::sort(all.begin(), all.end());
  sorvik_bitonic_sort_256_b(lo, hi);
  EXPECT_THAT(lo, ElementsAreArray(all.begin(), all.begin() + 128));
  EXPECT_THAT(hi, ElementsAreArray(all.begin() + 128, all.end()));
}

KeyGroup random_keys(std::mt19937& random, uint32_t range) {
  KeyGroup keys;
  for (uint32_t& key : keys) key = range == 0 ? uint32_t(random()) : uint32_t(random() % range);
  return keys;
}

// The accumulators against a plain sort of every key passed since the reset.
TEST(DetectionKernels, PairAccumulatorsKeepTheBestThirtyTwoKeysOfEachStream) {
  struct Case {
    bool largest;
    uint32_t range;  // 0 for any key; small ranges give many equal keys
  };
  for (const Case& c : {Case{false, 0}, Case{false, 40}, Case{true, 0}, Case{true, 40}}) {
    std::mt19937 random(c.range + (c.largest ? 1 : 0));
    KeyGroup list_a;
    KeyGroup list_b;
    list_a.fill(12345);  // stale contents, cleared by the reset
    list_b.fill(12345);
    std::vector<uint32_t> seen_a;
    std::vector<uint32_t> seen_b;
    // The first call resets the lists and the other five add to them. Equal keys count separately,
    // so with 192 keys from a range of 40 the lists hold repeats.
    for (int call = 0; call < 6; ++call) {
      const KeyGroup keys_a = random_keys(random, c.range);
      const KeyGroup keys_b = random_keys(random, c.range);
      seen_a.insert(seen_a.end(), keys_a.begin(), keys_a.end());
      seen_b.insert(seen_b.end(), keys_b.begin(), keys_b.end());
      if (c.largest) {
        sorvik_bitonic_max32_pair_w(list_a, list_b, call == 0 ? 2 : 1, keys_a, keys_b);  // only bit 0 counts
      } else {
        sorvik_bitonic_min32_pair_w(list_a, list_b, call == 0 ? 0 : 3, keys_a, keys_b);
      }
      // Sorting the history in place is harmless, since the order in which keys arrived doesn't
      // matter. It has at least 32 keys from the first call on.
      for (auto* seen : {&seen_a, &seen_b}) {
        if (c.largest) {
          std::sort(seen->begin(), seen->end(), std::greater<uint32_t>());
        } else {
          std::sort(seen->begin(), seen->end());
        }
      }
      EXPECT_THAT(list_a, ElementsAreArray(seen_a.begin(), seen_a.begin() + 32)) << "call " << call;
      EXPECT_THAT(list_b, ElementsAreArray(seen_b.begin(), seen_b.begin() + 32)) << "call " << call;
    }
  }
}

TEST(DetectionKernels, PairAccumulatorsLeaveListsAloneForWorseKeys) {
  KeyGroup first_a;
  KeyGroup first_b;
  for (uint32_t i = 0; i < 32; ++i) {
    // The keys arrive in descending order, 1000 down to 783, so the list has to be reordered.
    first_a[i] = 1000 - 7 * i;
    first_b[i] = 31 - i;
  }
  KeyGroup list_a;
  KeyGroup list_b;
  // The lists have no contents yet, so bit 0 must be clear for this call to reset them.
  sorvik_bitonic_min32_pair_w(list_a, list_b, 0, first_a, first_b);
  KeyGroup sorted_a = first_a;
  KeyGroup sorted_b = first_b;
  std::sort(sorted_a.begin(), sorted_a.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  EXPECT_EQ(list_a, sorted_a);
  EXPECT_EQ(list_b, sorted_b);

  KeyGroup larger;
  larger.fill(5000);
  // Bit 0 is set, so the lists carry over, and 5000 is above the largest kept key, 1000.
  sorvik_sort_u32_pair(list_a, list_b, 1, larger, larger);
  EXPECT_EQ(list_a, sorted_a);
  EXPECT_EQ(list_b, sorted_b);

  // 0xFFFFFFFF is the reset value itself.
  KeyGroup fillers;
  fillers.fill(0xFFFFFFFFu);
  // The single real key must move from place 9 to the front, and keys equal to the reset value
  // look the same as empty places.
  KeyGroup one_key = fillers;
  one_key[9] = 5;
  bitonic_merge_u32x2x32(list_a, list_b, 0, one_key, fillers);
  EXPECT_EQ(list_a[0], 5u);
  EXPECT_THAT(std::vector<uint32_t>(list_a.begin() + 1, list_a.end()), Each(0xFFFFFFFFu));
  EXPECT_EQ(list_b, fillers);

  // The mirror image keeps the largest, descending, and ignores smaller keys.
  sorvik_sort2x32_u32(list_a, list_b, 0, first_a, first_b);
  std::sort(sorted_a.begin(), sorted_a.end(), std::greater<uint32_t>());
  EXPECT_EQ(list_a, sorted_a);
  KeyGroup zeros = {};
  bitonic_merge_u32x2x32_largest(list_a, list_b, 1, zeros, zeros);
  EXPECT_EQ(list_a, sorted_a);
}

}  // namespace
}  // namespace kivra

// The bytes that the preparation ops write for the float16 convolutions, against positions worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

using ::testing::Each;

// Every weight of tap (h, w) is h * 16 + w + 1, so a halfword names its tap.
HostTensor tap_filter(Dims dims, const std::string& type = "fe") {
  // The added 1 keeps each tap apart from zero padding, and values stay distinct while w is below
  // 16. The largest used, tap (9, 9) = 154, is exact in float16. Channel and output do not enter
  // the value.
  return HostTensor::from_formula({type, std::move(dims)}, [](const Index& i) { return i[0] * 16 + i[1] + 1; });
}

double tap(int h, int w) { return h * 16 + w + 1; }

std::vector<uint16_t> packed(const std::string& signature, const TensorSpec& out, const HostTensor& filter,
                             Dims stride) {
  // A failed op is recorded as a test failure and yields an empty vector instead of its output.
  const OpRun run = run_op(signature, {out}, {filter, HostTensor::shape(std::move(stride))});
  EXPECT_EQ(run.status, 0) << signature;
  return run.status == 0 ? run.output().storage_as<uint16_t>() : std::vector<uint16_t>{};
}

// The halfword of (slot, input channel, output) in the blocked layout of `inputs` channels (a multiple of 32).
size_t blocked(size_t slots, size_t inputs, size_t slot, size_t i, size_t o) {
  // Blocks of 1024 halfwords are ordered by group of 32 outputs, then block of 32 inputs, then
  // slot. Inside one, each row of 64 holds two neighbouring input channels, interleaved for each
  // output. With 9 slots and 32 inputs, slot 2, channel 2, output 39 lies at (9 + 2) * 1024 + 64 +
  // 14 = 11342.
  return ((o / 32 * (inputs / 32) + i / 32) * slots + slot) * 1024 + i % 32 / 2 * 64 + o % 32 * 2 + i % 2;
}

TEST(Fp16Packing, BlockedTapsRunFromTheRight) {
  const std::vector<uint16_t> words =
      packed("pack_fp16_weights@xwe.fe.t", {"xwe", {3, 3, 32, 64}}, tap_filter({3, 3, 3, 40}), {1, 1, 1, 1});
  ASSERT_EQ(words.size(), 2 * 9 * 1024u);
  const auto at = [&](size_t slot, size_t i, size_t o) {
    return double{kivra::Float16::from_bits(words[blocked(9, 32, slot, i, o)])};
  };
  // Rows run downwards and columns leftwards: tap (h, w) has slot 3h + 2 - w, which puts (0, 0) in
  // slot 2 and (2, 0) in slot 8.
  EXPECT_EQ(at(0, 0, 0), tap(0, 2));
  EXPECT_EQ(at(2, 2, 39), tap(0, 0));
  EXPECT_EQ(at(8, 1, 5), tap(2, 0));
  EXPECT_EQ(at(0, 3, 0), 0);   // the odd channel's partner
  EXPECT_EQ(at(0, 0, 40), 0);  // beyond the filters
  // 14 pair rows of every block hold zeros.
  for (size_t block = 0; block < 18; ++block) {
    // Three channels occupy pair rows 0 and 1, which are 128 halfwords; the rest of the block is
    // padding.
    EXPECT_THAT(std::vector<uint16_t>(words.begin() + block * 1024 + 128, words.begin() + (block + 1) * 1024), Each(0));
  }
}

TEST(Fp16Packing, PackedKeepsOnlyTheRowsOfItsChannels) {
  const std::vector<uint16_t> words =
      packed("pack_fp16_pkweights@xpe.fe.t", {"xpe", {3, 3, 8, 32}}, tap_filter({3, 3, 5, 32}), {1, 1, 1, 1});
  ASSERT_EQ(words.size(), 9 * 4 * 64u);  // four pair rows a slot, the fourth zero
  const auto at = [&](size_t slot, size_t i, size_t o) {
    // A slot is 4 rows of 64 here instead of 16, so the index of blocked() does not apply.
    return double{kivra::Float16::from_bits(words[(slot * 4 + i / 2) * 64 + o * 2 + i % 2])};
  };
  EXPECT_EQ(at(0, 4, 7), tap(0, 2));
  EXPECT_EQ(at(4, 0, 0), tap(1, 1));
  // Channel 5 is the empty partner of channel 4 in pair row 2.
  EXPECT_EQ(at(0, 5, 7), 0);
  EXPECT_THAT(std::vector<uint16_t>(words.begin() + 3 * 64, words.begin() + 4 * 64), Each(0));
}

TEST(Fp16Packing, StrideTwoOrdersTapsByPhase) {
  const std::vector<uint16_t> words =
      packed("pack_fp16_weights@xwe.fe.t", {"xwe", {3, 3, 32, 32}}, tap_filter({3, 3, 3, 32}), {1, 2, 2, 1});
  // Taps are grouped by the parities of (h, w) in the order (0, 0), (0, 1), (1, 0), (1, 1), which
  // gives groups of 4, 2, 2 and 1. Within a group, columns still run from the right.
  const double expected[] = {tap(0, 2), tap(0, 0), tap(2, 2), tap(2, 0), tap(0, 1),
                             tap(2, 1), tap(1, 2), tap(1, 0), tap(1, 1)};
  for (size_t slot = 0; slot < 9; ++slot) {
    EXPECT_EQ(double{kivra::Float16::from_bits(words[blocked(9, 32, slot, 0, 0)])}, expected[slot]) << slot;
  }
  // Sizes 1 and 2 of (2, 1) are no stride of 2 x 2: the general order.
  const std::vector<uint16_t> general =
      packed("pack_fp16_weights@xwe.fe.t", {"xwe", {3, 3, 32, 32}}, tap_filter({3, 3, 3, 32}), {1, 2, 1, 1});
  // Slot 1 tells the two orders apart, since by phase it would hold tap (0, 0); slot 0 holds tap
  // (0, 2) in both.
  EXPECT_EQ(double{kivra::Float16::from_bits(general[blocked(9, 32, 1, 0, 0)])}, tap(0, 1));
}

TEST(Fp16Packing, LargeStrideTwoFiltersAreHalved) {
  // The 10 x 10 taps become 5 x 5, and each of the four phases gets its own 32 channels: depth is
  // 32 * (2 * (h % 2) + w % 2) + channel, hence 128.
  const std::vector<uint16_t> words =
      packed("pack_fp16_weights@xwe.fe.t", {"xwe", {5, 5, 128, 32}}, tap_filter({10, 10, 3, 32}), {1, 2, 2, 1});
  const auto at = [&](size_t slot, size_t d) {
    return double{kivra::Float16::from_bits(words[blocked(25, 128, slot, d, 0)])};
  };
  // These positions fit slot (4 - column) * 5 + row of the halved tap, so a column's rows lie
  // together, unlike in the 3 x 3 filters, whose slots run along rows.
  EXPECT_EQ(at(20, 0), tap(0, 0));       // halved tap (0, 0), phase (0, 0)
  EXPECT_EQ(at(20, 96 + 2), tap(1, 1));  // phase (1, 1), channel 2
  EXPECT_EQ(at(0, 32), tap(0, 9));       // halved column 4 comes first
  EXPECT_EQ(at(20, 3), 0);               // beyond the channels of the phase
}

TEST(Fp16Packing, RefusesOutputsTooSmall) {
  // Forty filters need two groups of 32 outputs, and this output has room for one.
  const OpRun run = run_op("pack_fp16_weights@xwe.fe.t", {{"xwe", {3, 3, 32, 32}}},
                           {tap_filter({3, 3, 3, 40}), HostTensor::shape({1, 1, 1, 1})});
  EXPECT_NE(run.status, 0);
  // A halved filter holds four phases of every block of its inputs.
  const OpRun halved = run_op("pack_fp16_weights@xwe.fe.t", {{"xwe", {5, 5, 32, 32}}},
                              {tap_filter({10, 10, 3, 32}), HostTensor::shape({1, 2, 2, 1})});
  EXPECT_NE(halved.status, 0);
}

TEST(Fp16Packing, DynamicFiltersOfOneTap) {
  // Rows are input channels and columns are filters. Neither 5 nor 40 fills the output's 8 and 64,
  // so padding is checked in both directions.
  const HostTensor flat = HostTensor::random({"fe", {1, 1, 5, 40}}, 7, -1, 1);
  const OpRun run =
      run_op("pack_fp16_pkweights_dynamic@xpe.fe.t", {{"xpe", {1, 1, 8, 64}}}, {flat, HostTensor::shape({1, 1, 1, 1})});
  ASSERT_EQ(run.status, 0);
  const std::vector<uint16_t> words = run.output().storage_as<uint16_t>();
  ASSERT_EQ(words.size(), 2 * 4 * 64u);
  // Channel 4 of output 39 is at (1 * 4 + 2) * 64 + 7 * 2 = 398.
  const auto at = [&](size_t i, size_t o) { return words[(o / 32 * 4 + i / 2) * 64 + o % 32 * 2 + i % 2]; };
  for (int i = 0; i < 8; ++i) {
    for (int o = 0; o < 64; ++o) {
      const double expected = i < 5 && o < 40 ? flat.value({0, 0, i, o}) : 0;
      ASSERT_EQ(double{kivra::Float16::from_bits(at(i, o))}, expected) << i << " " << o;
    }
  }
  // The columns of an image's first row are the channels, a last group of two columns included.
  const HostTensor image = HostTensor::random({"ce", {1, 2, 6, 40}}, 8, -1, 1);
  const OpRun from_image = run_op("pack_fp16_pkweights_dynamic@xpe.ce.t", {{"xpe", {1, 1, 8, 64}}},
                                  {image, HostTensor::shape({1, 1, 1, 1})});
  ASSERT_EQ(from_image.status, 0);
  const std::vector<uint16_t> copied = from_image.output().storage_as<uint16_t>();
  for (int i = 0; i < 8; ++i) {
    for (int o = 0; o < 64; ++o) {
      const double expected = i < 6 && o < 40 ? image.value({0, 0, i, o}) : 0;
      ASSERT_EQ(double{kivra::Float16::from_bits(copied[(o / 32 * 4 + i / 2) * 64 + o % 32 * 2 + i % 2])}, expected);
    }
  }
  // The same filter with strides of 2 must be refused.
  EXPECT_EQ(
      run_op("pack_fp16_pkweights_dynamic@xpe.fe.t", {{"xpe", {1, 1, 8, 64}}}, {flat, HostTensor::shape({1, 2, 2, 1})})
          .status,
      2);
}

TEST(Fp16BiasWords, OneWordAChannel) {
  const HostTensor ones = HostTensor::from_values({"fe", {1, 1, 1, 40}}, std::vector<double>(40, 1.0));
  const HostTensor halves = HostTensor::from_values({"ff", {1, 1, 1, 40}}, std::vector<double>(40, 0.5));
  // Forty channels round up to 64, so 64 words leave one for each. The upper halfword 0x3800 is
  // 0.5 in float16, the value from the second tensor.
  OpRun run = run_op("fp16_biasscale_to_int32@fi.fe.t", {{"fi", {1, 1, 1, 64}}}, {ones, halves});
  ASSERT_EQ(run.status, 0);
  std::vector<uint32_t> words = run.output().storage_as<uint32_t>();
  EXPECT_THAT(std::vector<uint32_t>(words.begin(), words.begin() + 40), Each(0x38000000u));
  EXPECT_THAT(std::vector<uint32_t>(words.begin() + 40, words.end()), Each(0u));

  HostTensor thirds = halves;
  // Only channel 0 changes, yet the words checked for channel 1 and the padding gain 0x380 in
  // their lower half: the first value decides for the others too.
  thirds.set_value({0, 0, 0, 0}, 1.3333);
  run = run_op("fp16_biasscale_to_int32@fi.fe.t", {{"fi", {1, 1, 1, 64}}}, {ones, thirds});
  words = run.output().storage_as<uint32_t>();
  EXPECT_EQ(words[1], 0x38000380u);
  EXPECT_THAT(std::vector<uint32_t>(words.begin() + 40, words.end()), Each(0x380u));
  // 0.0017 from 4/3 is too far.
  thirds.set_value({0, 0, 0, 0}, 1.335);
  run = run_op("fp16_biasscale_to_int32@fi.fe.t", {{"fi", {1, 1, 1, 64}}}, {ones, thirds});
  words = run.output().storage_as<uint32_t>();
  EXPECT_EQ(words[1], 0x38000000u);
  EXPECT_THAT(std::vector<uint32_t>(words.begin() + 40, words.end()), Each(0u));
}

TEST(Fp16BiasWords, TwoRunsAGroup) {
  const HostTensor ones = HostTensor::from_values({"fe", {1, 1, 1, 40}}, std::vector<double>(40, 1.0));
  const HostTensor halves = HostTensor::from_values({"ff", {1, 1, 1, 40}}, std::vector<double>(40, 0.5));
  // With 128 words for 40 channels the layout changes: each group of 32 channels takes 32 words
  // from the first tensor, then 32 from the second.
  const OpRun run = run_op("fp16_biasscale_to_int32@fi.fe.t", {{"fi", {1, 1, 1, 128}}}, {ones, halves});
  ASSERT_EQ(run.status, 0);
  const std::vector<uint32_t> words = run.output().storage_as<uint32_t>();
  for (size_t w = 0; w < 128; ++w) {
    // Word 70 is lane 6 of the second group, channel 38, and holds 1.0 as 0x3C00. Word 103 is the
    // bias of channel 39, and word 104 belongs to channel 40, which is padding.
    const size_t lane = w % 64 % 32, channel = w / 64 * 32 + lane;
    const bool is_bias = w % 64 >= 32;
    const uint32_t expected = channel >= 40 ? 0 : is_bias ? 0x38000000 : 0x3C00;
    EXPECT_EQ(words[w], expected) << w;
  }
  const HostTensor bf_ones = HostTensor::from_values({"fg", {1, 1, 1, 1}}, {1.0});
  // One channel rounds up to 32, so 64 words again hold two runs, and the bias starts at word 32.
  // In bfloat16, 1.0 is 0x3F80 and 3.0 is 0x4040, the latter placed in the upper half.
  const OpRun bf = run_op("fp16_biasscale_to_int32@fi.fg.t", {{"fi", {1, 1, 1, 64}}},
                          {bf_ones, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {3.0})});
  EXPECT_EQ(bf.output().storage_as<uint32_t>()[0], 0x3F80u);
  EXPECT_EQ(bf.output().storage_as<uint32_t>()[32], 0x40400000u);
}

}  // namespace
}  // namespace vrek::testing

// The cumulative sums of one line of 16-bit blocked codes: their worked sums, their scales, the bytes that they write,
// and the shapes that they refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// One registered form of the op with a spec that it accepts. The type and dims serve the input and
// the output alike, and just one axis is longer than 1, so the codes of the whole tensor read as
// one line.
struct LineForm {
  const char* signature;
  const char* type;
  Dims dims;
};

// The forms with "1xd" in their names take other depths too, as the 40-channel test below shows.
// They run here at 128 so that one set of expected sums fits every entry.
const LineForm kLineForms[] = {
    {"cumsum_1x1x1x128_crouton@CH*2.fi.fB*2", "CH", {1, 1, 1, 128}},
    {"cumsum_1x1x1x128_crouton^010@CH*2.fi.fB*2", "CH", {1, 1, 1, 128}},
    {"cumsum_1x1x1x128_crouton^010@W1H*2.fi.fB*2", "W1H", {1, 1, 1, 128}},
    {"cumsum_1x1x128x1_crouton@W1H*2.t.fB*2", "W1H", {1, 1, 128, 1}},
    {"cumsum_1x1x1xd_crouton@CH*2.fi.fB*2", "CH", {1, 1, 1, 128}},
    {"cumsum_1x1x1xd_crouton^010@CH*2.fi.fB*2", "CH", {1, 1, 1, 128}},
};

// Axis and flags that the line forms do not read: any values give the inclusive sum along the line.
std::vector<HostTensor> with_ignored_operands(HostTensor in) {
  // The input goes first because the signatures list it first. The width form names "t" where the
  // others name "fi", and it is given the same operand.
  return {std::move(in), HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0}),
          HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {1}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {1})};
}

// Builds the codes of a line, or its expected sums, from a rule that gets the zero-based place k.
std::vector<double> line_of(size_t count, const auto& code_at) {
  std::vector<double> codes(count);
  for (size_t k = 0; k < count; ++k) codes[k] = code_at(k);
  return codes;
}

TEST(LineSums, SumsOneToOneHundredAndTwentyEight) {
  for (const LineForm& form : kLineForms) {
    SCOPED_TRACE(form.signature);
    const TensorSpec spec{form.type, form.dims};
    // The codes are 1 to 128, so the sum at k is (k + 1)(k + 2) / 2. The last is 128 * 129 / 2 =
    // 8256, which fits in 16 bits, so that nothing saturates here. One spec for both sides keeps
    // the steps equal and the sums unscaled.
    const auto in = HostTensor::from_codes(spec, line_of(128, [](size_t k) { return k + 1.0; }));
    const OpRun run = run_op(form.signature, {spec}, with_ignored_operands(in));
    ASSERT_EQ(run.status, 0);
    const std::vector<double> sums = run.output().codes();
    EXPECT_THAT(sums, ElementsAreArray(line_of(128, [](size_t k) { return (k + 1.0) * (k + 2.0) / 2; })));
    // Places 31 and 32 lie on either side of the first step from one run of 32 to the next: 32 *
    // 33 / 2 = 528, and 528 + 33 = 561. A total that was not carried across would give 33 at place
    // 32.
    EXPECT_EQ(sums[31], 528);
    EXPECT_EQ(sums[32], 561);
  }
}

TEST(LineSums, ScaleByTheRatioOfTheSteps) {
  struct Case {
    const char* name;
    // Each holds a zero offset and then a step. The sums scale by the input's step over the
    // output's, so 1 over 0.5 is a ratio of 2.
    Quantization in_quant, out_quant;
    double code;
    double (*sum_at)(size_t k);
  };
  // Every input element has the case's one code, so the sum at k is k + 1 times its distance from
  // the input's zero offset, scaled, moved by the output's offset and held within 0 to 65535.
  // Below the offset, each 99 counts as -1, and the output is 5 - (k + 1): 4, 3, 2, 1, then 0 from
  // k = 4 on. In the last case even the first value, 65535 * 2^20, is beyond 32 bits.
  const Case kCases[] = {
      // Every form, "^010" or not, shifts the sum left before the product: at a ratio of 2 it doubles.
      {"ratio 2", {0, 1}, {0, 0.5f}, 8, [](size_t k) { return 16.0 * (k + 1); }},
      {"ratio 1/4", {0, 1}, {0, 4}, 8, [](size_t k) { return 2.0 * (k + 1); }},
      // Each code is one below the input's zero offset: the sums fall to 0 past the output's.
      {"below the zero offset", {100, 1}, {5, 1}, 99, [](size_t k) { return std::max(0.0, 4.0 - k); }},
      {"beyond 16 bits", {0, 1}, {0, 1}, 65535, [](size_t) { return 65535.0; }},
      // A sum shifted beyond 32 bits saturates there, and gives the largest code, not what its bits leave.
      {"shifted beyond 32 bits", {0, 0x1p20f}, {0, 1}, 65535, [](size_t) { return 65535.0; }},
  };
  for (const LineForm& form : kLineForms) {
    for (const Case& scale : kCases) {
      SCOPED_TRACE(std::string(form.signature) + ", " + scale.name);
      const auto in =
          HostTensor::from_codes({form.type, form.dims, scale.in_quant}, std::vector<double>(128, scale.code));
      const OpRun run = run_op(form.signature, {{form.type, form.dims, scale.out_quant}}, with_ignored_operands(in));
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ElementsAreArray(line_of(128, [&](size_t k) { return scale.sum_at(k); })));
    }
  }
}

// The halfwords of one 2048-byte block of the output's storage.
std::vector<uint16_t> block_halfwords(const HostTensor& tensor, size_t block) {
  // A block of 2048 bytes is 1024 halfwords. The block has to lie within the storage, since the
  // iterators are not checked.
  const std::vector<uint16_t> all = tensor.storage_as<uint16_t>();
  return {all.begin() + block * 1024, all.begin() + (block + 1) * 1024};
}

// Multiplying by 0x101 repeats the fill byte in both halves, as 0x12 would become 0x1212. Storage
// that an op leaves alone is expected to read so.
constexpr uint16_t kPoisonHalfword = kPoison * 0x101;

TEST(LineSums, WritesTheFirstVectorOfEachChannelBlock) {
  for (const char* signature : {"cumsum_1x1x1x128_crouton@CH*2.fi.fB*2", "cumsum_1x1x1xd_crouton@CH*2.fi.fB*2"}) {
    SCOPED_TRACE(signature);
    const TensorSpec spec{"CH", {1, 1, 1, 128}};
    const OpRun run =
        run_op(signature, {spec},
               with_ignored_operands(HostTensor::from_codes(spec, line_of(128, [](size_t) { return 1.0; }))));
    ASSERT_EQ(run.status, 0);
    // The 128 channels fill four blocks of 32, with columns 0 and 1 of a channel side by side.
    // Channel 5 of block 2 is at halfword 10 and holds 64 + 5 + 1 = 70. Column 1 is padding, yet
    // it is written as 0, while the 960 halfwords after the first vector of 64 keep the poison.
    for (size_t block = 0; block < 4; ++block) {
      const std::vector<uint16_t> halfwords = block_halfwords(run.output(), block);
      for (size_t d = 0; d < 32; ++d) {
        EXPECT_EQ(halfwords[2 * d], 32 * block + d + 1);
        EXPECT_EQ(halfwords[2 * d + 1], 0) << "column 1 of channel " << d;
      }
      EXPECT_THAT(std::vector<uint16_t>(halfwords.begin() + 64, halfwords.end()), Each(kPoisonHalfword));
    }
  }
}

TEST(LineSums, AnyDepthWritesOnlyItsChannelsOfTheLastBlock) {
  const TensorSpec spec{"CH", {1, 1, 1, 40}};
  const OpRun run =
      run_op("cumsum_1x1x1xd_crouton@CH*2.fi.fB*2", {spec},
             with_ignored_operands(HostTensor::from_codes(spec, line_of(40, [](size_t) { return 2.0; }))));
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAreArray(line_of(40, [](size_t k) { return 2.0 * (k + 1); })));
  // The 40 channels leave 40 - 32 = 8 for the second block. Its sums go on from the first block's
  // 64: 66 for d = 0, up to 80 for d = 7.
  const std::vector<uint16_t> second = block_halfwords(run.output(), 1);
  // Eight channels of one word each: 32 bytes.
  for (size_t d = 0; d < 8; ++d) {
    EXPECT_EQ(second[2 * d], 2 * (33 + d));
    EXPECT_EQ(second[2 * d + 1], 0);
  }
  EXPECT_THAT(std::vector<uint16_t>(second.begin() + 16, second.end()), Each(kPoisonHalfword));
}

TEST(LineSums, TheWidthFormRewritesItsBlocksWhole) {
  const TensorSpec spec{"W1H", {1, 1, 128, 1}};
  const OpRun run =
      run_op("cumsum_1x1x128x1_crouton@W1H*2.t.fB*2", {spec},
             with_ignored_operands(HostTensor::from_codes(spec, line_of(128, [](size_t) { return 1.0; }))));
  ASSERT_EQ(run.status, 0);
  for (size_t block = 0; block < 4; ++block) {
    const std::vector<uint16_t> halfwords = block_halfwords(run.output(), block);
    for (size_t v = 0; v < 16; ++v) {
      for (size_t i = 0; i < 64; ++i) {
        // Each vector of 64 halfwords starts with two neighbouring columns of the line, and the
        // rest of it is zeroed. In block 1, vector 3, halfword 1 is column 32 + 6 + 1 = 39 and
        // holds 40. The 16 vectors cover all 1024 halfwords, so no poison may remain.
        const size_t column = 32 * block + 2 * v + i;
        EXPECT_EQ(halfwords[64 * v + i], i < 2 ? column + 1 : 0) << "block " << block << ", halfword " << 64 * v + i;
      }
    }
  }
}

TEST(LineSums, RefuseOtherShapes) {
  struct Case {
    const char* signature;
    TensorSpec spec;
  };
  // Each entry breaks one condition: a depth other than 128, a second row, padding on the width, a
  // second channel, a second column, and padding on the depth. The depth of 40 in the last two is
  // no reason in itself, as an unpadded line of 40 runs above.
  const Case kCases[] = {
      {"cumsum_1x1x1x128_crouton@CH*2.fi.fB*2", {"CH", {1, 1, 1, 96}}},
      {"cumsum_1x1x1x128_crouton^010@CH*2.fi.fB*2", {"CH", {1, 2, 1, 128}}},
      {"cumsum_1x1x1x128_crouton^010@W1H*2.fi.fB*2", {"W1H", {1, 1, 1, 128}, {}, {0, 0, 1, 0}}},
      {"cumsum_1x1x128x1_crouton@W1H*2.t.fB*2", {"W1H", {1, 1, 128, 2}}},
      {"cumsum_1x1x1xd_crouton@CH*2.fi.fB*2", {"CH", {1, 1, 2, 40}}},
      {"cumsum_1x1x1xd_crouton^010@CH*2.fi.fB*2", {"CH", {1, 1, 1, 40}, {}, {0, 0, 0, 8}}},
  };
  for (const Case& shape : kCases) {
    SCOPED_TRACE(shape.signature);
    const OpRun run = run_op(shape.signature, {shape.spec}, with_ignored_operands(HostTensor::random(shape.spec, 2)));
    EXPECT_EQ(run.status, kShapeMismatch);
    // The whole output must still be poison, so the shape has to be refused before the first
    // write.
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks float16 reciprocals at two levels. The vector ops must reproduce the scalar function
 * kivra::float16_reciprocal word for word, and that function is in turn measured against a
 * division in double precision, so an error common to both still shows. Worked values pin the
 * edges of the range, where results saturate or flush to zero. The scalar op is tested apart
 * because it treats those edges differently and logs warnings.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float real_of(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t half_of(double value) { return kivra::Float16(static_cast<float>(value)).bits(); }

TEST(Float16Reciprocal, EveryWordFollowsTheFixedPointCubic) {
  // Each shape has at least 65536 elements, so every word is covered; 13 * 21 * 241 = 65793, for
  // example, wraps and repeats the first 257.
  const std::pair<std::string, TensorSpec> kRuns[] = {
      {"Recip.fp16@fe*2", {"fe", {1, 8, 32, 256}}},
      {"Recip.fp16.tcm^010@Fe*2", {"Fe", {1, 13, 21, 241}}},
      {"Recip.fp16@ce*2", {"ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}}},
      {"Recip.fp16.tcm@Ce*2", {"Ce", {1, 1, 256, 257}}},
      {"Recip.fp16^010@ce*2", {"ce", {2, 13, 20, 130}, {}, {0, 3, 1, 5}}},
  };
  for (const auto& [signature, spec] : kRuns) {
    const OpRun run = run_op(signature, {spec.as(spec.type)}, {every_float16(spec)});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<uint16_t> words = words_of(run.output());
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const uint16_t expected = kivra::float16_reciprocal(static_cast<uint16_t>(i));
      // Only the first three mismatches of a run are reported, which keeps a broken kernel from
      // flooding the log.
      if (words[i] != expected && wrong++ < 3) ADD_FAILURE() << signature << " of " << i << " gives " << words[i];
    }
  }
}

// Against the correctly rounded reciprocal: the same or one unit below it wherever that is a normal number.
TEST(Float16Reciprocal, IsCorrectlyRoundedOrOneUnitBelow) {
  size_t below = 0;
  for (uint16_t word = 0; word < 0x7C00; ++word) {
    const uint16_t rounded = half_of(1.0 / real_of(word));
    const uint16_t result = kivra::float16_reciprocal(word);
    // Skips subnormal and infinite references, which leaves words 0x0101 (reciprocal about 65281)
    // to 0x7800 (16384, reciprocal 2^-14).
    if (rounded < 0x0400 || rounded >= 0x7C00) continue;
    // Neighbouring positive float16 values have consecutive words, so adding 1 to the word moves
    // up one unit.
    EXPECT_TRUE(result == rounded || result + 1 == rounded) << word;
    below += result + 1 == rounded;
    EXPECT_EQ(kivra::float16_reciprocal(word | 0x8000), result | 0x8000);
  }
  // The exact count pins the rounding pattern: a change that stays within one unit but rounds
  // differently still fails here.
  EXPECT_EQ(below, 11997u);
}

TEST(Float16Reciprocal, WorkedValues) {
  const TensorSpec spec{"fe", {1, 1, 1, 11}};
  // 16384 gives the smallest normal, 0x0400, while 16400 would give a subnormal and becomes 0.
  // Zero and 0x0100, whose reciprocal is 65536, saturate at 0x7BFF rather than infinity, and the
  // signaling NaN 0x7C01 keeps its low bit as 0x7E01.
  const std::vector<uint16_t> in = {half_of(1), half_of(2),  half_of(16384), half_of(16400), 0x0101, 0,
                                    0x8000,     half_of(-4), 0x7C01,         0x0100,         0x8100};
  const OpRun run = run_op("Recip.fp16@fe*2", {spec}, {float16_words(spec, [&](size_t i) { return in[i]; })});
  EXPECT_THAT(words_of(run.output()), ElementsAreArray<uint16_t>({0x3C00, 0x3800, 0x0400, 0, half_of(65280), 0x7BFF,
                                                                  0xFBFF, half_of(-0.25), 0x7E01, 0x7BFF, 0xFBFF}));
}

TEST(Float16Reciprocal, ScalarFormDividesTheFirstElementOnly) {
  const TensorSpec spec{"ce", {1, 2, 3, 4}, {}, {0, 3, 1, 5}};
  const HostTensor in = float16_words(spec, [](size_t i) { return i == 0 ? half_of(4) : half_of(3); });
  const OpRun run = run_op("Scalar_recip.fp16@ce*2", {spec}, {in});
  EXPECT_EQ(run.status, 0);
  const std::vector<uint16_t> words = words_of(run.output());
  EXPECT_EQ(words[0], half_of(0.25));
  EXPECT_NE(words[1], half_of(1.0 / 3));  // left as the output was

  const TensorSpec flat{"fe", {1, 1, 1, 1}};
  // Unlike the vector form, a zero divisor gives infinity here. The infinity warning concerns the
  // result, not the divisor: 0x0001 is 2^-24 and its reciprocal overflows, whereas dividing by
  // 0xFC00 gives negative zero without a warning.
  for (const auto& [divisor, result, warnings] :
       {std::tuple<uint16_t, uint16_t, std::vector<std::string>>{0x0000, 0x7C00, {"is a zero", "is an inf"}},
        {0x7E00, 0x7E00, {"is a nan"}},
        {0x0001, 0x7C00, {"is an inf"}},
        {0xFC00, 0x8000, {}}}) {
    const LogCapture log;
    const OpRun one = run_op("Scalar_recip.fp16@fe*2", {flat}, {float16_words(flat, [&](size_t) { return divisor; })});
    EXPECT_EQ(words_of(one.output())[0], result) << divisor;
    for (const std::string warning : {"is a zero", "is a nan", "is an inf"}) {
      // Compares presence both ways, so an unexpected warning fails just as a missing one does.
      EXPECT_EQ(log.contains(warning), std::ranges::find(warnings, warning) != warnings.end()) << divisor << warning;
    }
  }
}

}  // namespace
}  // namespace vrek::testing

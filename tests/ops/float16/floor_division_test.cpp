/*
 * Checks floor division of float16 tensors against a model that takes the float quotient routine
 * of the kernels, floors it and rounds to float16. The routine itself is compared with IEEE
 * division, and whole multiples are checked without the model, since there a quotient one unit too
 * low would floor to the wrong integer. Worked values add signs, zeros and a zero divisor.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

float number_of(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t word_for(float value) { return kivra::Float16(value).bits(); }

// The multiplier is odd, so 65536 consecutive indices give each word once, in scattered order: 0
// gives 7, 1 gives 40510, and 2 gives 81013 - 65536 = 15477.
uint16_t divisor_of(size_t i) { return static_cast<uint16_t>(i * 40503 + 7); }

uint16_t floor_division_model(uint16_t a, uint16_t b) {
  // The floor must come before the rounding to float16: 2.9999 floors to 2, but rounded first it
  // would become 3, as the float16 step there is about 0.002.
  return word_for(std::floor(kivra::float32_quotient(number_of(a), number_of(b))));
}

TEST(Float16FloorDivision, EveryDividendFollowsTheQuotientRoutine) {
  // Only the first entry names its type; that fixes the type of the list, and the braces after it
  // convert to it.
  for (const auto& [signature, spec] :
       {std::pair<std::string, TensorSpec>{"ElementwiseFloorDiv.fp16@fe*3", {"fe", {1, 8, 32, 256}}},
        {"ElementwiseFloorDiv.fp16.tcm@Ce*3", {"Ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}}},
        {"ElementwiseFloorDiv.fp16@ce*3", {"ce", {2, 13, 20, 130}}}}) {
    const OpRun run = run_op(signature, {spec}, {every_float16(spec), float16_words(spec, divisor_of)});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<uint16_t> words = words_of(run.output());
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      // Past 65536 elements both operands wrap together, so element 65536 repeats the pair of
      // element 0.
      const uint16_t expected = floor_division_model(static_cast<uint16_t>(i), divisor_of(i));
      if (words[i] != expected && wrong++ < 3) {
        ADD_FAILURE() << signature << " of " << i << " / " << divisor_of(i) << " gives " << words[i] << ", not "
                      << expected;
      }
    }
  }
}

// The routine against IEEE division: within two units of the float quotient (the Newton steps round as they go),
// exact where that is exact.
TEST(Float16FloorDivision, QuotientsAreNearAndExactQuotientsExact) {
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const float a = number_of(static_cast<uint16_t>(i)), b = number_of(divisor_of(i));
    const float ieee = a / b, q = kivra::float32_quotient(a, b);
    if (!std::isfinite(ieee) || std::abs(ieee) < 0x1p-126f) {
      // A NaN must stay a NaN and an infinity keep its sign. Nonzero quotients of float16 values
      // are at least about 2^-40, so the last clause meets zeros only.
      EXPECT_TRUE(std::isnan(ieee) ? std::isnan(q) : q == ieee || std::abs(ieee) < 0x1p-126f) << a << " / " << b;
      continue;
    }
    // Going towards 2 * ieee steps away from zero for either sign, so the difference is one float
    // unit: for 1 it is 2^-23, and the bound is 2^-22.
    EXPECT_LE(std::abs(q - ieee), 2 * std::abs(std::nextafter(ieee, 2 * ieee) - ieee)) << a << " / " << b;
    // The product of a 24-bit and an 11-bit significand is exact in double, so equality means that
    // the float quotient has no rounding error.
    if (static_cast<double>(ieee) * b == a) {
      EXPECT_EQ(q, ieee) << a << " / " << b;
    }
  }
  // 1 / 0.1f is not exact, yet must agree: the true 9.99999985 is nearest to the float 10.
  for (const auto& [a, b] : {std::pair{6.0f, 3.0f}, {1.0f, 0.1f}, {9.0f, 3.0f}, {100.0f, 25.0f}, {-8.0f, 0.5f}})
    EXPECT_EQ(kivra::float32_quotient(a, b), a / b) << a << " / " << b;
}

// k b / b for every positive normal b whose multiple float16 holds exactly is k itself: 10000 / 10000 gave 0, 2x / x
// 1 and -3x / x -4, where the quotient ended a unit or two below the whole number.
TEST(Float16FloorDivision, WholeMultiplesGiveTheirMultiple) {
  std::vector<uint16_t> dividends, divisors;
  std::vector<float> multiples;
  for (uint16_t b = 0x0400; b < 0x7C00; ++b) {
    for (const float k : {1.0f, 2.0f, -3.0f, 5.0f}) {
      const float a = k * number_of(b);
      // Drops multiples that float16 can't hold, whose quotient would not be k: 3 x 1025/1024 =
      // 3075/1024 needs 12 significant bits, and 2 x 65504 becomes infinity.
      if (number_of(word_for(a)) != a || !std::isfinite(a)) continue;
      dividends.push_back(word_for(a));
      divisors.push_back(b);
      multiples.push_back(k);
    }
  }
  // Rows of 256 channels, the last one filled up with 1 / 1.
  const auto rows = static_cast<uint32_t>((dividends.size() + 255) / 256);
  // The three lists must stay of one length, as element i of the tensors reads entry i of each.
  dividends.resize(rows * 256, word_for(1));
  divisors.resize(rows * 256, word_for(1));
  multiples.resize(rows * 256, 1.0f);
  for (const auto& [signature, type] : {std::pair<std::string, std::string>{"ElementwiseFloorDiv.fp16@fe*3", "fe"},
                                        {"ElementwiseFloorDiv.fp16.tcm@Ce*3", "Ce"},
                                        {"ElementwiseFloorDiv.fp16@ce*3", "ce"}}) {
    const TensorSpec spec{type, {1, rows, 1, 256}};
    const OpRun run = run_op(signature, {spec},
                             {float16_words(spec, [&](size_t i) { return dividends[i]; }),
                              float16_words(spec, [&](size_t i) { return divisors[i]; })});
    ASSERT_EQ(run.status, 0) << signature;
    expect_each_word(signature, words_of(run.output()), [&](size_t i) { return word_for(multiples[i]); });
  }
}

TEST(Float16FloorDivision, WorkedValues) {
  const TensorSpec spec{"fe", {1, 1, 1, 8}};
  // 7 / 2 = 3.5 floors to 3 but -7 / 2 to -4, and -0.5 to -1. A dividend of -0 keeps its sign, and
  // 1 / 0 gives infinity.
  const std::vector<float> a = {7, -7, -0.5f, 0.5f, -0.0f, 0, 6, 1}, b = {2, 2, 1, 1, 1, 5, 3, 0};
  const auto tensor = [&](const std::vector<float>& values) {
    return float16_words(spec, [&](size_t i) { return word_for(values[i]); });
  };
  const OpRun run = run_op("ElementwiseFloorDiv.fp16@fe*3", {spec}, {tensor(a), tensor(b)});
  EXPECT_THAT(words_of(run.output()),
              ElementsAreArray<uint16_t>({word_for(3), word_for(-4), word_for(-1), 0, 0x8000, 0, word_for(2), 0x7C00}));
  // Four channels against eight neither match nor broadcast.
  EXPECT_EQ(run_op("ElementwiseFloorDiv.fp16@fe*3", {spec}, {tensor(a), every_float16({"fe", {1, 1, 1, 4}})}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

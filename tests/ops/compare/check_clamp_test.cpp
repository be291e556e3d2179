// Check and Clamp on hand-made tensors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Both signatures take the found tensor first and the expected one second, and have no output: the
// result is the status and the log. Status 0 means equal, 3 a difference in values, and -1 tensors
// that cannot be compared because of their types, sizes or rank.
TEST(Check, ComparesTypesSizesAndValues) {
  const double nan = std::nan("");
  // A step of 0.5 lets the rank 5 case hold 4.5 exactly, as code 9.
  const TensorSpec four{"ff", {1, 1, 2, 2}}, five{"f5H", {1, 1, 1, 2, 2}, {0, 0.5f}};
  struct Case {
    const char* name;
    HostTensor found, expected;
    int32_t status;
    // A part of the log text that must appear; the rest of the log is free.
    const char* logged;
  };
  // Equality is by value: codes 10 and 11 from zero 0 and codes 12 and 13 from zero 2 are both 5
  // and 5.5. The two zeros are equal, but NaN differs even from NaN. Where two elements differ,
  // the message names the first one and prints the bytes of its floats in memory order, so 1.0,
  // which is 0x3f800000, shows as 0000803f. The order of the cases matters, as one is picked by
  // its position below.
  const Case kCases[] = {
      {"equal", HostTensor::from_values(four, {1, 2, -0.0, 4}), HostTensor::from_values(four, {1, 2, 0.0, 4}), 0,
       "check:137:check node OK"},
      {"by real values", HostTensor::from_codes({"fB", {1, 1, 1, 2}, {0, 0.5f}}, {10, 11}),
       HostTensor::from_codes({"fB", {1, 1, 1, 2}, {2, 0.5f}}, {12, 13}), 0, "check node OK"},
      {"NaN", HostTensor::from_values(four, {1, nan, 3, 4}), HostTensor::from_values(four, {1, nan, 3, 4}), 3,
       "check:98:data mismatch at (0,0,0,1), expected nan"},
      {"first difference", HostTensor::from_values(four, {1, 2, 5, 7}), HostTensor::from_values(four, {1, 2, 1, 8}), 3,
       "data mismatch at (0,0,1,0), expected 1.000000 (0x0000803f), found 5.000000 (0x0000a040)"},
      {"rank 5", HostTensor::from_values(five, {1, 2, 3, 4}), HostTensor::from_values(five, {1, 2, 3, 4.5}), 3,
       "check:88:data mismatch at (0,0,0,1,1), expected 4.500000, found 4.000000"},
      {"types", HostTensor::from_values({"fB", {1, 1, 2, 2}}, {1, 2, 3, 4}),
       HostTensor::from_values(four, {1, 2, 3, 4}), -1, "check:63::ERROR:check fail get_dtype()"},
      {"sizes", HostTensor::from_values({"ff", {1, 1, 1, 4}}, {1, 2, 3, 4}),
       HostTensor::from_values(four, {1, 2, 3, 4}), -1, "check:67::ERROR:check fail dim(i) 1 != 2"},
      {"rank 6", HostTensor::from_values({"f6i", {1, 1, 1, 1, 1, 2}}, {1, 2}),
       HostTensor::from_values({"f6i", {1, 1, 1, 1, 1, 2}}, {1, 2}), -1,
       "check:129::ERROR:Unable to check rank 6 Tensors"},
      {"empty", HostTensor::from_values({"ff", {1, 0, 2, 2}}, {}), HostTensor::from_values({"ff", {1, 0, 2, 2}}, {}), 0,
       "check node OK"},
  };
  for (const char* signature : {"Check@t*2", "Check_512b@t*2"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(signature) + " " + c.name);
      // A new capture for each case keeps an earlier case's lines from satisfying this one. It is
      // opened at debug level because the rank 4 mismatch is logged at that level.
      const LogCapture log(VELKOR_LOG_DEBUG);
      EXPECT_EQ(run_op(signature, {}, {c.found, c.expected}).status, c.status);
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
  }
  // Below the debug level a difference at rank 4 is not logged, and still fails.
  const LogCapture quiet;
  // Case 3 is the one named "first difference".
  EXPECT_EQ(run_op("Check@t*2", {}, {kCases[3].found, kCases[3].expected}).status, 3);
  EXPECT_FALSE(quiet.contains("data mismatch"));
}

// The operands are the input, the lower limit and the upper limit. The generic form and the float
// form have to agree on each rule in the loop.
TEST(Clamp, LimitsRealValues) {
  const double nan = std::nan("");
  for (const char* signature : {"Clamp@t*4", "Clamp@ff*4"}) {
    SCOPED_TRACE(signature);
    const TensorSpec spec{"ff", {1, 1, 1, 6}};
    const auto in = HostTensor::from_values(spec, {-3, 0.5, 7, nan, -0.0, 1});
    // Just the first element of a limit counts: lo is -1, and the 5 after it would lie above hi.
    // With limits -1 and 1, -3 becomes -1 and 7 becomes 1, and NaN becomes the upper limit.
    const OpRun run = run_op(signature, {spec},
                             {in, HostTensor::from_values({"ff", {1, 1, 1, 2}}, {-1, 5}),
                              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().values(), ElementsAre(-1, 0.5, 1, 1, -0.0, 1));

    // Of two zeros the negative one: hi = +0.0 against -0.0 and hi = -0.0 against +0.0.
    const auto zeros = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {-0.0, 0.0});
    const auto lo = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {-1});
    // The upper limit is applied as a minimum that orders -0.0 below +0.0. An input of -0.0 stays
    // negative with either limit, while +0.0 takes the sign of hi.
    for (const double hi : {0.0, -0.0}) {
      const OpRun signed_zero =
          run_op(signature, {zeros.spec()}, {zeros, lo, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {hi})});
      const std::vector<double> values = signed_zero.output().values();
      // The sign bits are read directly because == treats the two zeros as equal.
      EXPECT_TRUE(std::signbit(values[0]) && values[1] == 0 && std::signbit(values[1]) == std::signbit(hi));
    }
    // A zero is not below lo = +0.0 and keeps its sign.
    const OpRun at_low = run_op(signature, {zeros.spec()},
                                {zeros, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.0}),
                                 HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1})});
    ASSERT_EQ(at_low.status, 0);
    // With hi at 1 the upper limit changes nothing here, so the signs show what the lower limit
    // does to a zero: -0.0 is not replaced by +0.0.
    EXPECT_TRUE(std::signbit(at_low.output().values()[0]) && !std::signbit(at_low.output().values()[1]));

    // lo has to be strictly below hi. Equal limits are refused like reversed ones, and so is a
    // NaN, for which no comparison holds.
    for (const auto& [low, high] : {std::pair{2.0, 2.0}, std::pair{3.0, 2.0}, std::pair{nan, 2.0}}) {
      const LogCapture log;
      const OpRun refused = run_op(signature, {spec},
                                   {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {low}),
                                    HostTensor::from_values({"ff", {1, 1, 1, 1}}, {high})});
      EXPECT_EQ(refused.status, -1);
      EXPECT_TRUE(std::ranges::all_of(refused.output().storage(), [](uint8_t b) { return b == kPoison; }));
      EXPECT_TRUE(log.contains("clamp:32::ERROR:clamp: lo ")) << log.text();
    }
    // Other sizes, also those that the input would broadcast to.
    for (const Dims& other : {Dims{1, 1, 2, 3}, Dims{1, 2, 1, 6}}) {
      // The limits 0 and 1 are valid, which leaves the output's sizes as the reason for the
      // refusal.
      const OpRun wrong = run_op(
          signature, {{"ff", other}},
          {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1})});
      EXPECT_EQ(wrong.status, kShapeMismatch);
      EXPECT_TRUE(std::ranges::all_of(wrong.output().storage(), [](uint8_t b) { return b == kPoison; }));
    }
  }
  // The generic form stores through the output's quantization.
  const OpRun coded = run_op(
      "Clamp@t*4", {{"fB", {1, 1, 1, 2}, {10, 0.5f}}},
      {HostTensor::from_values({"ff", {1, 1, 1, 2}}, {-9, 9}), HostTensor::scalar(-2.0f), HostTensor::scalar(3.0f)});
  // -9 is limited to -2 and stored as 10 - 2 / 0.5 = 6; 9 is limited to 3 and stored as 10 + 3 /
  // 0.5 = 16.
  EXPECT_THAT(coded.output().codes(), ElementsAre(6, 16));
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks division by a precomputed record in three passes. Hand-worked multipliers, shifts and
 * add-backs come first, then quotients compared with the `/` operator over many divisors, then the
 * divisors for which `of` must return nothing and log an error. Divisors run from 1 to 0x7FFFFFFF,
 * and dividends from 0 to the same limit.
 */
#include "ops/gather/fast_u32_div.h"

#include <gmock/gmock.h>

#include "testing/log_capture.h"

namespace kivra {
namespace {

TEST(FastU32Div, RecordsOfTheEdgeDivisors) {
  struct Case {
    uint32_t divisor;
    uint64_t chosen;  // the whole multiplier, worked out by hand
    uint32_t shift;
  } const cases[] = {
      {1, (uint64_t{1} << 32) + 2, 0},  // 2^32 + 2: the record keeps the low word 2
      {2, (uint64_t{1} << 31) + 1, 0},
      {3, 0x55555556, 0},  // ceil(2^32 / 3): below 2^31, no add-back
      {7, 0x92492493, 2},  // ceil(2^34 / 7)
  };
  for (const Case& test : cases) {
    const std::optional<FastU32Div> record = FastU32Div::of(test.divisor);
    ASSERT_TRUE(record) << test.divisor;
    EXPECT_EQ(record->multiplier, static_cast<uint32_t>(test.chosen)) << test.divisor;
    EXPECT_EQ(record->shift, test.shift) << test.divisor;
    // The threshold is tested on the whole 64-bit value, since the stored word alone would
    // mislead: divisor 1 stores just 2 yet expects all ones.
    EXPECT_EQ(record->add_back, test.chosen > 0x7FFFFFFF ? UINT32_MAX : 0u) << test.divisor;
  }
  EXPECT_EQ(FastU32Div::of(3)->divide(20), 6);
  EXPECT_EQ(FastU32Div::of(3)->divide(21), 7);
  EXPECT_EQ(FastU32Div::of(0x7FFFFFFF)->divide(0x7FFFFFFF), 1);
  EXPECT_EQ(FastU32Div::of(0x7FFFFFFF)->divide(0x7FFFFFFE), 0);
}

TEST(FastU32Div, EveryQuotientIsExact) {
  const auto check = [](uint32_t divisor, std::initializer_list<uint64_t> dividends) {
    const std::optional<FastU32Div> record = FastU32Div::of(divisor);
    // A failed assertion leaves only this lambda, so the loops below go on to the next divisor.
    ASSERT_TRUE(record) << divisor;
    for (const uint64_t x : dividends) {
      // Doubling a divisor above 0x3FFFFFFF passes the dividend limit, so such entries are
      // skipped.
      if (x > 0x7FFFFFFF) continue;
      ASSERT_EQ(record->divide(static_cast<uint32_t>(x)), static_cast<int32_t>(x / divisor)) << x << " / " << divisor;
    }
  };
  for (uint32_t d = 1; d <= 2000; ++d) check(d, {0, 1, d - 1, d, d + 1, 0x7FFFFFFE, 0x7FFFFFFF});
  // Large divisors, spread by a multiplicative step, with dividends near their multiples.
  for (uint64_t d = 2001; d <= 0x7FFFFFFF; d = d * 1021 / 1000 + 1) {
    // q * d is the largest multiple in range, and the quotient steps there: for 2001, 2147483204
    // gives 1073204 and 2147483205 gives 1073205.
    const uint64_t q = 0x7FFFFFFF / d;
    check(static_cast<uint32_t>(d), {d - 1, d, 2 * d - 1, 2 * d, q * d - 1, q * d, 0x7FFFFFFF, 12345678});
  }
}

TEST(FastU32Div, ADivisorOutsideTheRangeLogsItsLine) {
  for (const uint32_t divisor : {0u, 0x80000000u, UINT32_MAX}) {
    // A fresh capture for each divisor, made before the call.
    const vrek::testing::LogCapture log;
    EXPECT_FALSE(FastU32Div::of(divisor));
    EXPECT_TRUE(log.contains(
        "fast_u32_div.h:40::ERROR:Divisor must be 0 < D <= 0x7FFFFFFF! Value: " + std::to_string(divisor) + "\n"))
        << log.text();
  }
}

}  // namespace
}  // namespace kivra

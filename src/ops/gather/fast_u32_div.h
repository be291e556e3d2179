// Division of many dividends by one divisor known only at run time: one multiplication, one masked addition and one
// shift per dividend, so that element indices split into coordinates a vector at a time.
//
//   const std::optional<FastU32Div> by_width = FastU32Div::of(width);   // nothing, and an error line, for 0
//   const uint32_t row = by_width->divide(index), column = index - row * width;
//
// Divisors and dividends lie in 1 .. 0x7FFFFFFF and 0 .. 0x7FFFFFFF; within them every quotient is exact.
#pragma once

#include <cstdint>
#include <optional>

namespace kivra {

struct FastU32Div {
  uint32_t multiplier = 0;  // the low word of the chosen multiplier
  uint32_t shift = 0;       // applied after the multiplication
  uint32_t add_back = 0;    // all ones where the chosen multiplier is 2^31 or more, else 0

  // The record of `divisor`, or nothing, with an error line, for a divisor that is 0 or above 0x7FFFFFFF.
  static std::optional<FastU32Div> of(uint32_t divisor);

  // floor(dividend / divisor) for a dividend of 0 .. 0x7FFFFFFF.
  int32_t divide(uint32_t dividend) const {
    const int64_t product = int64_t{static_cast<int32_t>(dividend)} * static_cast<int32_t>(multiplier);
    const auto high = static_cast<int32_t>(product >> 32);
    int32_t sum;
    if (__builtin_add_overflow(high, static_cast<int32_t>(dividend & add_back), &sum)) sum = INT32_MAX;
    return sum >> shift;
  }
};

}  // namespace kivra

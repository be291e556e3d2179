#include "kernels/elementwise/quotient.h"

#include <bit>
#include <cstdlib>

#include "kernels/fixed_point.h"
#include "kernels/segment_polynomial.h"

namespace kivra {
namespace {

// How far a value can be shifted left within a signed 16-bit lane: 15 for 0, and -1 from 32768 on.
int headroom(int32_t value) { return std::countl_zero(static_cast<uint16_t>(value < 0 ? ~value : value)) - 1; }

// A division with both operands normalized: dividend * reciprocal / 2^28 * 2^exponent.
struct Division {
  int32_t dividend;
  int16_t reciprocal;
  int exponent;
  bool is_negative;
  bool by_zero;

  Division(int32_t numerator, int32_t denominator, bool negative)
      : dividend(shift_left(numerator, headroom(numerator))),
        reciprocal(q14_reciprocal_of_one_plus(4 * shift_left(denominator, headroom(denominator)))),
        exponent(headroom(denominator) - headroom(numerator)),
        is_negative(negative),
        by_zero(denominator == 0) {}
};

// With 8-bit codes, the dividend carries the sign.
Division divide_codes(QuotientZeros zeros, uint8_t a, uint8_t b) {
  const int32_t denominator = b - static_cast<uint8_t>(zeros.b);
  const int32_t numerator = (a - static_cast<uint8_t>(zeros.a)) * (denominator < 0 ? -1 : 1);
  return {numerator, std::abs(denominator), numerator < 0};
}

Division divide_codes(QuotientZeros zeros, uint16_t a, uint16_t b) {
  return {std::abs(a - zeros.a), std::abs(b - zeros.b), (a < zeros.a) != (b < zeros.b)};
}

// The code for value * 2^shift half steps. A value of 0 stays 0 at every shift.
uint8_t byte_code(const Division& division, int16_t value, int shift, int32_t out_zero) {
  int16_t half_steps = shift < -15 ? 0 : shift_left(value, shift);
  if (division.by_zero || (value != 0 && shift > headroom(value))) {
    half_steps = division.is_negative ? INT16_MIN : INT16_MAX;
  }
  return saturate_cast<uint8_t>(rounding_shift_right(saturating_add(half_steps, wrapping_mul(out_zero, 2)), 1));
}

// The code that lies magnitude * 2^shift / 2^15 + extra_steps away from the zero, on the side of the quotient's sign.
uint16_t word_code(const Division& division, uint32_t magnitude, int shift, int32_t out_zero, int64_t extra_steps = 0) {
  if (division.by_zero || (magnitude != 0 && shift > std::countl_zero(magnitude))) {
    return division.is_negative ? 0 : UINT16_MAX;
  }
  const int64_t steps = saturate_cast<uint16_t>(rounding_shift_right(shift_left(magnitude, shift), 15)) + extra_steps;
  return saturate_cast<uint16_t>(out_zero + (division.is_negative ? -steps : steps));
}

template <typename Code, typename Function>
void for_each_division(QuotientZeros zeros, size_t count, Code* out, const Code* a, const Code* b, Function code_of) {
  for (size_t i = 0; i < count; ++i) out[i] = code_of(divide_codes(zeros, a[i], b[i]));
}

}  // namespace

void Quotient::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  for_each_division(zeros, count, out, a, b, [*this](const Division& division) {
    const auto scaled = rounding_q15_multiply<int16_t>(division.dividend, scale.multiplier);
    const int16_t quotient = rounding_q15_multiply(scaled, division.reciprocal);
    return byte_code(division, quotient, division.exponent + scale.exponent - 12, out_zero);
  });
}

void Quotient::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  for_each_division(zeros, count, out, a, b, [*this](const Division& division) {
    const uint32_t quotient = rounding_q15_multiply(division.dividend, scale.multiplier) * division.reciprocal;
    return word_code(division, quotient, division.exponent + scale.exponent - 13, out_zero);
  });
}

void FlooredQuotient::operator()(size_t count, uint8_t* out, const uint8_t* a, const uint8_t* b) const {
  for_each_division(zeros, count, out, a, b, [*this](const Division& division) {
    const auto unscaled = rounding_q15_multiply<int16_t>(division.dividend, division.reciprocal);
    const int16_t quotient = rounding_q15_multiply(unscaled, scale.multiplier);
    // At 15 bits only the sign is left, which is the floor of all that is smaller too.
    const int fraction_bits = std::min(13 - division.exponent - scale.exponent, 15);
    const int16_t floored = shift_left(shift_right(quotient, std::max(fraction_bits, 0)), std::max(fraction_bits, 0));
    const int16_t rescaled = rounding_q15_multiply(floored, out_scale.multiplier);
    return byte_code(division, rescaled, out_scale.exponent + 1 - fraction_bits, out_zero);
  });
}

// The magnitude is cut to a whole number. For a negative quotient that lost a fraction, one more unit is then taken
// off, which is worth only the whole part of `out_scale`.
void FlooredQuotient::operator()(size_t count, uint16_t* out, const uint16_t* a, const uint16_t* b) const {
  const int64_t unit = saturating_shift_left(
      shift_right<int32_t>(out_scale.multiplier, std::max(15 - out_scale.exponent, 0)), out_scale.exponent - 15);
  for_each_division(zeros, count, out, a, b, [=, *this](const Division& division) {
    const uint32_t quotient = q15_multiply(division.dividend, scale.multiplier) * division.reciprocal;
    const int fraction_bits = 28 - division.exponent - scale.exponent;
    const uint32_t cut = shift_left(shift_right(quotient, std::max(fraction_bits, 0)), std::max(fraction_bits, 0));
    const uint32_t whole = rounding_shift_right(cut, 15);
    const bool steps_down = division.is_negative && rounding_shift_right(quotient, 15) != whole;
    return word_code(division, whole * out_scale.multiplier, out_scale.exponent + 15 - fraction_bits, out_zero,
                     steps_down ? unit : 0);
  });
}

void sorvik_divide_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t bytes, QuotientZeros zeros,
                      int32_t out_zero, Q15Factor scale) {
  Quotient{zeros, out_zero, scale}(bytes, out, a, b);
}

void sorvik_divide_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t bytes, QuotientZeros zeros,
                       int32_t out_zero, Q15Factor scale) {
  Quotient{zeros, out_zero, scale}(bytes / sizeof(*out), out, a, b);
}

void sorvik_floor_divide_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t bytes, QuotientZeros zeros,
                            int32_t out_zero, Q15Factor scale, Q15Factor out_scale) {
  FlooredQuotient{zeros, out_zero, scale, out_scale}(bytes, out, a, b);
}

void sorvik_floor_divide_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, size_t bytes, QuotientZeros zeros,
                             int32_t out_zero, Q15Factor scale, Q15Factor out_scale) {
  FlooredQuotient{zeros, out_zero, scale, out_scale}(bytes / sizeof(*out), out, a, b);
}

}  // namespace kivra

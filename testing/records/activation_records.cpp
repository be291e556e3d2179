/*
 * Turns the quantization of an activation's operands into the integer words of its record. Each
 * function joins the steps into one real factor, scales and rounds it to a multiplier with a
 * shift, and appends the offsets. A word is known only by its position, so the order of the calls
 * is part of the format and zeros fill the places without a value.
 */
#include "testing/records/activation_records.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vrek::testing {
namespace {

// Steps of the input times 12288 as m * 2^-shift, with the largest shift that keeps m below 2^15.
void add_argument(RecordWords& words, double per_step) {
  // For 1.5 the shift falls to 14, where m is 24576; at 15 it would be 49152.
  int shift = 31;
  while (shift > 0 && std::round(per_step * std::ldexp(1.0, shift)) > 32767) --shift;
  words.word(static_cast<uint32_t>(std::lround(per_step * std::ldexp(1.0, shift)))).word(static_cast<uint32_t>(shift));
}

uint32_t q31(double factor) {
  const double scaled = std::round(std::ldexp(factor, 31));
  // Checked after rounding, so a factor just below 1 that rounds to 2^31 is refused too. The
  // negated comparison also catches NaN.
  if (!(scaled < 2147483648.0)) throw std::invalid_argument("a Q31 factor of 1 or more");
  return static_cast<uint32_t>(static_cast<int64_t>(scaled));
}

// A factor below 2^24 as a Q31 multiplier and the left shift that brings it below 1.
std::pair<uint32_t, uint32_t> shifted_q31(double factor) {
  // For example, 3 becomes 0.75 with shift 2. A factor already below 1 keeps shift 0.
  uint32_t shift = 0;
  while (factor >= 1) factor /= 2, ++shift;
  return {q31(factor), shift};
}

}  // namespace

RecordWords prelu_words(Quantization in, Quantization alpha, Quantization out, bool halfwords) {
  const auto [positive, positive_shift] = shifted_q31(in.step / out.step);
  // Halfword records work in eighths of an output code, hence the 8 here and on the output offset
  // below. They have no shift for this factor, so q31 throws once it reaches 1, as when the steps
  // alone come to 0.125.
  const double negative_factor = in.step * alpha.step / out.step * (halfwords ? 8 : 1);
  const auto [negative, negative_shift] =
      halfwords ? std::pair{q31(negative_factor), 0u} : shifted_q31(negative_factor);
  RecordWords words;
  words.word(positive).word(negative).word(positive_shift).word(negative_shift);
  words.word(static_cast<uint32_t>(in.offset))
      .word(static_cast<uint32_t>(out.offset))
      .word(static_cast<uint32_t>(alpha.offset));
  // Multiplied in 64 bits so that the product cannot overflow; the cast keeps its low 32 bits.
  words.word(static_cast<uint32_t>(int64_t{in.offset} * alpha.offset))
      .word(halfwords ? static_cast<uint32_t>(8 * out.offset) : 0);
  return words.word(0).word(0).word(0);
}

// alpha's real value in Q15 after 2^-power, the largest that holds it in 16 bits, times a 15-bit multiplier m and
// 2^(w2 - w7): alpha * 2^(15 - power) * m / 2^(w7 + 15 - w2 - power) = alpha * m * 2^(w2 - w7).
RecordWords prescale_words(Quantization alpha, double target) {
  // The code farthest from the offset decides: with offset 100 that is 255, at a distance of 155.
  const double largest = std::max(alpha.offset, 255 - alpha.offset) * double{alpha.step};
  int power = -100;
  while (std::round(largest * std::ldexp(1.0, 15 - power)) > 32767) ++power;
  // Puts the multiplier between 2^14 and 2^15: a target of 100 gives exponent -8 and multiplier
  // 25600.
  int exponent = static_cast<int>(std::floor(std::log2(target))) - 14;
  double multiplier = std::round(std::ldexp(target, -exponent));
  // Rounding can reach 32768, which is halved to 16384 without loss.
  if (multiplier > 32767) multiplier /= 2, ++exponent;
  RecordWords words;
  for (const int32_t w : {0, 0, std::max(exponent, 0), 0, 0, 0, 0, std::max(-exponent, 0), 0,
                          static_cast<int32_t>(multiplier), 0, power}) {
    words.word(static_cast<uint32_t>(w));
  }
  return words;
}

ScaledPreluWords scaled_prelu_words(Quantization in, Quantization alpha, Quantization out) {
  const double ratio = in.step / out.step;
  const double largest_alpha = std::max(alpha.offset, 255 - alpha.offset) * double{alpha.step};
  // One shift has to suit the positive factor, the largest negative one and the output offset.
  // With equal steps, alpha up to 1 and output offset 128, shift 7 would need 32768, so 6 is
  // taken.
  const auto holds = [&](int shift) {
    const double unit = std::ldexp(ratio, 8 + shift);
    return std::round(unit) <= 32767 && std::round(unit * largest_alpha) <= 32767 && (out.offset << shift) <= 32767;
  };
  int shift = 7;
  while (shift >= 0 && !holds(shift)) --shift;
  if (shift < 0) throw std::invalid_argument("factors beyond 16 bits at every shift");
  const double unit = std::ldexp(ratio, 8 + shift);
  RecordWords prelu;
  for (const int32_t w :
       {0, 0, 0, 0, in.offset, out.offset, 0, 0, static_cast<int32_t>(std::round(unit)), 0, shift, 0}) {
    prelu.word(static_cast<uint32_t>(w));
  }
  // Alpha is scaled to the same unit as the positive side, so both sides share one shift.
  return {prescale_words(alpha, unit), prelu};
}

// The sigmoid of x is (1 + tanh(x / 2)) / 2, so its argument is halved and the last word selects
// it.
RecordWords tanh16_words(Quantization in, bool sigmoid) {
  RecordWords words;
  add_argument(words, 12288.0 * in.step / (sigmoid ? 2 : 1));
  return words.word(static_cast<uint32_t>(in.offset)).word(sigmoid ? 1 : 0);
}

// The swish in 2^-16 steps of the sigmoid times the input's steps comes to eighths of output codes.
RecordWords swish16_words(Quantization in, Quantization out) {
  RecordWords words;
  add_argument(words, 12288.0 * in.step / 2);
  return words.word(static_cast<uint32_t>(in.offset))
      .word(q31(8.0 * in.step / out.step / 65536))
      .word(0)
      .word(static_cast<uint32_t>(8 * out.offset));
}

// Extends the swish record, whose output quantization is the intermediate one here. The product of
// the two offsets is the constant term of multiplying two offset codes.
RecordWords swiglu16_words(Quantization a, Quantization swish, Quantization b, Quantization out) {
  RecordWords words = swish16_words(a, swish);
  return words.word(static_cast<uint32_t>(b.offset))
      .word(q31(8.0 * swish.step * b.step / out.step))
      .word(static_cast<uint32_t>(swish.offset * b.offset))
      .word(static_cast<uint32_t>(8 * out.offset))
      .word(static_cast<uint32_t>(swish.offset));
}

}  // namespace vrek::testing

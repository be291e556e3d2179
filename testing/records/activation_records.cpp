#include "testing/records/activation_records.h"

#include <cmath>
#include <stdexcept>

namespace vrek::testing {
namespace {

// Steps of the input times 12288 as m * 2^-shift, with the largest shift that keeps m below 2^15.
void add_argument(RecordWords& words, double per_step) {
  int shift = 31;
  while (shift > 0 && std::round(per_step * std::ldexp(1.0, shift)) > 32767) --shift;
  words.word(static_cast<uint32_t>(std::lround(per_step * std::ldexp(1.0, shift)))).word(static_cast<uint32_t>(shift));
}

uint32_t q31(double factor) {
  const double scaled = std::round(std::ldexp(factor, 31));
  if (!(scaled < 2147483648.0)) throw std::invalid_argument("a Q31 factor of 1 or more");
  return static_cast<uint32_t>(static_cast<int64_t>(scaled));
}

}  // namespace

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

RecordWords swiglu16_words(Quantization a, Quantization swish, Quantization b, Quantization out) {
  RecordWords words = swish16_words(a, swish);
  return words.word(static_cast<uint32_t>(b.offset))
      .word(q31(8.0 * swish.step * b.step / out.step))
      .word(static_cast<uint32_t>(swish.offset * b.offset))
      .word(static_cast<uint32_t>(8 * out.offset))
      .word(static_cast<uint32_t>(swish.offset));
}

}  // namespace vrek::testing

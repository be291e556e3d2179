// The parameter words that the host prepares for the 16-bit activations that are written on a fixed-point tanh. The
// host folds every step into them: the argument of tanh in 12288ths as a 16-bit multiplier and a right shift, and the
// output as a Q31 multiplier and offsets in eighths of a code.
#pragma once

#include <cstdint>

#include "testing/records/host_records.h"

namespace vrek::testing {

// tanh(x) of codes at `in` (the sigmoid: of x / 2, and word 3 set): multiplier, shift, zero, mode.
RecordWords tanh16_words(Quantization in, bool sigmoid);

// x * sigmoid(x): the tanh words of the sigmoid, then the output multiplier, a bias of 0 and the output's zero.
RecordWords swish16_words(Quantization in, Quantization out);

// swish(a) quantized at `swish`, times b: the swish words into `swish`, then b's zero, the product's multiplier and
// bias, the output's zero and the swish value's zero.
RecordWords swiglu16_words(Quantization a, Quantization swish, Quantization b, Quantization out);

// The twelve words of prelu.opt on 8-bit or 16-bit codes: for x at or above its zero the ratio of steps as a Q31
// multiplier after a left shift, and below it, with alpha's distance from its zero as a further factor, the ratio times
// alpha's step (in eighths of a code for 16 bits, with the product of the zeros as its constant).
RecordWords prelu_words(Quantization in, Quantization alpha, Quantization out, bool halfwords);

// The words of prescale_alpha_ref, which turns alpha's codes into 16-bit factors alpha * target, and of
// prelu.opt.scaled, which takes those factors below x's zero and its own above it, both in 2^-(8 + shift) of an output
// step for each input step. Throws std::invalid_argument where no shift of 0 to 7 holds the factors in 16 bits.
struct ScaledPreluWords {
  RecordWords prescale, prelu;
};
RecordWords prescale_words(Quantization alpha, double target);
ScaledPreluWords scaled_prelu_words(Quantization in, Quantization alpha, Quantization out);

}  // namespace vrek::testing

// What the two recurrent layer ops share: the parameter record that the host prepares, the scratch area of the step,
// the segmented cubic behind every gate's squashing, and the formation of the 8-bit output state from the output
// gate and the squashed cell state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/float16.h"
#include "tensors/tensor.h"

namespace kivra {

// The record's 32-bit words: integers, single-precision values, and 16-bit halves, halfword h at byte 2h.
class LstmParameters {
 public:
  static constexpr size_t kWords = 66;

  // None if the record is too short for the words that the ops read: all of them, or the first `words`.
  static std::optional<LstmParameters> of(const Tensor& record, size_t words = kWords);

  uint32_t word(size_t i) const { return words_[i]; }
  int32_t signed_word(size_t i) const { return static_cast<int32_t>(words_[i]); }
  float real(size_t i) const;
  uint16_t low_half(size_t i) const { return static_cast<uint16_t>(words_[i]); }
  uint16_t halfword(size_t h) const { return static_cast<uint16_t>(words_[h / 2] >> (16 * (h % 2))); }

  bool is_reversed() const { return word(0) != 0; }
  const char* direction() const { return is_reversed() ? "reversed" : "forward"; }
  // A clip of magnitude 1e-6 or less is no clip.
  bool clips(size_t i) const;

 private:
  explicit LstmParameters(std::span<const uint32_t> words) : words_(words) {}
  std::span<const uint32_t> words_;
};

// The cubic of the segment that v falls in: tanh in Q15 for v = (65535 - 12288 z)^2 / 65536.
int16_t lstm_cubic(uint16_t v);

// tanh in half precision, as the sequence op forms it: an odd cubic below 0.25, the segmented cubic from there up
// to 5, and 1 beyond.
Float16 lstm_half_tanh(Float16 y);
// (tanh(x / 2) + 1) / 2, at most 1.
Float16 lstm_half_sigmoid(Float16 x);

// A gate's squashing on codes of offset `midpoint`: the distance times k / 2^shift is 12288 times the argument of tanh,
// and the result is 32768 + 32768 tanh, with its lowest bit cleared when the form word is set.
struct GateActivation {
  uint16_t multiplier;
  uint32_t shift;
  uint16_t midpoint;
  uint32_t form;

  static GateActivation at(const LstmParameters& p, size_t first) {
    return {p.low_half(first), p.word(first + 1), p.low_half(first + 2), p.word(first + 3)};
  }
  uint16_t operator()(uint16_t x) const;
};

// Turns the output gate q_o and the squashed cell state q_t, both 16-bit, into a byte of the output state.
struct OutputStateFormation {
  uint16_t gate_zero, cell_zero;  // halfwords 104 and 105
  int32_t multiplier, product_addend, addend;
  int16_t scale, offset;
  uint32_t shift;

  static OutputStateFormation of(const LstmParameters& p);

  uint8_t operator()(uint16_t q_o, uint16_t q_t) const {
    // (q_o - gate_zero)(q_t - cell_zero) less the zeros' product, plus the addend, wrapping as the lanes do.
    const uint32_t product = uint32_t{q_o} * q_t - uint32_t{q_t} * gate_zero - uint32_t{q_o} * cell_zero +
                             static_cast<uint32_t>(product_addend);
    const int32_t y = saturating_add(q31_multiply(static_cast<int32_t>(product), multiplier), addend);
    const auto v = static_cast<uint16_t>(std::clamp<int64_t>((int64_t{y} + 4) >> 3, 0, 65535));
    const auto flipped = static_cast<int16_t>(v ^ 0x7FFF);
    const int16_t z = saturating_add(rounding_q15_multiply(flipped, scale), offset);
    return saturate_cast<uint8_t>(rounding_shift_right(int32_t{z}, static_cast<int>(std::min<uint32_t>(shift, 31))));
  }
};

// The step's working buffers, in the layer's scratch tensor.
struct LstmScratch {
  int32_t* products;    // the gate's matrix product, N a row
  uint16_t* gates[4];   // forget, cell, output and input gates
  int32_t* projection;  // Dout a row
  uint16_t* cell;       // the new cell state
  uint8_t* output;      // the unprojected output state, N a row

  static constexpr size_t kForget = 0, kCell = 1, kOutput = 2, kInput = 3;

  // None if the tensor holds fewer than 16 N B + 4 B Dout bytes.
  static std::optional<LstmScratch> of(Tensor& scratch, size_t cells, size_t rows, size_t outputs);
};

// Logs, as a warning, a width that a vector step of 64 columns does not cover exactly.
void warn_unaligned(const char* source, int line, const char* what, size_t width);

}  // namespace kivra

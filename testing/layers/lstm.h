// The parameter record of a quantized LSTM layer, as the host builds it from the layer's real scales. Gates take their
// 16-bit pre-activations in steps of `gate_step` around 32768; the cell state is 16-bit, around 32768 in steps of
// `cell.step`, before and after the step; the output state is 8-bit.
//
//   const HostTensor record = lstm_parameters({.cells = 64, .outputs = 64, .state = {128, 1 / 128.0f},
//                                              .cell = {32768, 0x1p-11f}, .gate_step = 0x1p-10f});
//
// The recurrent weights go through prepare_matmul (testing/layers/matmul.h) with the state's quantization, so that
// their weight sums are in the units of state step times weight step.
#pragma once

#include <optional>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct LstmQuantization {
  uint32_t cells = 0, outputs = 0;  // N and Dout
  Quantization state;               // of the 8-bit output state
  Quantization cell;                // of the cell state, whose offset is 32768
  float gate_step = 0;
  // The output state before the projection, when there is one.
  std::optional<Quantization> unprojected = std::nullopt;
  Quantization peephole = {32768, 0};  // of the 16-bit peephole weights
  float cell_clip = 0;                 // a bound on the cell state's magnitude, 0 for none
  float output_clip = 0;               // on the output state's, 0 for none
  bool reversed = false;
};

HostTensor lstm_parameters(const LstmQuantization& q);

}  // namespace vrek::testing

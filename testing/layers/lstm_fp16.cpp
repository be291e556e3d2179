/*
 * Draws the operands of the float16 LSTM from fixed seeds and hands them over in the op's order.
 * The constructor fills the per-gate vectors by Gate index, inputs() picks from them, and
 * outputs() sizes the results from the same case and `rows`. The tensors take their shapes at
 * construction, so changing `c` or `rows` afterwards would leave them out of step with the record
 * and the outputs.
 */
#include "testing/layers/lstm_fp16.h"

#include <bit>

namespace vrek::testing {

Fp16LstmOperands::Fp16LstmOperands(const Fp16LstmCase& given) : c(given) {
  const uint32_t n = c.cells, d = c.outputs;
  for (uint32_t g = 0; g < 4; ++g) {
    contributions.push_back(HostTensor::random({"fe", {1, c.steps, rows, n}}, 10 + g, -1.5, 1.5));
    // Cells are split into blocks of 64, so 128 cells give {2, 1, d, 64}. The cell count must be a
    // multiple of 64, and so must the output count for the projection below.
    weights.push_back(HostTensor::random({"fe", {n / 64, 1, d, 64}}, 20 + g, -0.12, 0.12));
    peepholes.push_back(HostTensor::random({"fe", {1, 1, 1, n}}, 30 + g, -0.5, 0.5));
    norm_weights.push_back(HostTensor::random({"ff", {1, 1, 1, n}}, 40 + g, 0.5, 1.5));
    norm_biases.push_back(HostTensor::random({"ff", {1, 1, 1, n}}, 50 + g, -0.5, 0.5));
  }
  h0 = HostTensor::random({"fe", {1, 1, rows, d}}, 60, -0.8, 0.8);
  c0 = HostTensor::random({"fe", {1, 1, rows, n}}, 61, -1.5, 1.5);
  projection = HostTensor::random({"fe", {d / 64, 1, n, 64}}, 62, -0.15, 0.15);
  projection_bias = HostTensor::random({"fe", {1, 1, 1, d}}, 63, -0.3, 0.3);
}

std::vector<HostTensor> Fp16LstmOperands::inputs() const {
  // The record holds integers, so each clip goes in as the bits of its float: 1.0f becomes
  // 1065353216, which a double holds exactly.
  const std::vector<double> record = {static_cast<double>(c.reversed), static_cast<double>(c.outputs),
                                      static_cast<double>(c.real_cells),
                                      static_cast<double>(std::bit_cast<int32_t>(c.cell_clip)),
                                      static_cast<double>(std::bit_cast<int32_t>(c.output_clip))};
  const HostTensor bias = HostTensor::random({"ff", {1, 1, 1, c.cells}}, 70);  // read only with normalization
  // The input gate's tensors stand apart from the other gates', and no cell peephole is passed.
  return {HostTensor::from_codes({"fi", {1, 1, 1, 5}}, record),
          HostTensor::scalar(static_cast<float>(c.controls)),
          contributions[kF],
          contributions[kC],
          contributions[kO],
          contributions[kI],
          weights[kF],
          weights[kC],
          weights[kO],
          norm_biases[kF],
          norm_biases[kC],
          norm_biases[kO],
          h0,
          c0,
          norm_weights[kI],
          norm_weights[kF],
          norm_weights[kC],
          norm_weights[kO],
          weights[kI],
          peepholes[kI],
          peepholes[kF],
          peepholes[kO],
          norm_biases[kI],
          projection,
          projection_bias,
          bias};
}

std::vector<TensorSpec> Fp16LstmOperands::outputs(size_t scratch_values) const {
  const uint32_t scratch = static_cast<uint32_t>(scratch_values != 0 ? scratch_values : 7 * rows * c.cells);
  return {{"fe", {1, c.steps, rows, c.outputs}},
          {"fe", {1, 1, rows, c.cells}},
          {"fe", {1, 1, rows, c.outputs}},
          {"fe", {1, 1, 1, scratch}}};
}

}  // namespace vrek::testing

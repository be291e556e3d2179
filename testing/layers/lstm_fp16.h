// The operands of the float16 sequence LSTM, drawn at random within ranges that keep its gates in their working
// range, and the outputs it writes, in the op's order:
//
//   const Fp16LstmOperands lstm({.controls = kFp16LstmPeephole, .steps = 3});
//   const OpRun run = run_op(kFp16Lstm, lstm.outputs(), lstm.inputs());
//
// Gates come in the order of the op's operands: forget, cell, output, input.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

inline constexpr char kFp16Lstm[] = "lstm.monolithic.fp16@fe*4.fi.t.fe*7.ff*3.fe*2.ff*4.fe*4.ff.fe*2.ff";
inline constexpr uint32_t kFp16LstmProjection = 2, kFp16LstmLayerNorm = 4, kFp16LstmPeephole = 8, kFp16LstmCoupled = 16;

struct Fp16LstmCase {
  const char* name = "";
  uint32_t controls = 0;
  bool reversed = false;
  uint32_t steps = 5, cells = 64, outputs = 64, real_cells = 64;
  float cell_clip = 0, output_clip = 0;
};

struct Fp16LstmOperands {
  enum Gate { kF, kC, kO, kI };

  Fp16LstmCase c;
  uint32_t rows = 2;
  std::vector<HostTensor> contributions, weights, peepholes, norm_weights, norm_biases;
  HostTensor h0{TensorSpec{"fe", {1, 1, 1, 1}}}, c0 = h0, projection = h0, projection_bias = h0;

  explicit Fp16LstmOperands(const Fp16LstmCase& given);

  // The parameter record and controls, then every tensor in the op's order.
  std::vector<HostTensor> inputs() const;
  // The hidden state of every step, the last cell state, the last hidden state and the scratch, of seven rows of
  // B x N values unless `scratch_values` says otherwise.
  std::vector<TensorSpec> outputs(size_t scratch_values = 0) const;
};

}  // namespace vrek::testing

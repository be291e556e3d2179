// Writes a quantized fully connected layer for the vector unit as the host would: the ops that pad and pack the
// weights and fold the bias and the activation's offset into weight sums, the product into int32 accumulators, and
// their rescale into the output.
//
//   const MatmulLayer layer{weights, biases, {"fB", {1, 1, 4, 64}, {3, 0.05f}}};
//   const TensorId out = matmul(graph, in, layer);
//
// Columns are padded to whole chunks of 32, so the output's depth is N rounded up to a multiple of 32; the columns
// past N hold only the bias's padding. The graph needs the module ops_matmul and ops_pad.
#pragma once

#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct MatmulLayer {
  // [batches, 1, N, K], a row of K weights for each output column: "fb" of zero offset for 8-bit activations, or "fB".
  // Several batches need "fB" weights and an activation of as many batches.
  HostTensor weights;
  std::vector<float> biases;  // N real values
  TensorSpec output;          // "fB" for 8-bit activations, "fH" for 16-bit ones
};

struct MatmulOperands {
  TensorId weights;      // packed into chunks of 32 columns
  TensorId weight_sums;  // with the bias, less the activation's offset times each column's weights
};

// Of the input only type, shape and quantization matter.
MatmulOperands prepare_matmul(GraphWriter& graph, const TensorSpec& input, const MatmulLayer& layer);

// The product alone: int32 accumulators of scale input step times weight step, or for 16-bit activations 64-bit
// ones in the split form, two words a column.
TensorId matmul_accumulators(GraphWriter& graph, TensorId input, const MatmulLayer& layer,
                             const MatmulOperands& operands);

// Preparation, product and rescale.
TensorId matmul(GraphWriter& graph, TensorId input, const MatmulLayer& layer);

}  // namespace vrek::testing

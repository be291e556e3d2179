// Writes a quantized convolution as the host would: the chain of ops that prepares weights, scales and biases, their
// moves to VTCM, and the matrix unit's op.
//
//   const ConvLayer layer{weights, biases, {"CB", {1, 26, 26, 16}, {0, 0.02f}}, {.activation = Activation::kRelu}};
//   const TensorId out = conv(graph, in, layer);
//
// Or prepare once, and keep the results in VTCM from one execution to the next:
//
//   const ConvOperands operands = load_to_vtcm(graph, as_constants(graph, run_preparation(input_spec, layer)));
//   keep_vtcm_resident(graph);  // After the loads of all layers, and before any activation has been placed.
//   const TensorId out = conv(graph, in, layer, operands);
//
// The graph needs the modules ops_conv and ops_data_prep.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

enum class Activation { kNone, kRelu, kPRelu, kHardSwish };

struct ConvOptions {
  Activation activation = Activation::kNone;
  float prelu_slope = 0;
  // 1 or 2. A filter of one row or one column can have stride 2 only along its length; a single tap counts as a row.
  uint32_t stride_height = 1;
  uint32_t stride_width = 1;
  uint32_t dilation_height = 1;
  uint32_t dilation_width = 1;
  // More than one needs as many outputs as inputs, and a filter whose inputs divide 32.
  uint32_t groups = 1;
  // 4 or 2 packs 8-bit weights that lie within that many bits of their zero offset.
  uint32_t weight_bits = 8;
  std::string weight_layout = "wb";  // plain, "pb" packed or "sb" shuffled
  // The stage that takes the input's zero times the weights out of the biases: the plain one, "_shape", which reads
  // the zero from a shape, or "_updateable", which reads it from its output's encoding.
  std::string bias_update = "";
  // With 16-bit activations, the table of the unit's first generation, which the ops without control words read: one
  // 12-bit scale word for each channel, and biases of 256 sums that carry the output's zero.
  bool first_generation = false;
  RunList list = RunList::kMatrix;
};

// No padding is added: the output has at most the positions where the window fits the input.
struct ConvLayer {
  HostTensor weights;  // "fB", or "fH" for 16-bit activations: [rows, columns, inputs, outputs]
  std::vector<float> biases;
  TensorSpec output;  // "CB" or "CH", as the input
  ConvOptions options = {};
  // Where each output channel has a step of its own, what it multiplies the weights' step by; empty for one step.
  std::vector<float> channel_steps = {};
};

template <typename Operand>
struct ConvOperandsOf {
  Operand weights;
  Operand table;
  Operand controls;
};

using ConvOperands = ConvOperandsOf<TensorId>;
using PreparedConv = ConvOperandsOf<HostTensor>;

// Adds the preparation ops, whose results lie in main memory. Of the input only type and quantization matter. The
// filter is the layer's weights as a constant, or `filter`, which holds them ungrouped, such as an input of the graph.
ConvOperands prepare_conv(GraphWriter& graph, const TensorSpec& input, const ConvLayer& layer,
                          std::optional<TensorId> filter = std::nullopt);

// Runs them in a graph of their own. Throws if that fails.
PreparedConv run_preparation(const TensorSpec& input, const ConvLayer& layer);
ConvOperands as_constants(GraphWriter& graph, const PreparedConv& prepared);

ConvOperands load_to_vtcm(GraphWriter& graph, const ConvOperands& operands);

// All that lies in VTCM by now may stay there, so that only the first execution loads it.
void keep_vtcm_resident(GraphWriter& graph);

// The convolution alone, on operands that have been loaded. For stride 2 the input is folded first.
TensorId conv(GraphWriter& graph, TensorId input, const ConvLayer& layer, const ConvOperands& operands);

// Preparation, loads and convolution.
TensorId conv(GraphWriter& graph, TensorId input, const ConvLayer& layer);

// The flags operand of the layer's ops.
int32_t conv_flags(const ConvLayer& layer);

}  // namespace vrek::testing

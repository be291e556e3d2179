// A quantized depthwise convolution layer, as the host would prepare it: the ops that pack weights, biases and scales,
// and then the convolution.
#pragma once

#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct DepthwiseLayer {
  HostTensor weights;          // "fB", size x size x channels x 1
  std::vector<double> biases;  // real values, one for each channel
  Quantization output;
  uint32_t stride = 1;

  // The convolution clamps only to the range of its codes, so a Relu is an output whose lowest code stands for zero.
  // This sets the output's offset to 0.
  bool relu = false;
  // Where each channel has a step of its own, what it multiplies the weights' step by; empty for one step.
  std::vector<double> channel_steps = {};
};

// The input is "CB" or "CH", and so is the result. No padding is added: the input holds it as data.
TensorId depthwise(GraphWriter& graph, TensorId input, const DepthwiseLayer& layer);
// The same with the weights in a tensor of the graph that has the type, sizes and quantization of `layer.weights`,
// wherever it lies and whatever makes it.
TensorId depthwise(GraphWriter& graph, TensorId input, const DepthwiseLayer& layer, TensorId weights);

}  // namespace vrek::testing

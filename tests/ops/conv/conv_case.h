// A convolution with random operands, and its result by the plain formula in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "testing/harness/inspector.h"
#include "testing/layers/conv.h"

namespace vrek::testing {

// Turns a description of shapes and options into operands, runs them through the layer and
// measures the result. ConvProblem derives the weights, biases and output format from a ConvCase;
// error() builds a new graph and compares its output with formula(). Both read the members when
// called, so tests may replace operands or the output's quantization after construction.
struct ConvCase {
  std::string name;
  TensorSpec input;
  Dims filter;
  ConvOptions options = {};
  bool has_16_bit_weights = false;

  friend void PrintTo(const ConvCase& c, std::ostream* out) { *out << c.name; }
};

// Weights that need no rescaling.
inline HostTensor random_weights(const ConvCase& c) {
  if (c.has_16_bit_weights) return HostTensor::random({"fH", c.filter, {32768, 0x1p-15f}}, 2, -1, 0.99);
  // Codes lie around 128 and cover -1 to just below 1: 8 bits give steps of 1/128 and codes 0 to
  // 255, 4 bits give steps of 1/8 and codes 120 to 135.
  const float step = std::ldexp(2.0f, -static_cast<int>(c.options.weight_bits));
  return HostTensor::random({"fB", c.filter, {128, step}}, 2, -1, 1 - step);
}

struct ConvProblem {
  explicit ConvProblem(const ConvCase& c)
      : in(HostTensor::random(c.input, 1)), layer{random_weights(c), {}, {}, c.options} {
    const ConvOptions& o = c.options;
    for (uint32_t channel = 0; channel < c.filter[3]; ++channel) layer.biases.push_back(std::sin(channel) * 2);

    // The output's range holds most results. A code of 16 bits is to be worth many of the sums that the unit drops.
    const bool is_16_bit = c.input.type == "CH";
    // For 3x3 over 64 channels this is sqrt(576) * 2 + 4 = 52, so a step of 8-bit output is about
    // 0.41 and its codes reach from about -41 to 63.
    const float spread = std::sqrt(static_cast<float>(c.filter[0] * c.filter[1] * c.filter[2])) * 2 + 4;
    const float dropped = c.input.quant.step * layer.weights.spec().quant.step * (c.has_16_bit_weights ? 65536 : 256);
    const Quantization quant =
        is_16_bit ? Quantization{30000, std::max(spread / 32768, 4 * dropped)} : Quantization{100, spread / 128};
    // A dilated filter spans (filter - 1) * dilation + 1 rows, which must not exceed the input's.
    // 19 rows under a filter of 3 at stride 2 give (19 - 2 - 1) / 2 + 1 = 9.
    const uint32_t height = (c.input.dims[1] - (c.filter[0] - 1) * o.dilation_height - 1) / o.stride_height + 1;
    const uint32_t width = (c.input.dims[2] - (c.filter[1] - 1) * o.dilation_width - 1) / o.stride_width + 1;
    layer.output = {c.input.type, {c.input.dims[0], height, width, c.filter[3]}, quant};
  }

  double activated(double y) const {
    switch (layer.options.activation) {
      case Activation::kRelu:
        return std::max(y, 0.0);
      case Activation::kPRelu:
        return y < 0 ? y * layer.options.prelu_slope : y;
      case Activation::kHardSwish:
        return y * std::clamp(y / 6 + 0.5, 0.0, 1.0);
      default:
        return y;
    }
  }

  HostTensor::Formula formula() const {
    // Input and weight values are copied here, but biases, options and sizes are read through this
    // at each call, so the problem must outlive the formula.
    return [this, inputs = in.values(), weights = layer.weights.values()](const Index& out) {
      const ConvOptions& o = layer.options;
      const Dims &filter = layer.weights.dims(), &sizes = in.dims();
      // Holds only for groups with as many outputs as inputs: with 16 of each, output 37 starts at
      // input 37 / 16 * 16 = 32.
      const size_t first_input = o.groups > 1 ? out[3] / filter[2] * filter[2] : 0;
      double sum = layer.biases[out[3]];
      for (size_t tap = 0; tap < filter[0] * filter[1]; ++tap) {
        const size_t y = out[1] * o.stride_height + tap / filter[1] * o.dilation_height;
        const size_t x = out[2] * o.stride_width + tap % filter[1] * o.dilation_width;
        const double* pixel = inputs.data() + ((out[0] * sizes[1] + y) * sizes[2] + x) * sizes[3] + first_input;
        for (size_t i = 0; i < filter[2]; ++i) sum += pixel[i] * weights[(tap * filter[2] + i) * filter[3] + out[3]];
      }
      return activated(sum);
    };
  }

  // In codes; infinite if the graph has failed.
  double error_of(const GraphWriter& graph, TensorId out) const {
    const Inspection run = inspect(graph);
    return run.status == 0 ? run[out].largest_error(formula()) : INFINITY;
  }

  double error() const {
    GraphWriter graph;
    const TensorId out = conv(graph, graph.preset(in, {.scattered = true}), layer);
    return error_of(graph, out);
  }

  HostTensor in;
  ConvLayer layer;
};

// Activations from about -2 to 2.
inline TensorSpec bytes(Dims dims, Dims pad = {}) { return {"CB", std::move(dims), {121, 1.0f / 64}, std::move(pad)}; }
inline TensorSpec words(Dims dims, Dims pad = {}) { return {"CH", std::move(dims), {32768, 0x1p-14f}, std::move(pad)}; }

}  // namespace vrek::testing

/*
 * Prepares and emits a quantized depthwise convolution. The weights are rearranged, the biases
 * converted to sums of quantized products and shuffled with the scales and shift into one record,
 * and the convolution takes both. The filter's sizes and quantization are read from the layer even
 * when its values come from another tensor.
 */
#include "testing/layers/depthwise.h"

#include <algorithm>
#include <cmath>

namespace vrek::testing {
namespace {

const std::string kPreparation = "DepthwiseConvLayer.opt.";

uint32_t whole_chunks(uint32_t channels) { return (channels + 31) / 32 * 32; }

TensorId row_of(GraphWriter& graph, const std::string& type, const std::vector<double>& values) {
  return graph.constant(HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(values.size())}}, values));
}

// Enough to keep each sum whole, and never so little that the truncated product shows.
int final_shift_for(float scale) { return std::clamp(-std::ilogb(scale), 8, 15); }

}  // namespace

TensorId depthwise(GraphWriter& graph, TensorId input, const DepthwiseLayer& layer) {
  return depthwise(graph, input, layer, graph.constant(layer.weights));
}

TensorId depthwise(GraphWriter& graph, TensorId input, const DepthwiseLayer& layer, TensorId weights) {
  const TensorSpec in = graph.spec(input);
  const TensorSpec& filter = layer.weights.spec();
  const uint32_t size = filter.dims[0];
  const uint32_t channels = filter.dims[2];
  // Counts the positions where the window fits: extent 26, size 3 and stride 2 give 23 / 2 + 1 =
  // 12. The arithmetic is unsigned, so the extent must be at least the size.
  const auto convolved = [&](uint32_t extent) { return (extent - size) / layer.stride + 1; };
  const TensorSpec out{in.type,
                       {in.dims[0], convolved(in.dims[1]), convolved(in.dims[2]), channels},
                       {layer.relu ? 0 : layer.output.offset, layer.output.step}};
  const bool is_16_bit = in.type == "CH";

  const TensorId taps = graph.op(kPreparation + "rearrange_weights@xdB.fB.t",
                                 {"xdB", {size, 4 * std::max(size / 2, 1u), whole_chunks(channels), 1}},
                                 {weights, graph.scalar(int32_t{is_16_bit})});

  const float sum_step = in.quant.step * filter.quant.step;
  const float scale = sum_step / out.quant.step;
  // The conversion counts a bias in sums of the weights' own step, so a channel of another step has its bias brought
  // to that one.
  std::vector<double> channel_scales(channels, scale), biases_in_step = layer.biases;
  // With a channel step of 2, a real bias of 6 becomes 3 while the channel's scale doubles, so
  // their product keeps its value. Each channel with a step needs a bias.
  for (size_t c = 0; c < layer.channel_steps.size() && c < channels; ++c) {
    channel_scales[c] *= layer.channel_steps[c];
    biases_in_step[c] /= layer.channel_steps[c];
  }
  const TensorId scales = row_of(graph, "ff", channel_scales);
  // Derived from the common scale, without the channel steps. The record and the convolution must
  // get this same shift.
  const TensorId shift = row_of(graph, "fi", {static_cast<double>(final_shift_for(scale))});
  const TensorId biases =
      graph.op(kPreparation + "convert_bias@fs.t.fB.ff.t*2", {"fs", {1, 1, 1, whole_chunks(channels)}, {0, sum_step}},
               {row_of(graph, "ff", biases_in_step), weights, scales, graph.scalar(in.quant.offset),
                graph.scalar(out.quant.offset)});
  const TensorId record = graph.op(kPreparation + "bias_scale_shuff@fi.ff.fi.fs",
                                   {"fi", {1, 1, 1, 2 * whole_chunks(channels)}}, {scales, shift, biases});

  const TensorId stride = graph.shape({1, layer.stride, layer.stride, 1});
  // This changes the input's type to "C#B", which is why the signature below asks the graph for
  // it.
  if (size != 3 && !is_16_bit) {
    input = graph.op(kPreparation + "to_crouton2x2@C#B.CB.t", {"C#B", in.dims, in.quant}, {input, stride});
  }
  const char* name = size == 3 ? "DepthwiseConv3x3Layer_valid.opt" : "DepthwiseConvLayer_valid.opt";
  return graph.op(signature(name, {out.type, graph.spec(input).type, "xdB", "t", "fi", "fi"}), out,
                  {input, taps, stride, record, shift});
}

}  // namespace vrek::testing

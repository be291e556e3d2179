// Convolutions on the matrix unit, with their weights prepared and in VTCM.

#include "bench/conv_check.h"
#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/conv.h"

namespace vrek::bench {
namespace {

using namespace testing;

// A square filter over a square image, with as many outputs as inputs.
struct ConvShape {
  uint32_t filter;
  uint32_t size;  // of the output
  uint32_t depth;

  // Room for the filter at every output position without padding: 58 for the 3x3 shape, 32 for the
  // 1x1.
  uint32_t input_size() const { return size + filter - 1; }
};

constexpr ConvShape k3x3{3, 56, 64};
constexpr ConvShape k1x1{1, 32, 256};

Contender time_conv(const ConvShape& shape, bool is_16_bit) {
  const std::string type = is_16_bit ? "CH" : "CB";
  // The middle code serves as the zero, and its inverse as the input's step, so inputs span -1 to
  // just under 1 at either width.
  const int32_t middle = is_16_bit ? 32768 : 128;
  const HostTensor in =
      HostTensor::random({type, {1, shape.input_size(), shape.input_size(), shape.depth}, {middle, 1.0f / middle}}, 1);
  // Weights are 8-bit in both cases; only input and output widen. The output step is 64 / 128 =
  // 0.5 for 8 bits and 64 / 32768, about 0.002, for 16. Since check_conv allows one step of error,
  // the 16-bit check is 256 times tighter.
  const ConvLayer layer{
      HostTensor::random({"fB", {shape.filter, shape.filter, shape.depth, shape.depth}, {128, 1.0f / 128}}, 2),
      std::vector<float>(shape.depth, 0.5f),
      {type, {1, shape.size, shape.size, shape.depth}, {middle, 64.0f / middle}},
      {.list = RunList::kMain}};

  GraphWriter graph;
  // The preparation runs first and needs only the input's spec, not its values. Its results enter
  // this graph as constants, so the timed graph does not prepare weights again.
  const ConvOperands operands = load_to_vtcm(graph, as_constants(graph, run_preparation(in.spec(), layer)));
  const TensorId out = conv(graph, graph.preset(in), layer, operands);
  return time_ops(graph, [&](const Inspection& run) { check_conv(in, layer, run[out]); });
}

Contest against_onednn(const ConvShape& shape) {
  const int size = shape.size, input_size = shape.input_size(), depth = shape.depth;
  const DnnlConvolution convolution{.filter = static_cast<int>(shape.filter)};
  return {time_conv(shape, false),
          time_dnnl({convolution.step(dnnl_operand(dnnl_activations(input_size, input_size, depth)),
                                      dnnl_operand(dnnl_activations(size, size, depth)))})};
}

// The 16-bit run is the contender and the 8-bit one the yardstick, so the order matters: a target
// of 2.5 lets 16 bits take 2.5 times as long.
Contest against_8_bits(const ConvShape& shape) { return {time_conv(shape, true), time_conv(shape, false)}; }

const RowGroup kRows(10, {
                             {"conv 3x3, 8-bit 56x56x64 to 64", "oneDNN", target_for_build(1.0, 1.4),
                              [] { return against_onednn(k3x3); }},
                             {"conv 1x1, 8-bit 32x32x256 to 256", "oneDNN", target_for_build(1.0, 1.4),
                              [] { return against_onednn(k1x1); }},
                             {"conv 3x3, 16-bit 56x56x64 to 64", "8-bit", 2.5, [] { return against_8_bits(k3x3); }},
                             {"conv 1x1, 16-bit 32x32x256 to 256", "8-bit", 2.5, [] { return against_8_bits(k1x1); }},
                         });

}  // namespace
}  // namespace vrek::bench

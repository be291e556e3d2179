// Float16 convolutions and products. The yardstick has no 16-bit float convolution on this kind of machine, so it does
// the same multiply-adds in float32, on twice the bytes.

#include <cmath>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/conv_fp16.h"

namespace vrek::bench {
namespace {

using namespace testing;
using dnnl::memory;

struct Fp16Shape {
  uint32_t filter;
  uint32_t size;  // of the output
  uint32_t depth;

  // There is no padding, so the filter must fit wholly inside the input: 56 + 3 - 1 = 58 for the
  // 3x3 shape, and 32 for the 1x1, whose input and output are equal in size.
  uint32_t input_size() const { return size + filter - 1; }
};

constexpr Fp16Shape k3x3{3, 56, 64};
constexpr Fp16Shape k1x1{1, 32, 256};

Contender time_fp16_conv(const Fp16Shape& shape) {
  const HostTensor in = HostTensor::random({"Ce", {1, shape.input_size(), shape.input_size(), shape.depth}}, 1, -1, 1);
  // The small weights keep sums far inside float16's limit of 65504. A 3x3 output adds 3 * 3 * 64
  // = 576 products of at most 0.1 and a bias of 0.5, so it cannot pass about 58.1.
  const Fp16ConvLayer layer{
      .weights = HostTensor::random({"fe", {shape.filter, shape.filter, shape.depth, shape.depth}}, 2, -0.1, 0.1),
      .biases = std::vector<float>(shape.depth, 0.5f),
      .output = {"Ce", {1, shape.size, shape.size, shape.depth}},
      .list = RunList::kMain};
  GraphWriter graph;
  const TensorId out = conv_fp16(graph, graph.preset(in), layer);
  return time_ops(graph, [&](const Inspection& run) {
    // Reads a single element, which catches an infinity or a NaN there but says nothing about
    // accuracy.
    const double first = run[out].value({0, 0, 0, 0});
    require(std::isfinite(first), "a float16 convolution gives finite results");
  });
}

// Channel counts come from the operands: oneDNN lists dimensions as batch, channels, height, width
// whatever the memory layout, so index 1 is the channels.
DnnlStep dnnl_float_conv(int filter, const memory& source, const memory& destination) {
  const memory::dim inputs = source.get_desc().dims()[1], outputs = destination.get_desc().dims()[1];
  // The tag any leaves the weights' layout to the primitive, while source and destination keep the
  // layouts they came with. Strides of 1 and no padding turn an input of 58 into 58 - 3 + 1 = 56,
  // so the destination must have that size.
  const dnnl::convolution_forward::desc operation(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, source.get_desc(),
      {{outputs, inputs, filter, filter}, memory::data_type::f32, memory::format_tag::any},
      {{outputs}, memory::data_type::f32, memory::format_tag::x}, destination.get_desc(), {1, 1}, {0, 0}, {0, 0});
  const dnnl::convolution_forward::primitive_desc chosen(operation, dnnl_engine());
  // Weights and bias are allocated from the chosen descriptors, because the layout picked for any
  // may be blocked and larger than the plain one.
  return {dnnl::convolution_forward(chosen),
          {{DNNL_ARG_SRC, source},
           {DNNL_ARG_WEIGHTS, dnnl_operand(chosen.weights_desc())},
           {DNNL_ARG_BIAS, dnnl_operand(chosen.bias_desc())},
           {DNNL_ARG_DST, destination}}};
}

Contest conv_against_onednn(const Fp16Shape& shape) {
  const int size = shape.size, input_size = shape.input_size(), depth = shape.depth;
  const memory::data_type f32 = memory::data_type::f32;
  return {time_fp16_conv(shape),
          time_dnnl({dnnl_float_conv(static_cast<int>(shape.filter),
                                     dnnl_operand(dnnl_activations(input_size, input_size, depth, f32)),
                                     dnnl_operand(dnnl_activations(size, size, depth, f32)))})};
}

Contest matmul_against_onednn() {
  constexpr uint32_t kRows = 128, kDepth = 768, kColumns = 768;
  const HostTensor a = HostTensor::random({"fe", {1, 1, kRows, kDepth}}, 1, -1, 1);
  // The second operand is stored transposed, one row of kDepth values for each output column. An
  // output is then the dot product of a row of a and a row of b plus that column's bias, at most
  // 768 * 0.1 + 1 = 77.8 in size.
  const HostTensor b = HostTensor::random({"fe", {1, 1, kColumns, kDepth}}, 2, -0.1, 0.1);
  const HostTensor bias = HostTensor::random({"fe", {1, 1, 1, kColumns}}, 3, -1, 1);
  GraphWriter graph;
  const TensorId out = graph.op("MatMul_bias_flat.fp16@fe*4", {"fe", {1, 1, kRows, kColumns}},
                                {graph.preset(a), graph.preset(b), graph.preset(bias)});
  Contender ours = time_ops(graph, [&](const Inspection& run) {
    require(std::isfinite(run[out].value({0, 0, 0, 0})), "a float16 product gives finite results");
  });
  const memory::data_type f32 = memory::data_type::f32;
  const memory::desc left({kRows, kDepth}, f32, memory::format_tag::ab);
  // Logically kDepth by kColumns, but the tag ba puts the columns outermost, so memory holds each
  // column's kDepth values together, as b does. Both sizes are 768, so a swap of the two would not
  // show up as a shape error.
  const memory::desc right({kDepth, kColumns}, f32, memory::format_tag::ba);
  // The leading 1 broadcasts the bias over all the rows.
  const memory::desc columns({1, kColumns}, f32, memory::format_tag::ab);
  const memory::desc result({kRows, kColumns}, f32, memory::format_tag::ab);
  const dnnl::matmul::primitive_desc chosen({left, right, columns, result}, dnnl_engine());
  DnnlStep step{dnnl::matmul(chosen),
                {{DNNL_ARG_SRC, dnnl_operand(left)},
                 {DNNL_ARG_WEIGHTS, dnnl_operand(right)},
                 {DNNL_ARG_BIAS, dnnl_operand(columns)},
                 {DNNL_ARG_DST, dnnl_operand(result)}}};
  return {std::move(ours), time_dnnl({std::move(step)})};
}

const RowGroup kRows(
    11, {
            {"conv 3x3, float16 56x56x64 to 64", "oneDNN float32", 1.0, [] { return conv_against_onednn(k3x3); }},
            {"conv 1x1, float16 32x32x256 to 256", "oneDNN float32", 1.0, [] { return conv_against_onednn(k1x1); }},
            {"MatMul_bias_flat.fp16 128x768 by 768x768", "oneDNN float32", 1.0, matmul_against_onednn},
        });

}  // namespace
}  // namespace vrek::bench

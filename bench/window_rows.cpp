// Layers that slide a small window over each channel.
#include <algorithm>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/max_pool.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr int kSize = 56;
constexpr int kChannels = 128;

Contest depthwise_3x3() {
  // The input includes its border, and starts one pixel before a block as a padded tensor does.
  const HostTensor in = HostTensor::random({"CB", {1, kSize + 2, kSize + 2, kChannels}, {128, 0.02f}, {0, 7, 7, 0}}, 1);
  // One 3x3 filter for each channel, with a bias of 0.5 in real units, as the expected sum below
  // adds it to products of real values.
  const DepthwiseLayer layer{.weights = HostTensor::random({"fB", {3, 3, kChannels, 1}, {120, 0.01f}}, 2),
                             .biases = std::vector(kChannels, 0.5),
                             .output = {128, 0.08f}};
  GraphWriter graph;
  const TensorId out = depthwise(graph, graph.preset(in), layer);
  // The border is part of the input, so the window starts at the output's own position: output row
  // 55 reads input rows 55 to 57, the last of the 58.
  const auto expected = [&](const Index& at) {
    double sum = layer.biases[at[3]];
    for_each_index({3, 3}, [&](const Index& tap) {
      sum += in.value({0, at[1] + tap[0], at[2] + tap[1], at[3]}) * layer.weights.value({tap[0], tap[1], at[3], 0});
    });
    return sum;
  };
  const auto check = [&](const Inspection& run) { require(run[out].largest_error(expected) < 1, "within one code"); };

  // As many groups as channels makes the convolution depthwise: each filter sees one channel.
  const DnnlConvolution yardstick{.filter = 3, .groups = kChannels};
  // The yardstick also gets the border as part of its source, 58x58 in and 56x56 out.
  return {time_ops(graph, check),
          time_dnnl({yardstick.step(dnnl_operand(dnnl_activations(kSize + 2, kSize + 2, kChannels)),
                                    dnnl_operand(dnnl_activations(kSize, kSize, kChannels)))})};
}

// Window and stride are both 2 and nothing is padded, so the windows tile the plane without
// overlap and each side halves to 28.
DnnlStep dnnl_max_pool_2x2() {
  const dnnl::memory source = dnnl_operand(dnnl_activations(kSize, kSize, kChannels));
  const dnnl::memory destination = dnnl_operand(dnnl_activations(kSize / 2, kSize / 2, kChannels));
  const dnnl::pooling_forward::desc operation(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                              source.get_desc(), destination.get_desc(), {2, 2}, {2, 2}, {0, 0},
                                              {0, 0});
  return {dnnl::pooling_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}}};
}

Contest max_pool_2x2() {
  const HostTensor in = HostTensor::random({"CB", {1, kSize, kSize, kChannels}}, 1);
  GraphWriter graph;
  const TensorId out = max_pool(graph, graph.preset(in), 2, 2);
  // Output position 27 covers input positions 54 and 55, the last pair, so no read leaves the
  // input.
  const auto expected = [&](const Index& at) {
    const auto value = [&](int down, int across) { return in.value({0, 2 * at[1] + down, 2 * at[2] + across, at[3]}); };
    return std::max({value(0, 0), value(0, 1), value(1, 0), value(1, 1)});
  };
  // A maximum is one of the inputs, unchanged, so unlike the averaging and filtering rows this one
  // allows no error.
  const auto check = [&](const Inspection& run) { require(run[out].largest_error(expected) == 0, "the maxima"); };
  return {time_ops(graph, check), time_dnnl({dnnl_max_pool_2x2()})};
}

// oneDNN has no float16 pooling on this machine; its float32 one does the same work on twice the bytes.
Contest max_pool_float16() {
  const Dims in_dims = {1, kSize, kSize, kChannels}, out_dims = {1, kSize / 2, kSize / 2, kChannels};
  const HostTensor in = HostTensor::random({"Ce", in_dims}, 1, -8, 8);
  GraphWriter graph;
  // Window and stride are the same shape, 2 by 2 over height and width, with 1 for batch and
  // channels.
  const TensorId out = graph.op("MaxPool_valid.tcm@Ce*2.s4*2", {"Ce", out_dims},
                                {graph.preset(in), graph.shape({1, 2, 2, 1}), graph.shape({1, 2, 2, 1})});
  const auto expected = [&](const Index& at) {
    const auto value = [&](int down, int across) { return in.value({0, 2 * at[1] + down, 2 * at[2] + across, at[3]}); };
    return std::max({value(0, 0), value(0, 1), value(1, 0), value(1, 1)});
  };
  // Exact here too: a double represents each float16 value without rounding, so the expected
  // maximum can be compared for equality.
  const auto check = [&](const Inspection& run) { require(run[out].largest_error(expected) == 0, "the maxima"); };
  constexpr auto kFloat = dnnl::memory::data_type::f32;
  // Both operands are float32, so the yardstick's pooling includes no conversion from or to
  // float16.
  return {time_ops(graph, check),
          time_dnnl({dnnl_max_pool(2, dnnl_operand(dnnl_activations(kSize, kSize, kChannels, kFloat)),
                                   dnnl_operand(dnnl_activations(kSize / 2, kSize / 2, kChannels, kFloat)))})};
}

const RowGroup kRows(30, {
                             {"depthwise 3x3, 8-bit 56x56x128", "oneDNN", 1.3, depthwise_3x3},
                             {"max pooling 2x2, 8-bit 56x56x128", "oneDNN", 1.3, max_pool_2x2},
                             {"max pooling 2x2, stride 2, float16 56x56x128 crouton", "oneDNN float32", 1.0,
                              max_pool_float16},
                         });

}  // namespace
}  // namespace vrek::bench

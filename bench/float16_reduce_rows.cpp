// Float16 softmax, layer normalization and mean on blocked activations. oneDNN has no float16 primitives for this
// machine, so its float32 ones do the same work on twice the bytes; the mean is held to a copy of its input.

#include <cmath>
#include <utility>
#include <vector>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/records/moment_weights.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Each contest fills an activation with random values, writes a small graph over it, and checks
// the graph's output against a reference computed in double precision from the same host tensor.
// The checks are lambdas handed to time_ops with the graph, and the other contender is a oneDNN
// primitive or a memcpy. The spatial side is common to all three contests, while the depth is 128
// or 768.
constexpr int kSide = 56;

TensorSpec activation(const char* type, uint32_t depth) { return {type, {1, kSide, kSide, depth}}; }

HostTensor floats(const std::vector<double>& values) {
  return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

Contest softmax() {
  const HostTensor in = HostTensor::random(activation("Ce", 128), 1, -4, 4);
  GraphWriter graph;
  const TensorId out = graph.op("Softmax@Ce*2.t", activation("Ce", 128), {graph.preset(in), graph.scalar(1.0f)});
  const auto check = [&](const Inspection& run) {
    // The reference is exp(x_i) / sum exp(x_c) with the numerator divided out, so only differences
    // of inputs, at most 8 in size, are exponentiated. The term for c equal to i[3] is 1, so the
    // sum is never below 1. Were all 128 channels equal, each output would be 1 / 128, about
    // 0.0078.
    require(run[out].largest_error([&](const Index& i) {
      double sum = 0;
      for (int c = 0; c < 128; ++c) sum += std::exp(in.value({i[0], i[1], i[2], c}) - in.value(i));
      return 1 / sum;
    }) < 2e-3,
            "near the softmax");
  };
  const dnnl::memory values = dnnl_operand(dnnl_activations(kSide, kSide, 128, dnnl::memory::data_type::f32));
  return {time_ops(graph, check), time_dnnl({dnnl_softmax(values)})};
}

Contender dnnl_layer_norm(int rows, int depth) {
  // Positions are flattened into rows, 3136 by 768 here, since this primitive normalizes over the
  // last dimension.
  const dnnl::memory::desc data({rows, depth}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::ab);
  // Without flags oneDNN computes the mean and variance from the data itself and applies no scale
  // or shift. The epsilon is the same 1e-5 that the graph's moments op is given.
  const dnnl::layer_normalization_forward::desc operation(dnnl::prop_kind::forward_inference, data, 1e-5f,
                                                          dnnl::normalization_flags::none);
  const dnnl::layer_normalization_forward::primitive_desc description(operation, dnnl_engine());
  const dnnl::memory in = dnnl_operand(data), out = dnnl_operand(data);
  const dnnl::memory mean = dnnl_operand(description.mean_desc()), variance = dnnl_operand(description.variance_desc());
  return time_dnnl({{dnnl::layer_normalization_forward(description),
                     {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}, {DNNL_ARG_MEAN, mean}, {DNNL_ARG_VARIANCE, variance}}}});
}

Contest layer_norm() {
  constexpr uint32_t kDepth = 768;
  // Too large for VTCM: in main memory.
  const HostTensor in = HostTensor::random(activation("ce", kDepth), 2, -3, 3);
  GraphWriter graph;
  const TensorId x = graph.preset(in);
  // The 3136 is 56 x 56, one column for each position, and has to follow kSide if that changes.
  const TensorId moments =
      graph.op("layernorm_2d_fp16_oneshot_moments_sf@ff.ce.ff*3", {"ff", {1, 1, 2, 3136}},
               {x, graph.constant(floats({0})), graph.constant(floats({0})), graph.constant(floats({1e-5}))});
  // A constant of 768 ones and one of 768 zeros go in beside the moments, and the check
  // accordingly expects the bare normalized value with no further gain or offset.
  const TensorId out = graph.op("layernorm_2d_fp16_normalize_sf@ce*2.ff*3", activation("ce", kDepth),
                                {x, graph.constant(floats(std::vector<double>(kDepth, 1))),
                                 graph.constant(floats(std::vector<double>(kDepth, 0))), moments});
  // The mean and the reciprocal deviation of each position, worked out once rather than for each of its values.
  std::vector<std::pair<double, double>> statistics(kSide * kSide);
  for (int h = 0; h < kSide; ++h) {
    for (int w = 0; w < kSide; ++w) {
      double mean = 0, squares = 0;
      // Dividing each term by the depth gives the finished mean at the end of this loop, which the
      // next loop needs for its squared deviations.
      for (int c = 0; c < static_cast<int>(kDepth); ++c) mean += in.value({0, h, w, c}) / kDepth;
      for (int c = 0; c < static_cast<int>(kDepth); ++c) squares += std::pow(in.value({0, h, w, c}) - mean, 2);
      // The epsilon sits under the root, so a position whose channels are all equal gets a finite
      // scale of about 316 instead of a division by zero. The slot is row-major: h = 1, w = 2 goes
      // to 58, and the check must index in the same way.
      statistics[h * kSide + w] = {mean, 1 / std::sqrt(squares / kDepth + 1e-5)};
    }
  }
  const auto check = [&](const Inspection& run) {
    require(run[out].largest_error([&](const Index& i) {
      const auto [mean, scale] = statistics[i[1] * kSide + i[2]];
      return (in.value(i) - mean) * scale;
    }) < 1e-2,
            "near the layer normalization");
  };
  // The 2 matches the two layernorm ops in the graph.
  return {time_ops(graph, check, 2), dnnl_layer_norm(kSide * kSide, kDepth)};
}

Contest mean() {
  const HostTensor in = HostTensor::random(activation("Ce", 128), 3, -4, 4);
  GraphWriter graph;
  // The constant {1, 2} names the axes to reduce, height and width counted from 0, so one value
  // per channel is left.
  const TensorId out =
      graph.op("reduce_mean.fp16.tcm.crouton@Ce*2.fi", {"Ce", {1, 1, 1, 128}},
               {graph.preset(in), graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 2}}, {1, 2}))});
  const auto check = [&](const Inspection& run) {
    // Only i[3] varies over the output, and each of its 128 values is compared with an average
    // over 3136 positions.
    require(run[out].largest_error([&](const Index& i) {
      double sum = 0;
      for (int h = 0; h < kSide; ++h) {
        for (int w = 0; w < kSide; ++w) sum += in.value({0, h, w, i[3]});
      }
      return sum / (kSide * kSide);
    }) < 2e-3,
            "near the mean");
  };
  // The copy takes its size from the input's storage, because the output is only 128 values.
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kRows(26,
                     {
                         {"Softmax fp16 over 128 channels of 56x56x128, blocked", "oneDNN float32", 1, softmax},
                         {"layer norm fp16 over 768 channels of 56x56x768, blocked", "oneDNN float32", 1, layer_norm},
                         {"reduce_mean fp16 over height and width of 56x56x128, blocked", "memcpy of the input", 1,
                          mean},
                     });

}  // namespace
}  // namespace vrek::bench

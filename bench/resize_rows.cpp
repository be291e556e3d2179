// Bilinear resizes of 8-bit blocks against oneDNN's linear resampling of the same sizes.
#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/records/host_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr int kSize = 56;
constexpr int kChannels = 128;

// Source and destination share `type`, so the resampling converts nothing. No scale factors are
// passed: oneDNN derives them from the two shapes, 112 / 56 = 2 for the two-fold case.
DnnlStep dnnl_resample(int out_size, dnnl::memory::data_type type = dnnl::memory::data_type::u8) {
  const dnnl::memory source = dnnl_operand(dnnl_activations(kSize, kSize, kChannels, type));
  const dnnl::memory destination = dnnl_operand(dnnl_activations(out_size, out_size, kChannels, type));
  const dnnl::resampling_forward::desc operation(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_linear,
                                                 source.get_desc(), destination.get_desc());
  return {dnnl::resampling_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}}};
}

// Half-pixel centres, so that the two-fold resize is the fixed kernel's.
Contest bilinear(const std::string& signature, const std::string& type, int out_size) {
  const HostTensor in = HostTensor::random({type, {1, kSize, kSize, kChannels}}, 1);
  // Input and output are square, so one record describes both axes and is passed twice below.
  const ResizeAxisRecord axis{.input_size = kSize, .output_size = uint32_t(out_size), .half_pixel = true};
  GraphWriter graph;
  const TensorId out = graph.op(signature, {type, {1, uint32_t(out_size), uint32_t(out_size), kChannels}},
                                {graph.preset(in), graph.constant(axis.record()), graph.constant(axis.record())});
  const auto expected = [&](const Index& at) {
    // Answers the lower of the two input positions that an output position falls between, and the
    // weight of the upper one. For out_size 112, position 1 gives 1.5 * 56 / 112 - 0.5 = 0.25,
    // thus {0, 0.25}; position 0 gives -0.25, which is clamped to {0, 0}.
    const auto tap = [&](int o) {
      const double p = std::clamp((o + 0.5) * kSize / out_size - 0.5, 0.0, kSize - 1.0);
      // Keeps low + 1 inside the input. Position 111 of 112 lands on 55.25 and is clamped to 55;
      // low then stays at 54 with weight 1, so the last pixel is read as the upper neighbour.
      const int low = std::min(int(p), kSize - 2);
      return std::pair{low, p - low};
    };
    const std::pair<int, double> row = tap(at[1]), column = tap(at[2]);
    const int y = row.first, x = column.first;
    const double fy = row.second, fx = column.second;
    // Reads codes rather than real values. The four weights add up to 1, so an offset and step
    // common to input and output pass through the interpolation unchanged.
    const auto v = [&, y, x](int dy, int dx) { return in.code({0, y + dy, x + dx, at[3]}); };
    return (1 - fy) * ((1 - fx) * v(0, 0) + fx * v(0, 1)) + fy * ((1 - fx) * v(1, 0) + fx * v(1, 1));
  };
  const auto check = [&](const Inspection& run) { require(run[out].largest_error(expected) <= 1, "within one code"); };
  return {time_ops(graph, check), time_dnnl({dnnl_resample(out_size)})};
}

// Float16 blocks upscaled twice from whole pixels (scales 0.5); oneDNN has no float16 here, so it resamples floats.
Contest bilinear_float16() {
  const HostTensor in = HostTensor::random({"ce", {1, kSize, kSize, kChannels}}, 2, -4, 4);
  GraphWriter graph;
  // The output doubles both sides, and output position o reads from input position o / 2, without
  // the half-pixel shift of the 8-bit rows.
  const TensorId out = graph.op("ResizeBilinear.fp16@ce*2.t*6", {"ce", {1, 2 * kSize, 2 * kSize, kChannels}},
                                {graph.preset(in), graph.scalar(0.0f), graph.scalar(0.0f), graph.scalar(0.5f),
                                 graph.scalar(0.0f), graph.scalar(0.5f), graph.scalar(0.0f)});
  const auto expected = [&](const Index& at) {
    // Answers the upper neighbour and its weight; the lower one is o / 2, taken below. Position 5
    // lies between pixels 2 and 3 with weight 0.5, and even positions fall on a pixel with weight
    // 0. At position 111 the neighbour is held at 55, which is also the lower pixel, so the edge
    // repeats.
    const auto tap = [](int o) { return std::pair{std::min(o / 2 + 1, kSize - 1), o % 2 * 0.5}; };
    const auto [next_row, fy] = tap(at[1]);
    const auto [next_column, fx] = tap(at[2]);
    const auto v = [&](int y, int x) { return in.value({0, y, x, at[3]}); };
    const int y = at[1] / 2, x = at[2] / 2;
    return (1 - fy) * ((1 - fx) * v(y, x) + fx * v(y, next_column)) +
           fy * ((1 - fx) * v(next_row, x) + fx * v(next_row, next_column));
  };
  const auto check = [&](const Inspection& run) {
    // The inputs are drawn between -4 and 4, where neighbouring float16 values are at most 1/512
    // apart, so this allows two such steps.
    require(run[out].largest_error(expected) <= 1.0 / 256, "within float16 rounding");
  };
  return {time_ops(graph, check), time_dnnl({dnnl_resample(2 * kSize, dnnl::memory::data_type::f32)})};
}

const RowGroup kRows(32,
                     {
                         {"bilinear x2, 8-bit 56x56x128 blocks, fixed kernel", "oneDNN", 0.5,
                          [] { return bilinear("ResizeBilinear_slice.tcm_special@CB*2.fi*2", "CB", 112); }},
                         {"bilinear to 80x80, 8-bit 56x56x128 blocks, slice path", "oneDNN", 1.0,
                          [] { return bilinear("ResizeBilinear_slice@cB*2.fi*2", "cB", 80); }},
                         {"bilinear x2, float16 56x56x128 blocks, scales 0.5", "oneDNN float32", 1.0, bilinear_float16},
                     });

}  // namespace
}  // namespace vrek::bench

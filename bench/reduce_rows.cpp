// Reductions of whole axes.
#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/records/reduction_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

// One plane size serves both contenders, so the ratio compares equal work: 56 * 56 = 3136 pixels
// in each of 128 channels.
constexpr int kSize = 56;
constexpr int kChannels = 128;

DnnlStep dnnl_average_of_everything() {
  const dnnl::memory source = dnnl_operand(dnnl_activations(kSize, kSize, kChannels));
  const dnnl::memory destination = dnnl_operand(dnnl_activations(1, 1, kChannels));
  // The window is as large as the plane and nothing is padded, so each channel has one window
  // position, whose average is the mean over all its pixels.
  const dnnl::pooling_forward::desc operation(dnnl::prop_kind::forward_inference,
                                              dnnl::algorithm::pooling_avg_exclude_padding, source.get_desc(),
                                              destination.get_desc(), {kSize, kSize}, {kSize, kSize}, {0, 0}, {0, 0});
  return {dnnl::pooling_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}}};
}

Contest mean_over_pixels() {
  const Dims dims = {1, kSize, kSize, kChannels};
  const HostTensor in = HostTensor::random({"CB", dims, {128, 0.02f}}, 1);
  GraphWriter graph;
  const TensorId out = graph.op(
      "Mean@CB*2.fi.t", {"CB", {1, 1, 1, kChannels}, {128, 0.02f}},
      {graph.preset(in), graph.constant(ReductionView{dims, 6}.record()), graph.constant(reduction_axes({1, 2}))});
  // Works in real values, not codes. The output is 1x1x1x128, so only at[3] varies: each answer
  // adds up 3136 pixels of one channel and divides by that count.
  const auto expected = [&](const Index& at) {
    double sum = 0;
    for_each_index({kSize, kSize}, [&](const Index& pixel) { sum += in.value({0, pixel[0], pixel[1], at[3]}); });
    return sum / (kSize * kSize);
  };
  // Captures by reference, which holds because time_ops calls the check before it returns and does
  // not keep it.
  const auto check = [&](const Inspection& run) { require(run[out].largest_error(expected) < 1, "within one code"); };
  return {time_ops(graph, check), time_dnnl({dnnl_average_of_everything()})};
}

const RowGroup kRows(35, {
                             {"mean over pixels, 8-bit 56x56x128", "oneDNN average pooling", 1.0, mean_over_pixels},
                         });

}  // namespace
}  // namespace vrek::bench

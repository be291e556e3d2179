/*
 * Runs the layer helpers for padding through a whole graph instead of one op at a time. A preset
 * tensor is padded twice, once as a view and once as a copy, and both results come from the same
 * inspected run. The first test holds each to a formula for its elements, the second feeds each to
 * the same convolution and compares codes.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/layers/conv.h"
#include "testing/layers/pad.h"

namespace vrek::testing {
namespace {

TEST(PadLayer, TheViewAndTheCopyHoldTheInputAmidZeros) {
  // One row before and nine after, two columns before and three after: hence the 10 and 5 added to
  // the dims and the shifts of 1 and 2.
  const Margins margins{1, 9, 2, 3};
  for (const TensorSpec& spec :
       {TensorSpec{"CB", {2, 16, 8, 64}, {100, 0.5f}}, TensorSpec{"CB", {1, 7, 13, 40}, {3, 1}, {0, 11, 1, 0}},
        TensorSpec{"cH", {1, 9, 6, 33}, {40000, 2}}}) {
    const HostTensor in = HostTensor::random(spec, 1);
    GraphWriter graph;
    const TensorId data = graph.preset(in, {.scattered = true});
    const TensorId view = pad(graph, data, margins);
    const TensorId copy = padded_copy(graph, data, margins);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);

    const auto expected = [&](const Index& i) {
      const int h = i[1] - 1, w = i[2] - 2;
      const bool is_inside = h >= 0 && h < int(spec.dims[1]) && w >= 0 && w < int(spec.dims[2]);
      return is_inside ? in.value({i[0], h, w, i[3]}) : 0;
    };
    EXPECT_EQ(run[view].dims(), (Dims{spec.dims[0], spec.dims[1] + 10, spec.dims[2] + 5, spec.dims[3]}));
    EXPECT_EQ(run[view].largest_error(expected), 0) << spec.type;
    EXPECT_EQ(run[copy].largest_error(expected), 0) << spec.type;
  }
}

TEST(PadLayer, AConvolutionSeesNoDifferenceBetweenThem) {
  for (const uint32_t stride : {1, 2}) {
    // Padded by one on each side, 14 x 16 becomes 16 x 18, where 3 x 3 windows fit 14 x 16 times
    // at stride 1 and 7 x 8 times at stride 2.
    const ConvLayer layer{HostTensor::random({"fB", {3, 3, 40, 32}, {128, 0.01f}}, 2),
                          std::vector<float>(32),
                          {"CB", {1, 14 / stride, 16 / stride, 32}, {128, 0.5f}},
                          {.stride_height = stride, .stride_width = stride}};
    GraphWriter graph;
    const TensorId in = graph.preset(HostTensor::random({"CB", {1, 14, 16, 40}, {120, 0.02f}}, 3));
    const TensorId from_view = conv(graph, pad(graph, in, Margins::all(1)), layer);
    const TensorId from_copy = conv(graph, padded_copy(graph, in, Margins::all(1)), layer);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run[from_view].codes(), run[from_copy].codes()) << stride;
  }
}

}  // namespace
}  // namespace vrek::testing

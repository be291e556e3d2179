/*
 * Runs depthwise ops whose names carry no .opt part on inputs small enough to work out by hand,
 * and one on random quantized blocks against a floating-point sum. The first test takes the op's
 * variants through padding, bias, scale and activation, the second its row and column strides.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

TEST(DepthwiseReference, PadsScalesAndActivates) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 3, 1}}, {1, 2, 3});
  // Two filters for the one channel: 1, 10, 100, 1000 and 1, 0, 0, 0.
  const HostTensor filter = HostTensor::from_values({"ff", {1, 4, 1, 2}}, {1, 1, 10, 0, 100, 0, 1000, 0});
  const auto layer = [&](const std::string& name, Dims out = {1, 1, 3, 2}) {
    return run_op("DepthwiseConvLayer_" + name + "@ff*3.t*3", {{"ff", out}},
                  {in, filter, HostTensor::shape({1, 1, 1, 1}), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0, -2}),
                   HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 3})});
  };
  // One column is padded on the left, so the first sum is 10 + 200 + 3000. The bias goes in before
  // the scale: the second filter gives (0 - 2) * 3 = -6.
  EXPECT_THAT(layer("same").output().values(), ElementsAre(3210, -6, 321, -3, 32, 0));
  // Nothing is padded on the left, and taps past the right end add nothing: the last column gives
  // 3 * 1, and (3 - 2) * 3 for the second filter.
  EXPECT_THAT(layer("valid").output().values(), ElementsAre(321, -3, 32, 0, 3, 3));
  EXPECT_THAT(layer("valid_relu").output().values(), ElementsAre(321, 0, 32, 0, 3, 3));
  EXPECT_THAT(layer("valid_relu6").output().values(), ElementsAre(6, 0, 6, 0, 3, 3));
  // Upright, the same filter pads rows as it padded columns: one above, two below.
  const OpRun upright = run_op(
      "DepthwiseConvLayer_same@ff*3.t*3", {{"ff", {1, 3, 1, 2}}},
      {in.as({"ff", {1, 3, 1, 1}}), filter.as({"ff", {4, 1, 1, 2}}), HostTensor::shape({1, 1, 1, 1}),
       HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0, -2}), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 3})});
  EXPECT_THAT(upright.output().values(), ElementsAre(3210, -6, 321, -3, 32, 0));
  // Two filters on one channel need two output channels, and the output's batch must match the
  // input's.
  EXPECT_NE(layer("valid", {1, 1, 3, 1}).status, 0);
  EXPECT_NE(layer("valid", {2, 1, 3, 2}).status, 0);
}

TEST(DepthwiseReference, ConvolvesQuantizedBlocksWithUnequalStrides) {
  const HostTensor in = HostTensor::random({"cH", {2, 7, 9, 3}, {30000, 0.001f}, {0, 5, 3, 0}}, 1);
  const HostTensor filter = HostTensor::random({"fB", {2, 3, 3, 1}, {128, 0.01f}}, 2);
  const OpRun run = run_op("DepthwiseConv2d_valid@cH*2.fB.t*2", {{"cH", {2, 3, 3, 3}, {32768, 0.01f}}},
                           {in, filter, HostTensor::shape({1, 2, 3, 1}), HostTensor::scalar(0.5f)});
  // Row strides of 2 and column strides of 3 read different pixels if swapped. The op takes a
  // single scale, 0.5, and no bias.
  const auto expected = [&](const Index& at) {
    double sum = 0;
    for_each_index({2, 3}, [&](const Index& tap) {
      sum +=
          in.value({at[0], 2 * at[1] + tap[0], 3 * at[2] + tap[1], at[3]}) * filter.value({tap[0], tap[1], at[3], 0});
    });
    return 0.5 * sum;
  };
  // Little more than the half code that rounding to nearest costs.
  EXPECT_LE(run.output().largest_error(expected), 0.51);
}

}  // namespace
}  // namespace vrek::testing

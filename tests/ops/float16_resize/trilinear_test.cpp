/*
 * Checks the trilinear resize, which blends rows, columns and channels, against a model in double
 * precision. The row and column scales go in as operands, while the model derives the channel
 * scale from the channel counts of input and output. Each output index is turned into two
 * neighbours and a fraction per axis, and the eight corners are summed with the products of their
 * weights. Further tests cover exact copies, a single channel and a batch count that does not
 * match.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// Of the eight scalars only the third and the fifth carry a scale. The others hold 99, so that a
// scale taken from a wrong place would spoil the result.
std::vector<HostTensor> operands(const HostTensor& in, float row_scale, float column_scale) {
  std::vector<HostTensor> list = {in};
  for (int i = 1; i <= 8; ++i) {
    list.push_back(HostTensor::scalar(i == 3 ? row_scale : i == 5 ? column_scale : 99.0f));
  }
  return list;
}

// The two neighbours and the fraction of a half-pixel position, in double precision.
struct Tap {
  int first, second;
  double fraction;
};
Tap tap(int o, double scale, int size) {
  // At scale 0.5, output 0 lies at -0.25 and is clamped to 0, and output 1 lies at 0.25.
  const double at = std::max(0.0, (o + 0.5) * scale - 0.5);
  // Past the end both neighbours are the last element: output 5 of size 3 at scale 0.5 lies at
  // 2.25, and the weights 0.75 and 0.25 both fall on element 2.
  const int first = std::min(int(std::floor(at)), size - 1);
  return {first, std::min(first + 1, size - 1), at - std::floor(at)};
}

TEST(ResizeTrilinearFp16, InterpolatesRowsColumnsAndChannels) {
  const HostTensor in = HostTensor::random({"ce", {2, 3, 5, 40}, {}, {0, 2, 1, 0}}, 5, 0, 1);
  struct Case {
    Dims out;
    float row_scale, column_scale;
  };
  const Case cases[] = {{{2, 6, 10, 79}, 0.5f, 0.5f}, {{2, 2, 4, 20}, 1.5f, 1.25f}, {{2, 3, 5, 40}, 1, 1}};
  for (const Case& c : cases) {
    for (const char* signature : {"ResizeTrilinear.fp16@ce*2.t*8", "ResizeTrilinear.fp16.tcm@Ce*2.t*8"}) {
      const std::string type = std::string(signature).find(".tcm") != std::string::npos ? "Ce" : "ce";
      // Input and output are padded differently, so the two cannot share their offsets.
      const OpRun run = run_op(signature, {{type, c.out, {}, {0, 1, 3, 0}}},
                               operands(in.as({type, in.dims(), {}, {0, 2, 1, 0}}), c.row_scale, c.column_scale));
      ASSERT_EQ(run.status, 0) << signature;
      // The ends of the channel axis set its scale: 39 / 78 = 0.5 for 79 output channels, and 1
      // for 40.
      const double depth_scale = double(39) / double(c.out[3] - 1);
      const double error = run.output().largest_error([&](const Index& o) {
        const Tap y = tap(o[1], c.row_scale, 3), x = tap(o[2], c.column_scale, 5), z = tap(o[3], depth_scale, 40);
        double sum = 0;
        for (const auto& [row, wy] : {std::pair{y.first, 1 - y.fraction}, {y.second, y.fraction}}) {
          for (const auto& [column, wx] : {std::pair{x.first, 1 - x.fraction}, {x.second, x.fraction}}) {
            for (const auto& [channel, wz] : {std::pair{z.first, 1 - z.fraction}, {z.second, z.fraction}}) {
              sum += wy * wx * wz * in.value({o[0], row, column, channel});
            }
          }
        }
        return sum;
      });
      // Inputs lie between 0 and 1, where 1/1024 is two float16 steps just below 1.
      EXPECT_LE(error, 1.0 / 1024) << signature << " " << &c - cases;
      // This case has a scale of 1 on all three axes, so each position is whole and the values
      // must be equal, not just close.
      if (c.row_scale == 1) {
        EXPECT_EQ(run.output().values(), in.values()) << "unit scales copy";
      }
    }
  }
}

TEST(ResizeTrilinearFp16, OneChannelIsCopiedAndSubnormalsPassExactly) {
  // With one channel on both sides the channel scale is 0 / 0, and channel 0 is read with weight 1.
  // A subnormal converts exactly (an infinity would make its neighbours NaN, as a weight of 0 times it is NaN).
  HostTensor in = HostTensor::random({"ce", {1, 2, 3, 1}}, 2, -4, 4);
  in.set_value({0, 1, 2, 0}, 0x1p-24);
  const OpRun run = run_op("ResizeTrilinear.fp16@ce*2.t*8", {{"ce", {1, 2, 3, 1}}}, operands(in, 1, 1));
  ASSERT_EQ(run.status, 0);
  // Compared exactly, because a subnormal flushed to zero would pass within a tolerance.
  EXPECT_EQ(run.output().values(), in.values());
  // Twice the height: output row 0 lies at -0.25, which reads row 0 alone.
  const HostTensor rows = HostTensor::from_values({"ce", {1, 2, 1, 1}}, {1, 3});
  const OpRun doubled = run_op("ResizeTrilinear.fp16@ce*2.t*8", {{"ce", {1, 4, 1, 1}}}, operands(rows, 0.5f, 1));
  // Rows 1 and 2 lie at 0.25 and 0.75, giving 1.5 and 2.5; row 3 lies at 1.25, beyond the last
  // input row, and repeats it.
  EXPECT_EQ(doubled.output().values(), (std::vector<double>{1, 1.5, 2.5, 3}));
}

TEST(ResizeTrilinearFp16, RefusesAnOutputOfOtherBatches) {
  const HostTensor in = HostTensor::random({"ce", {1, 2, 3, 4}}, 3, -4, 4);
  // Only the batch count differs between input and output.
  EXPECT_EQ(run_op("ResizeTrilinear.fp16@ce*2.t*8", {{"ce", {2, 2, 3, 4}}}, operands(in, 1, 1)).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

/*
 * Runs the 3-D convolutions and the op that folds frames into channels, and compares them with
 * plain reference sums or index formulas. Inputs and filters are computed from their indices, and
 * the references read them back by value. The convolutions take their operands in a fixed order:
 * activations, filter, bias, strides, pads, group count, dilations and scales. Refusals are told
 * apart by status, and one of them by its log line too.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

constexpr int32_t kConv3dFatal = -1;

// Each axis has a factor of its own, here and in kernel_value, so mixing up two axes changes the
// result instead of cancelling out.
double volume_value(const Index& at) { return std::sin(0.4 * at[1] + 0.6 * at[2] + 0.8 * at[3] + 1.2 * at[4] + at[0]); }
double kernel_value(const Index& at) { return std::cos(0.3 * at[0] + 0.5 * at[1] + 0.7 * at[2] + 0.9 * at[3] + at[4]); }

HostTensor factor(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {static_cast<double>(value)}); }

// The small operands: strides and dilations along the last axis, pads along the third.
HostTensor along_depth(std::vector<double> values) { return HostTensor::from_values({"ff", {1, 1, 1, 3}}, values); }
HostTensor along_width(std::vector<double> values) { return HostTensor::from_values({"ff", {1, 1, 3, 1}}, values); }

// Output [b, y0, y1, y2, oc] at stride 1, pad 1 and dilation 1, by the sum over the taps that lie inside.
double padded_sum(const HostTensor& in, const HostTensor& filter, const Index& at) {
  // Matches the bias row {0, 0.25, 0.5} of the test below, so the two must be changed together.
  double sum = 0.25 * at[4];  // the bias
  for (int f0 = 0; f0 < 3; ++f0) {
    for (int f1 = 0; f1 < 3; ++f1) {
      for (int f2 = 0; f2 < 3; ++f2) {
        // The pad of 1 moves the window back by one: output 0 looks at inputs -1, 0 and 1.
        const int x0 = at[1] - 1 + f0, x1 = at[2] - 1 + f1, x2 = at[3] - 1 + f2;
        // The limits are the test input's sizes of 3, 4 and 4. Skipping a tap equals reading a
        // zero, so a corner output sums 2 * 2 * 2 = 8 of the 27 taps.
        if (x0 < 0 || x1 < 0 || x2 < 0 || x0 >= 3 || x1 >= 4 || x2 >= 4) continue;
        for (int c = 0; c < 2; ++c) sum += in.value({at[0], x0, x1, x2, c}) * filter.value({f0, f1, f2, c, at[4]});
      }
    }
  }
  return sum;
}

TEST(Conv3d, BatchedFormPadsWithZerosAndUsesTheScaleAsItIs) {
  const HostTensor in = HostTensor::from_formula({"f5f", {2, 3, 4, 4, 2}}, volume_value);
  const HostTensor filter = HostTensor::from_formula({"f5f", {3, 3, 3, 2, 3}}, kernel_value);
  const HostTensor bias = row_of("ff", {0, 0.25, 0.5});
  // The pad of 1.7 must act as 1, since the reference assumes 1. The group count of 5 must have no
  // effect, as the reference sums over both input channels.
  const auto run = [&](const HostTensor& scales) {
    return run_op(
        "VREK_Conv3d_w_scale_batch@t*9", {{"f5f", {2, 3, 4, 4, 3}}},
        {in, filter, bias, along_depth({1, 1, 1}), along_width({1.7, 1, 1}), real(5), along_depth({1, 1, 1}), scales});
  };
  const OpRun ones = run(row_of("ff", {1, 1, 1}));
  ASSERT_EQ(ones.status, 0);
  EXPECT_LE(ones.output().largest_error([&](const Index& at) { return padded_sum(in, filter, at); }), 1e-5);
  // A scale of 0 is not replaced by a default, and it multiplies the bias too; otherwise channel 1
  // would come out as 0.25.
  const OpRun zeros = run(row_of("ff", {0, 0, 0}));
  ASSERT_EQ(zeros.status, 0);
  EXPECT_THAT(zeros.output().values(), ::testing::Each(0.0));
  // A negative stride or dilation has no meaning.
  for (const auto& [strides, dilations] : {std::pair{along_depth({1, -1, 1}), along_depth({1, 1, 1})},
                                           std::pair{along_depth({1, 1, 1}), along_depth({1, 1, -1})}}) {
    // The shapes and the other operands are those of the good run, so the negative entry is the
    // sole reason to refuse.
    EXPECT_EQ(run_op("VREK_Conv3d_w_scale_batch@t*9", {{"f5f", {2, 3, 4, 4, 3}}},
                     {in, filter, bias, strides, along_width({1, 1, 1}), real(5), dilations, row_of("ff", {1, 1, 1})})
                  .status,
              kBadParameter);
  }
}

// A filter or an activation that holds only sizes has no values, and no room is made for its sizes' worth.
TEST(Conv3d, OperandsWithoutValuesAreRefused) {
  const HostTensor in = HostTensor::from_formula({"f5f", {2, 3, 4, 4, 2}}, volume_value);
  const HostTensor filter = HostTensor::from_formula({"f5f", {3, 3, 3, 2, 3}}, kernel_value);
  struct Case {
    const char* what;
    HostTensor in, filter;
  };
  // The first filter claims 2147483647 * 3 * 4 * 31 elements, about 799 billion, so the op has to
  // refuse before it reserves memory by those sizes. The other two have the right sizes and lack
  // just the values.
  const Case cases[] = {
      {"a filter of vast sizes", in, HostTensor::shape({2147483647, 3, 4, 31})},
      {"a filter of sizes alone", in, HostTensor::shape({3, 3, 3, 2, 3})},
      {"activations of sizes alone", HostTensor::shape({2, 3, 4, 4, 2}), filter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_op("VREK_Conv3d_w_scale_batch@t*9", {{"f5f", {2, 3, 4, 4, 3}}},
                     {c.in, c.filter, row_of("ff", {0, 0.25, 0.5}), along_depth({1, 1, 1}), along_width({1, 1, 1}),
                      real(5), along_depth({1, 1, 1}), row_of("ff", {1, 1, 1})})
                  .status,
              kConv3dFatal)
        << c.what;
  }
  // The grouped form without a group count.
  EXPECT_EQ(run_op("VREK_Conv3d_w_scale@t*9", {{"ff", {3, 2, 3, 6}}},
                   {HostTensor::from_formula({"ff", {3, 3, 3, 8}}, volume_value),
                    HostTensor::from_formula({"f5f", {1, 2, 1, 4, 6}}, kernel_value), row_of("ff", {}, 6),
                    along_depth({1, 1, 1}), along_width({0, 0, 0}), HostTensor(TensorSpec{"fB", {1, 1, 1, 0}}),
                    along_depth({1, 1, 1}), filled(channels("ff", 6), 2)})
                .status,
            kConv3dFatal);
}

TEST(Conv3d, GroupsReadTheirOwnChannels) {
  const HostTensor in = HostTensor::from_formula({"ff", {3, 3, 3, 8}}, volume_value);
  // Eight channels in two groups give four filter inputs. The kernel is 2 long on the second axis,
  // so without padding 3 rows become 2.
  const HostTensor filter = HostTensor::from_formula({"f5f", {1, 2, 1, 4, 6}}, kernel_value);
  // The bias adds nothing and the scales are all 2, which is why the references below return twice
  // the sum.
  const auto run = [&](float groups) {
    return run_op("VREK_Conv3d_w_scale@t*9", {{"ff", {3, 2, 3, 6}}},
                  {in, filter, row_of("ff", {}, 6), along_depth({1, 1, 1}), along_width({0, 0, 0}), real(groups),
                   along_depth({1, 1, 1}), filled(channels("ff", 6), 2)});
  };
  const OpRun two = run(2);
  ASSERT_EQ(two.status, 0);
  // Outputs 3 to 5 read channels 4 to 7 against filter inputs 0 to 3.
  EXPECT_LE(two.output().largest_error([&](const Index& at) {
    double sum = 0;
    for (int f1 = 0; f1 < 2; ++f1) {
      // The division is a whole-number one: output 4 gives 4 / 3 = 1, so it reads channels 4 + c,
      // while the filter is still indexed by c alone.
      for (int c = 0; c < 4; ++c)
        sum += in.value({at[0], at[1] + f1, at[2], at[3] / 3 * 4 + c}) * filter.value({0, f1, 0, c, at[3]});
    }
    return 2 * sum;
  }),
            1e-5);
  // As many groups as outputs: output o reads channel o alone.
  const OpRun six = run(6);
  ASSERT_EQ(six.status, 0);
  EXPECT_LE(six.output().largest_error([&](const Index& at) {
    // 8 channels do not divide by 6, yet the op succeeds: channels 6 and 7 go unread, and of the
    // filter's four inputs only input 0 counts.
    double sum = 0;
    for (int f1 = 0; f1 < 2; ++f1)
      sum += in.value({at[0], at[1] + f1, at[2], at[3]}) * filter.value({0, f1, 0, 0, at[3]});
    return 2 * sum;
  }),
            1e-5);
  // With a group count of 0 the output keeps its poison.
  EXPECT_TRUE(std::ranges::all_of(run(0).output().storage(), [](uint8_t byte) { return byte == kPoison; }));
}

TEST(Conv3d, FoldingFramesPutsEachIntoItsChannelBlock) {
  // Within a frame the codes span at most 7 * 3 + 15 = 36, less than the 50 between frames, so a
  // code tells which frame it came from. The largest is 186, so nothing wraps at 256.
  const auto code = [](const Index& at) { return (at[0] * 50 + at[3] * 3 + at[4]) % 256; };
  // A factor of 2 turns 4 frames of 8 channels into 2 frames of 16.
  const HostTensor in = HostTensor::from_formula({"f5B", {4, 3, 3, 8, 16}}, code);
  const OpRun run = run_op("Conv3D.weightsF2D@f5B*2.fi", {{"f5B", {2, 3, 3, 16, 16}}}, {in, factor(2)});
  ASSERT_EQ(run.status, 0);
  // Frame 3 lands in frame 1, channels 8 to 15.
  EXPECT_EQ(run.output().largest_error([&](const Index& at) {
    // Frames are dealt out by the output's frame count, not in neighbouring pairs: output frame 0
    // holds input frames 0 and 2, and output frame 1 holds 1 and 3.
    return code({at[0] + 2 * (at[3] / 8), at[1], at[2], at[3] % 8, at[4]});
  }),
            0);

  const LogCapture log(VELKOR_LOG_ERROR);
  // 4 frames over a factor of 2 must give 2, and the output offers 3.
  EXPECT_EQ(run_op("Conv3D.weightsF2D@f5B*2.fi", {{"f5B", {3, 3, 3, 16, 16}}}, {in, factor(2)}).status, kConv3dFatal);
  EXPECT_TRUE(log.contains("conv3d:188::ERROR:Expected spatial depth to be 2 got 3")) << log.text();
  // A factor of 0 cannot divide the frames. It has a status of its own, apart from the one for a
  // wrong output size.
  EXPECT_EQ(run_op("Conv3D.weightsF2D@f5B*2.fi", {{"f5B", {2, 3, 3, 16, 16}}}, {in, factor(0)}).status, kBadParameter);
}

TEST(Conv3d, FoldingRequantizesBytesAndKeepsHalfFloatBits) {
  // With zero 4 and step 1, codes 6 and 8 are 2.0 and 4.0, which step 0.5 and zero 0 write as 4
  // and 8.
  const HostTensor bytes = HostTensor::from_codes({"f5B", {2, 1, 1, 1, 1}, {4, 1.0f}}, {6, 8});
  const OpRun requantized =
      run_op("Conv3D.weightsF2D@f5B*2.fi", {{"f5B", {1, 1, 1, 2, 1}, {0, 0.5f}}}, {bytes, factor(2)});
  ASSERT_EQ(requantized.status, 0);
  EXPECT_THAT(requantized.output().codes(), ::testing::ElementsAre(4, 8));
  // Both values are exact in half precision, so they can be compared for equality.
  const HostTensor halves = HostTensor::from_values({"f5e", {2, 1, 1, 1, 1}}, {1.5, -0.25});
  const OpRun copied = run_op("Conv3D.weightsF2D@f5e*2.fi", {{"f5e", {1, 1, 1, 2, 1}}}, {halves, factor(2)});
  ASSERT_EQ(copied.status, 0);
  EXPECT_THAT(copied.output().values(), ::testing::ElementsAre(1.5, -0.25));
}

}  // namespace
}  // namespace vrek::testing

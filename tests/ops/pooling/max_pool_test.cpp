/*
 * Runs max-pooling ops on host tensors and compares the results with maxima taken straight from
 * the input. Operands go through pool(), or run_op directly where an op needs others, and
 * error_of() rebuilds the expected element from the window it covers. Where rounding is the
 * question, exact codes are compared instead. A LogCapture is created ahead of the run it
 * observes, because its text tells whether an op fell back to the reference.
 */
#include "testing/layers/max_pool.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/kernels/windows/window_values.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Window and stride travel as two extra shape operands, in that order after the input.
OpRun pool(const std::string& signature, const TensorSpec& out, const HostTensor& in, const Dims& window,
           const Dims& stride) {
  return run_op(signature, {out}, {in, HostTensor::shape(window), HostTensor::shape(stride)});
}

// Multiplying the three leading axes by their strides gives the window's first input element; the
// channel stays. With a stride of {1, 2, 3, 1}, output (2, 4, 5, 7) starts at (2, 8, 15, 7). Axis
// 0 is scaled too because volumes stride over it.
double error_of(const HostTensor& out, const HostTensor& in, const Dims& window, const Dims& stride) {
  return out.largest_error([&](Index at) {
    for (size_t axis = 0; axis < 3; ++axis) at[axis] *= stride[axis];
    return std::ranges::max(window_values(in, at, window));
  });
}

TEST(MaxPool, BlocksAgreeWithTheFormulaForEveryKindOfWindow) {
  struct Case {
    uint32_t height, width, down, across;
    Dims pad = {};
    Dims out_pad = {};
  };
  const Case kCases[] = {
      {2, 2, 2, 2},
      {2, 2, 2, 2, {0, 1, 0, 0}},
      {2, 2, 2, 2, {0, 8, 8, 32}, {0, 3, 5, 0}},
      {3, 3, 2, 2},
      {3, 3, 2, 2, {0, 7, 7, 0}},
      {3, 3, 2, 2, {0, 2, 3, 0}},
      {2, 2, 4, 4},
      {3, 3, 1, 1, {0, 7, 7, 0}},
      {5, 5, 1, 1, {0, 6, 6, 0}},
      {7, 7, 4, 4},
      {5, 5, 2, 2, {0, 6, 6, 0}},
      {3, 3, 1, 2, {0, 7, 7, 0}},
      {7, 7, 3, 3},
      {2, 1, 2, 1},
      {1, 2, 1, 2},
      {4, 9, 1, 1},
      {3, 4, 5, 2},
  };
  const Quantization in_quant{100, 0.5f};
  for (const std::string type : {"CB", "CH"}) {
    for (const Case& c : kCases) {
      const HostTensor in = HostTensor::random({type, {2, 13, 19, 40}, in_quant, c.pad}, 1);
      const Dims window{1, c.height, c.width, 1}, stride{1, c.down, c.across, 1};
      const Dims dims{2, (13 - c.height) / c.down + 1, (19 - c.width) / c.across + 1, 40};
      // The second encoding moves the offset by 10 codes at the same step, so no rounding is due.
      // The third has a step four times the input's, so a result may be off by half a step, with
      // 0.01 of slack.
      for (const auto& [quant, tolerance] : {std::pair{in_quant, 0.0}, {{90, 0.5f}, 0.0}, {{7, 2.0f}, 0.51}}) {
        SCOPED_TRACE(::testing::Message() << type << " case " << &c - kCases << " offset " << quant.offset);
        const LogCapture log;
        const OpRun run =
            pool("MaxPool_valid.tcm@" + type + "*2.s4*2", {type, dims, quant, c.out_pad}, in, window, stride);
        ASSERT_EQ(run.status, 0);
        EXPECT_LE(error_of(run.output(), in, window, stride), tolerance);
        // Correct values would not reveal a lost fast path, since the reference produces them as
        // well.
        EXPECT_FALSE(log.contains("using reference"));
      }
    }
  }
}

TEST(MaxPool, FixedPointRoundsHalvesUpWhereTheReferenceRoundsToEven) {
  const HostTensor in = HostTensor::from_codes({"cB", {1, 1, 1, 4}, {4, 1}}, {5, 7, 9, 3});
  const TensorSpec out{"cB", {1, 1, 1, 4}, {10, 2}};
  const Dims ones{1, 1, 1, 1};
  // The step ratio is 1/2 and the window a single pixel, so 5 becomes (5 - 4) / 2 + 10 = 10.5: 11
  // rounding up, 10 rounding to even. Likewise 9 becomes 12.5, hence 13 or 12, while 11.5 and 9.5
  // round alike both ways.
  EXPECT_THAT(pool("MaxPool_valid@cB*2.s4*2", out, in, ones, ones).output().codes(), ElementsAre(11, 12, 13, 10));
  EXPECT_THAT(pool("MaxPool_valid@t*2.s4*2", out, in, ones, ones).output().codes(), ElementsAre(10, 12, 12, 10));
}

// The scale word of a ratio below 1/2 shifts left by up to 6 before its multiplier and rounds twice; a ratio from 1/2
// to 1 shifts not at all and rounds once. For 0.3571 the multiplier is 0x5B6B with shifts 6 and 7, so that 109 - 4
// becomes 6720, the product 4799 and the result (4799 + 64) / 128 + 10 = 47, where (109 - 4) * 0.3571 + 10 would be
// 47.4955 and a left shift of 5 would give 48. For 0.55 (0x4666), 14 - 4 becomes 5 + 10 = 15, where shifts of 6 and
// 6 would give 16.
TEST(MaxPool, FixedPointShiftsAsItsScaleWordSays) {
  struct Case {
    float step;
    std::vector<double> codes, expected;
  };
  const Dims ones{1, 1, 1, 1};
  for (const Case& c :
       {Case{0.3571f, {109, 123, 110, 255}, {47, 52, 48, 100}}, Case{0.55f, {14, 34, 15, 255}, {15, 26, 16, 148}}}) {
    const HostTensor in = HostTensor::from_codes({"cB", {1, 1, 1, 4}, {4, c.step}}, c.codes);
    const OpRun run = pool("MaxPool_valid@cB*2.s4*2", {"cB", {1, 1, 1, 4}, {10, 1}}, in, ones, ones);
    // A wrong shift may cost just one code, so the match is exact. Code 34 shows the multiplier's
    // own rounding: 0x4666 / 32768 is 0.549988, so 30 becomes 16.4996 and the result 26, where
    // 16.5 rounded up would give 27.
    EXPECT_EQ(run.output().codes(), c.expected) << c.step;
  }
}

TEST(MaxPool, FallsBackToTheReferenceWithAWarning) {
  struct Case {
    float out_step;
    uint32_t stride;
    uint32_t depth_pad;
    bool warns;
    uint32_t width = 2;
  };
  // The input's step is 1, so the first four cases bracket the accepted scale: ratios of 63 and
  // 1/256 stay quiet, 64 and 1/257 warn. A stride of 8 is quiet at equal steps but warns at a step
  // of 2. In the last pair, 31 + 32 * 7 = 255 is quiet and 32 + 32 * 7 = 256 warns.
  for (const Case c : {Case{1.0f / 64, 2, 0, true},
                       {1.0f / 63, 2, 0, false},
                       {256, 2, 0, false},
                       {257, 2, 0, true},
                       {1, 8, 0, false},
                       {2, 8, 0, true},
                       {1, 9, 0, true},
                       {1, 10, 0, true},
                       {1, 2, 5, true},
                       // A window and 32 strides that reach past 255 columns.
                       {1, 7, 0, false, 31},
                       {1, 7, 0, true, 32}}) {
    const HostTensor in = HostTensor::random({"cB", {1, 11, 40, 3}, {200, 1}, {0, 0, 0, c.depth_pad}}, 2);
    const Dims window{1, 2, c.width, 1}, stride{1, c.stride, c.stride, 1};
    const LogCapture log;
    const OpRun run = pool("MaxPool_valid@cB*2.s4*2", {"cB", {1, 2, 2, 3}, {128, c.out_step}}, in, window, stride);
    // Falling back must not cost accuracy, so one bound covers quiet and warning cases alike.
    EXPECT_LE(error_of(run.output(), in, window, stride), 0.51);
    EXPECT_EQ(log.contains("maxpool:34:WARNING:maxpool using reference.... "), c.warns) << c.out_step << c.stride;
  }
}

TEST(MaxPool, TheReferenceSkipsNansAndClipsWindows) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 3, 1}}, {-3, NAN, -5});
  // Windows two columns wide start at columns 0, 2 and 4 of a row of three. The first passes over
  // the NaN, the second finds -5 and nothing beyond it, and the third has no input at all, which
  // yields the lowest float.
  EXPECT_THAT(pool("MaxPool_valid@ff*2.s4*2", {"ff", {1, 1, 3, 1}}, in, {1, 2, 2, 1}, {1, 1, 2, 1}).output().values(),
              ElementsAre(-3, -5, std::numeric_limits<float>::lowest()));
}

// Every slice pools the whole tensor through the reference, each in working room of its own: slices that shared one
// read each other's windows, and past the room's end.
TEST(MaxPool, TheReferenceRunsOnSeveralSlices) {
  const HostTensor in = HostTensor::random({"ff", {3, 33, 47, 12}}, 8);
  const Dims window{1, 5, 3, 1}, stride{1, 2, 3, 1};
  // Interference between slices depends on timing, so a single round could miss it.
  for (int round = 0; round < 4; ++round) {
    const OpRun run = run_op("MaxPool_valid@ff*2.s4*2", {{"ff", {3, 15, 15, 12}}},
                             {in, HostTensor::shape(window), HostTensor::shape(stride)}, {.slices = 4});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(error_of(run.output(), in, window, stride), 0);
  }
}

TEST(MaxPool, PoolsVolumes) {
  for (const std::string type : {"fB", "fH", "fe"}) {
    const HostTensor in = HostTensor::random({type, {5, 4, 7, 3}}, 3);
    const Dims window{3, 2, 2, 1}, stride{2, 1, 3, 1};
    const OpRun run = pool("MaxPool3d_valid@" + type + "*2.s4*2", {type, {2, 3, 2, 3}}, in, window, stride);
    EXPECT_EQ(error_of(run.output(), in, window, stride), 0) << type;
  }
}

TEST(MaxPool, EightByEightCopiesCodesOfEveryBatch) {
  const HostTensor in = HostTensor::random({"CB", {2, 16, 72, 33}}, 4);
  const TensorSpec out{"CB", {2, 2, 9, 33}};
  // It picks codes as they are stored, so its output shares the input's encoding (another one is refused).
  const OpRun run = pool("MaxPool_W8x8_S8x8_SE_valid.crt.tcm@CB*2.s4*2", {out.type, out.dims, in.spec().quant}, in,
                         {1, 1, 1, 1}, {1, 1, 1, 1});
  // The operands say 1x1, yet the expected windows are 8x8 with strides of 8: this op's block size
  // does not come from them. 16x72 pixels thus give 2x9.
  EXPECT_EQ(error_of(run.output().as(out), in, {1, 8, 8, 1}, {1, 8, 8, 1}), 0);
}

TEST(MaxPool, AcrossChannelsIgnoresTheirPadding) {
  // Codes stay below kPoison, so a padding channel holding that byte would win the maximum and
  // show up. 40 channels fill one chunk of 32 and 8 channels of the next.
  const HostTensor in = HostTensor::random({"cB", {2, 9, 12, 40}}, 5, 0, kPoison - 1);
  const OpRun run = run_op("Maxpool_ub_Channel@cB*2", {{"cB", {2, 9, 12, 1}}}, {in});
  EXPECT_EQ(error_of(run.output(), in, {1, 1, 1, 40}, {1, 1, 1, 1}), 0);
  // An output of a whole chunk holds the maximum in every channel.
  const OpRun chunk = run_op("Maxpool_ub_Channel@cB*2", {{"cB", {2, 9, 12, 32}}}, {in});
  ASSERT_EQ(chunk.status, 0);
  // Resetting the channel makes the window start at channel 0 whichever output channel is checked.
  EXPECT_EQ(chunk.output().largest_error([&](Index at) {
    at[3] = 0;
    return std::ranges::max(window_values(in, at, {1, 1, 1, 40}));
  }),
            0);
}

TEST(MaxPool, RefusesAStrideOfZeroAndAnOutputWithMoreBatchesOrChannels) {
  const HostTensor in = HostTensor::random({"cB", {1, 4, 4, 32}}, 6);
  const Dims two{1, 2, 2, 1};
  EXPECT_NE(pool("MaxPool_valid@cB*2.s4*2", {"cB", {1, 2, 2, 32}}, in, two, {1, 0, 2, 1}).status, 0);
  EXPECT_NE(pool("MaxPool_valid@cB*2.s4*2", {"cB", {2, 2, 2, 32}}, in, two, two).status, 0);
  EXPECT_NE(pool("MaxPool_valid@cB*2.s4*2", {"cB", {1, 2, 2, 33}}, in, two, two).status, 0);
}

TEST(MaxPool, TheLayerSizesItsOutput) {
  const HostTensor in = HostTensor::random({"CB", {1, 9, 20, 8}, {3, 0.1f}}, 7);
  GraphWriter graph;
  const TensorId out = max_pool(graph, graph.preset(in), 3, 2);
  EXPECT_THAT(graph.spec(out).dims, ElementsAre(1, 4, 9, 8));
  EXPECT_LT(error_of(inspect(graph)[out], in, {1, 3, 3, 1}, {1, 2, 2, 1}), 0.01);
}

}  // namespace
}  // namespace vrek::testing

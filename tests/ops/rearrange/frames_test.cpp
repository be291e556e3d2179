#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kFrameFailure = -1;

HostTensor frames_of(int32_t count) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(count)}); }

bool unwritten(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

struct FrameCase {
  TensorSpec deep;  // the tensor with the frames in its depth
  uint32_t frames;
  Quantization other_quant;
  Dims other_pad = {};
};

const FrameCase kFrameCases[] = {
    {{"fB", {2, 3, 4, 12}, {3, 0.5f}}, 3, {1, 0.25f}},
    {{"CB", {2, 5, 7, 40}, {7, 0.5f}, {0, 3, 5, 0}}, 2, {7, 0.5f}, {0, 1, 2, 0}},
    {{"cH", {1, 4, 3, 96}, {100, 2}}, 4, {100, 2}, {0, 5, 3, 0}},
    {{"FH", {3, 2, 2, 6}, {100, 2}}, 2, {90, 1}},
    {{"ce", {2, 3, 2, 40}}, 2, {}},
    {{"Fe", {1, 1, 3, 8}}, 1, {}},
};

TEST(DepthToFrame, FramesOfEachBatchFollowOneAnother) {
  for (const FrameCase& c : kFrameCases) {
    const HostTensor in = HostTensor::random(c.deep, 11);
    const uint32_t depth = c.deep.dims[3] / c.frames;
    const TensorSpec out{
        c.deep.type, {c.deep.dims[0] * c.frames, c.deep.dims[1], c.deep.dims[2], depth}, c.other_quant, c.other_pad};
    const OpRun run = run_op("DepthToFrame@" + c.deep.type + "*2.fi", {out}, {in, frames_of(c.frames)});
    ASSERT_EQ(run.status, 0) << c.deep.type;
    // out[ob, h, w, c] = in[ob / F, h, w, (ob % F) * D + c]
    const int f = int(c.frames), d = int(depth);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      return in.value({o[0] / f, o[1], o[2], (o[0] % f) * d + o[3]});
    }),
              0)
        << c.deep.type;
  }
}

TEST(FrameToDepth, FrameMajorBatchesGoSideBySide) {
  for (const FrameCase& c : kFrameCases) {
    const uint32_t depth = c.deep.dims[3] / c.frames;
    // The quantizations go the way round in which every value is exact.
    const TensorSpec in_spec{
        c.deep.type, {c.deep.dims[0] * c.frames, c.deep.dims[1], c.deep.dims[2], depth}, c.deep.quant, c.deep.pad};
    const HostTensor in = HostTensor::random(in_spec, 12);
    const TensorSpec out{c.deep.type, c.deep.dims, c.other_quant, c.other_pad};
    const OpRun run = run_op("FrameToDepth@" + c.deep.type + "*2.fi", {out}, {in, frames_of(c.frames)});
    ASSERT_EQ(run.status, 0) << c.deep.type;
    // out[ob, h, w, f * D + c] = in[f * B + ob, h, w, c]
    const int d = int(depth), batches = int(c.deep.dims[0]);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      return in.value({(o[3] / d) * batches + o[0], o[1], o[2], o[3] % d});
    }),
              0)
        << c.deep.type;
  }
}

TEST(DepthToFrame, TheTwoBatchOrdersOfTheSameFrames) {
  // a0..a3 = 10..13 and b0..b3 = 20..23.
  const HostTensor deep = HostTensor::from_codes({"fB", {2, 1, 1, 4}}, {10, 11, 12, 13, 20, 21, 22, 23});
  const OpRun split = run_op("DepthToFrame@fB*2.fi", {{"fB", {4, 1, 1, 2}}}, {deep, frames_of(2)});
  ASSERT_EQ(split.status, 0);
  EXPECT_THAT(split.output().codes(), ElementsAre(10, 11, 12, 13, 20, 21, 22, 23));

  const HostTensor stacked = HostTensor::from_codes({"fB", {4, 1, 1, 2}}, {10, 11, 12, 13, 20, 21, 22, 23});
  const OpRun joined = run_op("FrameToDepth@fB*2.fi", {{"fB", {2, 1, 1, 4}}}, {stacked, frames_of(2)});
  ASSERT_EQ(joined.status, 0);
  EXPECT_THAT(joined.output().codes(), ElementsAre(10, 11, 20, 21, 12, 13, 22, 23));

  // With one batch the two undo each other.
  const HostTensor one = HostTensor::random({"cH", {1, 3, 5, 48}, {9, 1}}, 3);
  const OpRun apart = run_op("DepthToFrame@cH*2.fi", {{"cH", {3, 3, 5, 16}, {9, 1}}}, {one, frames_of(3)});
  ASSERT_EQ(apart.status, 0);
  const OpRun back = run_op("FrameToDepth@cH*2.fi", {{"cH", {1, 3, 5, 48}, {9, 1}}}, {apart.output(), frames_of(3)});
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(back.output().codes(), one.codes());
}

TEST(DepthToFrame, MismatchesFailInOrderWithNothingWritten) {
  struct Case {
    const char* op;
    Dims in, out;
    int32_t frames;
    const char* line;
  };
  const Case cases[] = {
      {"DepthToFrame", {2, 1, 1, 8}, {4, 1, 1, 3}, 2, "depth_to_frame:38::ERROR:Expected out depth to be 4 got 3"},
      {"DepthToFrame", {1, 2, 2, 8}, {2, 2, 3, 3}, 2, "depth_to_frame:32::ERROR:Expected matching in and out width"},
      {"DepthToFrame", {1, 2, 2, 8}, {2, 3, 2, 4}, 2, "depth_to_frame:29::ERROR:Expected matching in and out height"},
      {"DepthToFrame", {1, 2, 2, 8}, {3, 2, 2, 4}, 2, "depth_to_frame:35::ERROR:Expected out batch to be 2 got 3"},
      {"DepthToFrame", {1, 2, 2, 8}, {1, 2, 2, 8}, 0, "depth_to_frame:35::ERROR:Expected out batch to be 0 got 1"},
      {"DepthToFrame",
       {1, 2, 2, 8},
       {0, 2, 2, 4},
       0,
       "depth_to_frame:38::ERROR:Expected a frame count of at least 1 got 0"},
      {"FrameToDepth", {8, 1, 1, 2}, {3, 1, 1, 4}, 2, "frame_to_depth:33::ERROR:Expected out batch to be 4 got 3"},
      {"FrameToDepth", {8, 1, 1, 2}, {4, 1, 1, 5}, 2, "frame_to_depth:36::ERROR:Expected out depth to be 4 got 5"},
      {"FrameToDepth", {8, 1, 2, 2}, {4, 1, 1, 4}, 2, "frame_to_depth:30::ERROR:Expected matching in and out width"},
      {"FrameToDepth", {8, 3, 1, 2}, {4, 1, 1, 4}, 2, "frame_to_depth:27::ERROR:Expected matching in and out height"},
      {"FrameToDepth",
       {2, 1, 1, 2},
       {2, 1, 1, 2},
       0,
       "frame_to_depth:33::ERROR:Expected a frame count of at least 1 got 0"},
      {"FrameToDepth",
       {2, 1, 1, 2},
       {2, 1, 1, 2},
       -1,
       "frame_to_depth:33::ERROR:Expected a frame count of at least 1 got -1"},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    const OpRun run = run_op(std::string(c.op) + "@fe*2.fi", {{"fe", c.out}},
                             {HostTensor::random({"fe", c.in}, 2), frames_of(c.frames)});
    EXPECT_EQ(run.status, kFrameFailure) << c.line;
    EXPECT_TRUE(unwritten(run.output()));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing

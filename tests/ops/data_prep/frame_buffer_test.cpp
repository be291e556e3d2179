/*
 * Checks an op that appends new frames to a window of earlier ones and returns the new window with
 * its frame count. Frames carry numbers in their elements, so an expected window is written as a
 * list of frame numbers. One test feeds the window and count back through persistent state over
 * four executions; the others run single appends, built from defaults that each case overrides in
 * part. These cover the registered variants, resets, uneven counts, float16 and the inputs that
 * are refused.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The mode tells at which end of the window the valid frames are packed: with two frames in a
// window of six, kFront gives 1 2 0 0 0 0 and kEnd gives 0 0 0 0 1 2.
constexpr int kFront = 1;
constexpr int kEnd = 2;
constexpr int kZero = 9;  // The zero point of the frames.

const TensorSpec kCount{"fi", {1, 1, 1, 1}};

// Frames along `axis`, in which every element tells its frame and its place. Frame 0 stands for one of zero points.
HostTensor frames(const std::string& type, size_t axis, const std::vector<int>& numbers) {
  TensorSpec spec{type, {2, 2, 2, 2}, {kZero, 1}};
  spec.dims[axis] = numbers.size();
  return HostTensor::from_formula(spec, [&](Index index) {
    // The index along the axis is taken out and set to 0 before the sum, so a frame has the same
    // elements wherever it lands in the window. Along axis 2, frame 7 gives 112 + 8 + 1 = 121 at
    // batch 1, row 0, channel 1. The places add less than 16, so no two frames share a number.
    const int number = numbers[std::exchange(index[axis], 0)];
    return number == 0 ? 0 : 16 * number + 8 * index[0] + 4 * index[1] + 2 * index[2] + index[3];
  });
}

// The window and its count wait for the next execution as persistent state.
GraphWriter streaming_graph(size_t axis, int mode) {
  const TensorSpec window = frames("fB", axis, std::vector<int>(6)).spec();
  GraphWriter graph;
  const TensorId in = graph.input(frames("fB", axis, {0, 0}).spec());
  const TensorId window_state = graph.declare_persistent_state(window);
  const TensorId count_state = graph.declare_persistent_state(kCount);
  const TensorId unread = graph.shape({0, 0, 0, 0});
  // The operands are the previous window, its count, the new frames, the maximum of 6, the axis,
  // the stride of 2 and the mode. The first two are read from the persistent state.
  const auto next =
      graph.op_with_outputs("buffer_a8@fB.fi.fB.fi.fB.t*4", {window, kCount},
                            {graph.op("*Input@t.s4*3.", window, {window_state, unread, unread}),
                             graph.op("*Input@t.s4*3.", kCount, {count_state, unread, unread}), in, graph.scalar(6),
                             graph.scalar(int32_t(axis)), graph.scalar(2), graph.scalar(mode)});
  // Writes the new window and count to the state tensors that the two input ops read, which is
  // what makes the next execution continue from this one.
  graph.op_with_outputs("*Output@fB.s4*2.", {}, {next[0], unread, window_state});
  graph.op_with_outputs("*Output@fi.s4*2.", {}, {next[1], unread, count_state});
  for (const TensorId result : next) graph.output(result);
  return graph;
}

TEST(FrameBuffer, FillsUpAndThenSlidesFromOneExecutionToTheNext) {
  struct Step {
    std::vector<int> in, at_front, at_end;
    int count;
  };
  // The window fills by two frames a step. At the fourth, 6 + 2 exceeds the maximum of 6, so the
  // stride drops the two oldest frames and the count stays at 6.
  const Step steps[] = {
      {{1, 2}, {1, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 2}, 2},
      {{3, 4}, {1, 2, 3, 4, 0, 0}, {0, 0, 1, 2, 3, 4}, 4},
      {{5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 6},
      {{7, 8}, {3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8}, 6},
  };
  for (size_t axis = 0; axis < 4; ++axis) {
    for (const int mode : {kFront, kEnd}) {
      // The graph is loaded once for all the steps, because each step builds on the state that the
      // one before it left.
      const LoadedGraph loaded(streaming_graph(axis, mode).serialize());
      for (const Step& step : steps) {
        const Execution run = loaded.execute({frames("fB", axis, step.in)});
        EXPECT_EQ(run.outputs[0].codes(), frames("fB", axis, mode == kFront ? step.at_front : step.at_end).codes())
            << "axis " << axis << ", mode " << mode;
        EXPECT_THAT(run.outputs[1].codes(), ElementsAre(step.count));
      }
    }
  }
}

// One execution, with the frames along the width.
struct Append {
  OpRun run(const Variant& variant) const {
    const std::vector<std::string>& types = variant.types;
    std::vector<HostTensor> operands = {frames(types[2], 2, previous),
                                        HostTensor::from_codes(kCount.as(types[3]), {double(current)}),
                                        frames(types[4], 2, in)};
    // Only the reset forms have an operand before the settings, and it shows as a type other than
    // "t" in this place. Its zero offset is 3, so in a quantized type a reset of 0 is stored as
    // code 3, and reading the bare code would reset by mistake.
    if (types[5] != "t") operands.push_back(HostTensor::from_values({types[5], {1, 1, 1, 1}, {3, 1}}, {double(reset)}));
    for (const int setting : {max_frames, axis, stride, mode}) operands.push_back(HostTensor::scalar(setting));
    return run_op(variant.signature, {{types[0], {2, 2, capacity, 2}}, kCount.as(types[1])}, operands);
  }

  std::vector<int> previous = {1, 2, 3, 4, 5, 6};
  std::vector<int> in = {7, 8};
  int current = 2;
  int reset = 0;
  int max_frames = 6;
  int axis = 2;
  int stride = 2;
  int mode = kFront;
  // The frames that the output has room for, set apart from max_frames so that a case can make the
  // output too small.
  uint32_t capacity = 6;
};

TEST(FrameBuffer, EveryPlacementAppends) {
  const auto variants = variants_matching("buffer_(reset_)?a(8|16)@.*");
  // There are 32 placements without a reset and 64 with one, for each of the two widths.
  EXPECT_EQ(variants.size(), 2u * (32 + 64));
  for (const Variant& variant : variants) {
    const OpRun run = Append{}.run(variant);
    EXPECT_EQ(run.output().codes(), frames(variant.types[0], 2, {1, 2, 7, 8, 0, 0}).codes()) << variant.signature;
  }
}

TEST(FrameBuffer, ResetsAndCountsThatAreNotWholeChunks) {
  struct Case {
    Append append;
    std::vector<int> window;
    int count;
  };
  // Any reset other than 0 forgets the earlier frames, whatever its sign. With 3 current frames
  // the new pair goes in at frame 2, after one whole chunk of two, yet the count is 3 + 2 = 5. A
  // stride of 4 leaves 6 - 4 + 2 = 4 frames, and one of 7 leaves a count of 1 with an empty
  // window. Mode 0 takes the current frames from the window's end, as 5 and 6, but packs the
  // result at the front.
  const Case cases[] = {
      {{.current = 6, .reset = -1}, {7, 8, 0, 0, 0, 0}, 2},
      {{.current = 4, .reset = 1, .mode = kEnd}, {0, 0, 0, 0, 7, 8}, 2},
      {{.current = 3}, {1, 2, 7, 8, 0, 0}, 5},
      {{.current = 6, .stride = 4}, {5, 6, 7, 8, 0, 0}, 4},
      {{.current = 6, .stride = 7}, {0, 0, 0, 0, 0, 0}, 1},
      {{.mode = 0}, {5, 6, 7, 8, 0, 0}, 4},
  };
  const Variant variant = variants_matching("buffer_reset_a16@.*").at(0);
  for (const Case& c : cases) {
    const OpRun run = c.append.run(variant);
    EXPECT_EQ(run.output().codes(), frames("fH", 2, c.window).codes()) << &c - cases;
    EXPECT_THAT(run.outputs[1].codes(), ElementsAre(c.count));
  }
}

TEST(FrameBuffer, Float16FillsFromTheEndSlidesAndResets) {
  const auto variants = variants_matching("buffer_(reset_)?fp16@.*");
  EXPECT_EQ(variants.size(), 32u + 64u);
  struct Case {
    Append append;
    std::vector<int> window;
    int count;
  };
  const Case cases[] = {
      {{.previous = {0, 0, 0, 0, 0, 0}, .current = 0, .mode = kEnd}, {0, 0, 0, 0, 7, 8}, 2},
      {{.current = 6}, {3, 4, 5, 6, 7, 8}, 6},
  };
  for (const Variant& variant : variants) {
    for (const Case& c : cases) {
      const OpRun run = c.append.run(variant);
      ASSERT_EQ(run.status, 0) << variant.signature;
      // The comparison is of values, not codes as for the integer forms.
      EXPECT_EQ(run.output().values(), frames("fe", 2, c.window).values()) << variant.signature;
      EXPECT_THAT(run.outputs[1].codes(), ElementsAre(c.count));
    }
  }
  const OpRun reset = Append{.current = 6, .reset = 1}.run(variants_matching("buffer_reset_fp16@.*").at(0));
  EXPECT_EQ(reset.output().values(), frames("fe", 2, {7, 8, 0, 0, 0, 0}).values());
  EXPECT_THAT(reset.outputs[1].codes(), ElementsAre(2));
}

TEST(FrameBuffer, RefusesWhatWouldLeaveTheBuffers) {
  // The stride of 9 is more than the 6 + 2 frames at hand. The capacity of 3 is below the maximum
  // of 6, and the previous window of five frames is one short of it. The axis has to be 0 to 3.
  const std::pair<Append, const char*> cases[] = {
      {{.in = {}}, "no new frames"},
      {{.current = 7}, "more frames than the maximum"},
      {{.axis = 4}, "bad concat dim"},
      {{.current = 6, .stride = 9}, "stride drops more"},
      {{.current = 5}, "do not fit"},
      {{.mode = kEnd, .capacity = 3}, "do not fit"},
      {{.previous = {1, 2, 3, 4, 5}, .mode = kEnd}, "do not fit"},
  };
  const Variant variant = variants_matching("buffer_a8@.*").at(0);
  for (const auto& [append, message] : cases) {
    const LogCapture log;
    EXPECT_EQ(append.run(variant).status, kBadInput) << message;
    EXPECT_TRUE(log.contains(message)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks the op that converts a float16 tensor to floats and writes it as a window straight into a
 * graph output, having no outputs of its own. cast_into builds the graph with a fixed output of 1
 * x 6 x 9 x 40, and the tests compare that output's whole storage. So they see both the written
 * window and anything written outside it, also after a failure.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

constexpr int32_t kCastFailed = -1;

// The op takes the tensor and four shapes, in the order extent, full, start and selector. The
// extent defaults to the tensor's own sizes, and full is only what the op is told: the declared
// output does not follow it, which lets a test make the two disagree.
Inspection cast_into(const HostTensor& in, const Dims& full, const Dims& start, const Dims& selector,
                     const std::optional<Dims>& extent = {}) {
  GraphWriter graph;
  graph.declare_output({"ff", {1, 6, 9, 40}});
  graph.op_with_outputs("*OutputCast_fp16_to_fp32@" + in.spec().type + ".s4*4.", {},
                        {graph.preset(in, {.scattered = true}), graph.shape(extent.value_or(in.dims())),
                         graph.shape(full), graph.shape(start), graph.shape(selector)});
  return inspect(graph);
}

TEST(Float16OutputCast, WritesItsWindowOnly) {
  const Dims full = {1, 6, 9, 40}, start = {0, 2, 3, 5};
  for (const TensorSpec& spec : {TensorSpec{"ce", {1, 3, 5, 20}, {}, {0, 3, 0, 0}}, TensorSpec{"Ce", {1, 3, 5, 20}},
                                 TensorSpec{"fe", {1, 3, 5, 20}}, TensorSpec{"Ce", {1, 3, 5, 20}, {}, {0, 3, 1, 5}}}) {
    const HostTensor in = HostTensor::random(spec, 3, -100, 100);
    const Inspection run = cast_into(in, full, start, {0, 0, 0, 0});
    ASSERT_EQ(run.status, 0) << spec.type;
    HostTensor expected({"ff", full});
    for_each_index(spec.dims, [&](const Index& index) {
      Index to = index;
      // Moves the index into the window: {0, 1, 2, 3} becomes {0, 3, 5, 8}.
      for (size_t axis = 0; axis < 4; ++axis) to[axis] += start[axis];
      // The code of a float element is its value, so no rounding comes between the float16 input
      // and the expected word.
      expected.set_code(to, in.value(index));
    });
    EXPECT_TRUE(run.outputs[0].storage() == expected.storage()) << spec.type;
  }
}

TEST(Float16OutputCast, FailsWithoutADestinationThatFits) {
  const HostTensor in = HostTensor::random({"ce", {1, 3, 5, 20}, {}, {0, 3, 0, 0}}, 4);
  // The last selector entry is the output number that the message names, but a nonzero entry
  // before it fails too. Start 4 with height 3 ends at 7, past 6, and a full depth of 400
  // disagrees with the output's 40 although the window itself would fit.
  for (const auto& [full, start, selector, message] :
       {std::tuple<Dims, Dims, Dims, std::string>{
            {1, 6, 9, 40}, {0, 0, 0, 0}, {0, 0, 0, 7}, "Invalid graph output number: 7!"},
        {{1, 6, 9, 40}, {0, 0, 0, 0}, {0, 0, 1, 0}, "Invalid graph output number: 0!"},
        {{1, 6, 9, 40}, {0, 4, 0, 0}, {0, 0, 0, 0}, "outside its destination"},
        {{1, 6, 9, 400}, {0, 0, 0, 0}, {0, 0, 0, 0}, "outside its destination"}}) {
    const LogCapture log;
    const Inspection run = cast_into(in, full, start, selector);
    EXPECT_EQ(run.status, kCastFailed) << message;
    EXPECT_TRUE(log.contains(message)) << message << ": " << log.text();
    EXPECT_TRUE(run.outputs[0].storage() == HostTensor({"ff", {1, 6, 9, 40}}).storage()) << message;
  }
  // A window of other sizes than the tensor's.
  const Inspection narrower = cast_into(in, {1, 6, 9, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}, Dims{1, 3, 4, 20});
  // This is told apart from a bad destination by its status, and it too must leave the output as
  // it was.
  EXPECT_EQ(narrower.status, kShapeMismatch);
  EXPECT_TRUE(narrower.outputs[0].storage() == HostTensor({"ff", {1, 6, 9, 40}}).storage());
}

}  // namespace
}  // namespace vrek::testing

/*
 * Resizes random images and checks that ops which write straight into a graph output or a
 * persistent state tensor leave there what the plain resize op computes. Most cases build a graph
 * around one such op with a shared helper and run it through the inspector; the state test
 * assembles its own graph and executes a loaded copy. References come from run_op with the same
 * image and axis records, so raw codes can be compared. The refusal cases pair the op with an
 * output number, window or axis record that the destination cannot hold and expect kBadInput.
 */
#include <gtest/gtest.h>

#include "testing/harness/inspector.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

// Places a slice into graph output 0 (or the state tensor), by the destination's shapes and quantization operands.
GraphWriter placing(const std::string& signature, const HostTensor& in, const ResizeAxisRecord& height,
                    const ResizeAxisRecord& width, const DestinationWindow& destination, const TensorSpec& declared,
                    float destination_zero = 3) {
  GraphWriter graph;
  graph.declare_output(declared);
  const std::vector<HostTensor> shapes = destination.shapes();
  // The order follows the signatures used below: one image, two fi axis records, four s4 shapes,
  // then three t scalars. A change in the number of shapes would shift every scalar after them.
  std::vector<TensorId> inputs{graph.preset(in), graph.constant(height.record()), graph.constant(width.record())};
  for (const HostTensor& shape : shapes) inputs.push_back(graph.constant(shape));
  inputs.push_back(graph.scalar(1.0f));
  inputs.push_back(graph.scalar(3.0f));
  inputs.push_back(graph.scalar(destination_zero));
  // The list of outputs is empty because the op yields no tensor of its own. Its result can be
  // seen only in the output declared above.
  graph.op_with_outputs(signature, {}, inputs);
  return graph;
}

Inspection place(const std::string& signature, const HostTensor& in, const ResizeAxisRecord& height,
                 const ResizeAxisRecord& width, const DestinationWindow& destination, const TensorSpec& declared,
                 float destination_zero = 3) {
  return inspect(placing(signature, in, height, width, destination, declared, destination_zero));
}

TEST(OutputResizeBilinearSlice, LandsInItsWindowAsTheSliceOpWouldWriteIt) {
  const HostTensor in = HostTensor::random({"cB", {1, 2, 3, 3}, {3, 1}}, 4);
  const ResizeAxisRecord height{.input_size = 2, .output_size = 4}, width{.input_size = 3, .output_size = 5};
  // The reference uses offset 3 and step 1, the same encoding as the declared output, so equal
  // values mean equal codes and no tolerance is needed.
  const OpRun alone =
      run_op("ResizeBilinear_slice@cB*2.fi*2", {{"cB", {1, 4, 5, 3}, {3, 1}}}, {in, height.record(), width.record()});
  // The 4 by 5 slice starts at row 1 and column 2 of a 6 by 8 destination, so it fills rows 1 to 4
  // and columns 2 to 6. Slice pixel (0, 0) is therefore read back at (1, 2).
  const DestinationWindow destination{{1, 4, 5, 3}, {1, 6, 8, 3}, {0, 1, 2, 0}};
  const Inspection run = place("*OutputResizeBilinear_slice@cB.fi*2.s4*4.t*3.", in, height, width, destination,
                               {"fB", {1, 6, 8, 3}, {3, 1}});
  ASSERT_EQ(run.status, 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(run.outputs[0].code({0, y + 1, x + 2, c}), alone.output().code({0, y, x, c})) << y << " " << x;
      }
    }
  }
}

TEST(OutputResizeBilinearSlice, RefusesMissingOutputsAndWindowsOutsideTheDestination) {
  const HostTensor in = HostTensor::random({"fB", {1, 2, 2, 3}}, 4);
  const ResizeAxisRecord height{.input_size = 2, .output_size = 4}, width{.input_size = 2, .output_size = 4};
  {
    // The capture must exist before the graph executes, or the message would be missed.
    const LogCapture log;
    // The last number counts outputs from 0, so 1 asks for a second output while the graph
    // declares one. The window itself fits, which leaves the output number as the only reason to
    // refuse.
    const DestinationWindow second{{1, 4, 4, 3}, {1, 4, 4, 3}, {0, 0, 0, 0}, false, 1};
    const LoadedGraph graph(
        placing("*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.", in, height, width, second, {"fB", {1, 4, 4, 3}})
            .serialize());
    EXPECT_EQ(graph.execute().status, kBadInput);
    EXPECT_TRUE(log.contains("Graph does not have 2 outputs"));
  }
  // A full shape larger than the declared output would let the window reach past its storage.
  const DestinationWindow larger{{1, 4, 4, 3}, {1, 8, 4, 3}, {0, 4, 0, 0}};
  // Rows 4 to 7 fit the claimed height of 8, since 4 + 4 = 8, but the declared output has only 4
  // rows. A check against the claimed shape alone would accept this.
  EXPECT_EQ(
      place("*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.", in, height, width, larger, {"fB", {1, 4, 4, 3}}).status,
      kBadInput);
}

TEST(OutputResizeBilinearSlice, LandsInAPersistentStateTensor) {
  const HostTensor in = HostTensor::random({"fH", {1, 2, 2, 3}, {3, 1}}, 4);
  const ResizeAxisRecord height{.input_size = 2, .output_size = 3}, width{.input_size = 2, .output_size = 3};
  const TensorSpec spec{"fH", {1, 3, 3, 3}, {3, 1}};
  GraphWriter graph;
  const TensorId dims = graph.shape(spec.dims);
  const TensorId state = graph.declare_persistent_state(spec);
  // Here the flag is true, which selects state tensor 0 instead of a graph output. The window
  // covers the whole tensor from its origin.
  const DestinationWindow destination{spec.dims, spec.dims, {0, 0, 0, 0}, true, 0};
  // The image is a real graph input, not a preset, because the loaded graph is executed with it as
  // an argument.
  std::vector<TensorId> inputs{graph.input(in.spec()), graph.constant(height.record()), graph.constant(width.record())};
  for (const HostTensor& shape : destination.shapes()) inputs.push_back(graph.constant(shape));
  for (const float value : {1.0f, 3.0f, 3.0f}) inputs.push_back(graph.scalar(value));
  graph.op_with_outputs("*OutputResizeBilinear_slice@fH.fi*2.s4*4.t*3.", {}, inputs);
  // The resize op returns nothing that could feed this one, so the state tensor is the only link
  // between them. The read is added after the write.
  graph.output(graph.op("*Input@t.s4*3.", spec, {state, dims, dims}));
  const LoadedGraph loaded(graph.serialize());
  ASSERT_EQ(loaded.execute({in}).status, 0);
  const OpRun alone = run_op("ResizeBilinear_slice@fH*2.fi*2", {spec}, {in, height.record(), width.record()});
  // A later op reads the state back.
  EXPECT_EQ(loaded.execute({in}).outputs[0].codes(), alone.output().codes());
}

TEST(OutputSliceResizeBilinearFlatPack3, WritesThreeBytesAPixelOfTheFourFoldResize) {
  const HostTensor in = HostTensor::random({"FB", {1, 2, 32, 4}}, 6);
  const ResizeAxisRecord height{.input_size = 2, .output_size = 8}, width{.input_size = 32, .output_size = 128};
  const OpRun four =
      run_op("ResizeBilinear_slice_flat@FB*2.fi*2", {{"FB", {1, 8, 128, 4}}}, {in, height.record(), width.record()});
  const DestinationWindow destination{{1, 8, 128, 3}, {1, 8, 128, 3}};
  const Inspection run = place("*OutputSliceResizeBilinear_flat.pack3@FB.fi*2.s4*4.t*3.", in, height, width,
                               destination, {"fB", {1, 8, 128, 3}});
  ASSERT_EQ(run.status, 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 128; ++x) {
      // The reference has four channels a pixel and the packed output three, so the fourth is
      // dropped and the loop stops at channel 2.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(run.outputs[0].code({0, y, x, c}), four.output().code({0, y, x, c}));
    }
  }
  // The packed run would end past a destination of fewer rows.
  const DestinationWindow short_rows{{1, 4, 128, 3}, {1, 4, 128, 3}};
  // The shapes agree with the declared output here, so the refusal has to come from the run's
  // length: the axis records produce 8 * 128 * 3 = 3072 bytes, while the destination holds 4 * 128
  // * 3 = 1536.
  EXPECT_EQ(place("*OutputSliceResizeBilinear_flat.pack3@FB.fi*2.s4*4.t*3.", in, height, width, short_rows,
                  {"fB", {1, 4, 128, 3}})
                .status,
            kBadInput);
}

// Sixteen batches of 2^30 by 2^30 outputs: their bytes wrap 64 bits to 0, and once passed as a run that fits. Rows of
// no columns write nothing, however many the record claims, and are passed over at once.
TEST(OutputSliceResizeBilinearFlatPack3, RefusesRunsPastTheDestinationAndPassesOverEmptyRows) {
  const HostTensor in = HostTensor::random({"FB", {16, 2, 32, 4}}, 6);
  const ResizeAxisRecord huge_height{.input_size = 2, .output_size = 1u << 30};
  const ResizeAxisRecord huge_width{.input_size = 32, .output_size = 1u << 30};
  const ResizeAxisRecord no_width{.input_size = 32, .output_size = 128, .count = 0};
  const DestinationWindow destination{{1, 8, 128, 3}, {1, 8, 128, 3}};
  const TensorSpec declared{"fB", {1, 8, 128, 3}};
  // The product is 16 * 2^30 * 2^30 * 3 = 3 * 2^64 bytes, which is 0 modulo 2^64.
  EXPECT_EQ(place("*OutputSliceResizeBilinear_flat.pack3@FB.fi*2.s4*4.t*3.", in, huge_height, huge_width, destination,
                  declared)
                .status,
            kBadInput);
  // The width record still states 128 outputs, but its count is 0, and that makes the rows empty.
  // The height of 2^30 is then no reason to refuse, and the op reports success.
  EXPECT_EQ(
      place("*OutputSliceResizeBilinear_flat.pack3@FB.fi*2.s4*4.t*3.", in, huge_height, no_width, destination, declared)
          .status,
      0);
}

}  // namespace
}  // namespace vrek::testing

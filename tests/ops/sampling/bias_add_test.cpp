/*
 * Runs bias addition through two op signatures and compares every output element with a sum worked
 * out from the host tensors. One test covers mixed operand and output types, another the sizes an
 * output takes when it was prepared with different ones, and the last a bias of the wrong depth
 * and an input without elements. Refused runs must also leave the output bytes at the poison
 * pattern.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

TEST(BiasAdd, AddsTheBiasOfEachChannelEverywhere) {
  struct Case {
    std::string signature;
    TensorSpec in, bias, out;
  };
  // The last case gives the bias 2 x 2 entries per channel, and the check reads just the one at
  // batch, height and width 0, so the others must not reach the output.
  const Case kCases[] = {
      {"BiasAdd@ff*2.t", {"ff", {2, 3, 4, 5}}, {"ff", {1, 1, 1, 5}}, {"ff", {2, 3, 4, 5}}},
      {"BiasAdd@ff*2.t", {"ff", {2, 3, 4, 5}}, {"fB", {1, 1, 1, 5}, {128, 0.25f}}, {"ff", {2, 3, 4, 5}}},
      {"BiasAdd@t*3", {"fB", {1, 5, 3, 7}, {100, 0.5f}}, {"ff", {1, 1, 1, 7}}, {"cH", {1, 5, 3, 7}, {30000, 0.01f}}},
      {"BiasAdd@t*3", {"ff", {1, 2, 2, 3}}, {"ff", {2, 2, 1, 3}}, {"ff", {1, 2, 2, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - kCases);
    const HostTensor in = HostTensor::random(c.in, 1), bias = HostTensor::random(c.bias, 2);
    const OpRun run = run_op(c.signature, {c.out}, {in, bias});
    ASSERT_EQ(run.status, 0);
    const double tolerance = c.out.type == "ff" ? 0 : 0.5;
    // Both operands are narrowed to float before adding because float outputs are held to a
    // tolerance of 0; a sum kept in double could differ in its last bits.
    EXPECT_LE(run.output().largest_error([&](const Index& at) {
      return static_cast<double>(static_cast<float>(in.value(at)) + static_cast<float>(bias.value({0, 0, 0, at[3]})));
    }),
              tolerance);
  }
}

// The generic form gives its output the input's sizes, as far as the storage that the graph prepared reaches.
TEST(BiasAdd, TheGenericFormGivesItsOutputTheInputsSizes) {
  const HostTensor in = HostTensor::random({"fB", {2, 3, 5, 3}, {100, 0.5f}}, 1);
  const HostTensor bias = HostTensor::random({"ff", {1, 1, 1, 3}}, 2);
  struct Case {
    TensorSpec out;
    int32_t status;
  };
  // The input holds 2 x 3 x 5 x 3 = 90 elements. A flat output needs at least that many in
  // whatever shape, so 60 fail; the blocked 2 x 8 x 4 x 32 fails on its width of 4 against 5.
  const Case kCases[] = {
      {{"ff", {2, 3, 5, 3}}, 0},
      {{"ff", {2, 4, 6, 3}}, 0},  // More elements, in other sizes.
      {{"ff", {1, 1, 1, 90}}, 0},
      {{"cH", {2, 3, 5, 4}, {30000, 0.01f}}, 0},  // In blocks, each size at least the input's.
      {{"cH", {2, 8, 8, 3}, {30000, 0.01f}}, 0},
      {{"ff", {2, 3, 5, 2}}, kShapeMismatch},                   // Too few elements.
      {{"cH", {2, 8, 4, 32}, {30000, 0.01f}}, kShapeMismatch},  // One size short, however large the rest.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out.type + ::testing::PrintToString(c.out.dims));
    GraphWriter graph;
    graph.output(graph.op("BiasAdd@t*3", c.out, {graph.preset(in), graph.constant(bias)}));
    const Inspector inspector(graph);
    Bindings bindings = inspector.bind();
    ASSERT_EQ(inspector.loaded().execute(bindings), c.status);
    ByteVector bytes = bindings.read_outputs()[0].storage();
    if (c.status != 0) {
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), kPoison), static_cast<ptrdiff_t>(bytes.size()));
      continue;
    }
    EXPECT_EQ(Dims(bindings.outputs[0].dims, bindings.outputs[0].dims + bindings.outputs[0].rank), in.dims());
    // Delivered flat and row-major in those sizes.
    const TensorSpec delivered{c.out.type == "cH" ? "fH" : c.out.type, in.dims(), c.out.quant};
    // The buffer was sized for the prepared shape, such as 144 elements for 2 x 4 x 6 x 3, so it
    // is cut to what the delivered shape occupies before being read.
    bytes.resize(Geometry(delivered).storage_bytes());
    EXPECT_LE(HostTensor::from_storage(delivered, bytes).largest_error([&](const Index& at) {
      return static_cast<double>(static_cast<float>(in.value(at)) + static_cast<float>(bias.value({0, 0, 0, at[3]})));
    }),
              c.out.type == "ff" ? 0 : 0.5);
  }
}

TEST(BiasAdd, RefusesABiasOfAnotherDepthAndAcceptsAnEmptyInput) {
  const TensorSpec in{"ff", {1, 2, 2, 4}};
  for (const std::string signature : {"BiasAdd@ff*2.t", "BiasAdd@t*3"}) {
    const OpRun wrong =
        run_op(signature, {in}, {HostTensor::random(in, 1), HostTensor::random({"ff", {1, 1, 1, 5}}, 2)});
    EXPECT_EQ(wrong.status, kShapeMismatch);
    EXPECT_EQ(std::count(wrong.output().storage().begin(), wrong.output().storage().end(), kPoison),
              static_cast<ptrdiff_t>(wrong.output().storage().size()));
    const TensorSpec empty{"ff", {1, 0, 2, 4}};
    EXPECT_EQ(run_op(signature, {empty}, {HostTensor(empty), HostTensor::random({"ff", {1, 1, 1, 4}}, 2)}).status, 0);
  }
}

}  // namespace
}  // namespace vrek::testing

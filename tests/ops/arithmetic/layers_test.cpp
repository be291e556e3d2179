/*
 * Runs one small graph from quantize through add, subtract and relu to dequantize, so that each
 * layer works on the codes of the one before.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/layers/add.h"
#include "testing/layers/quantize.h"
#include "testing/layers/relu.h"

namespace vrek::testing {
namespace {

TEST(Layers, ChainFromFloatsToFloats) {
  const TensorSpec floats{"ff", {1, 1, 1, 4}};
  const TensorSpec codes{"fB", floats.dims, {100, 0.25f}};
  GraphWriter graph;
  const TensorId a = quantize(graph, graph.input(floats), codes);
  const TensorId b = graph.constant(HostTensor::from_values({"fB", {1, 1, 1, 1}, {7, 0.5f}}, {1.5}));
  const TensorId difference = subtract(graph, add(graph, a, a, codes), b, {"fB", floats.dims, {20, 0.5f}});
  graph.output(dequantize(graph, relu(graph, difference)));

  const Inspection run = inspect(graph, {HostTensor::from_values(floats, {-3, 0.5, 1.26, 10})});
  ASSERT_EQ(run.status, 0);
  // 1.26 is 5.04 steps of 0.25 and is held as 1.25; doubled, less 1.5, it gives 1. The first two
  // reach -7.5 and -0.5, which relu raises to 0.
  EXPECT_THAT(run.outputs[0].values(), ::testing::ElementsAre(0, 0, 1, 18.5));
}

}  // namespace
}  // namespace vrek::testing

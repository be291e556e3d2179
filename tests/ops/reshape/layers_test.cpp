/*
 * Chains the layout conversion, reshape and flatten layers in one graph and checks that the bytes
 * come out in the input's order.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/layers/format.h"
#include "testing/layers/reshape.h"

namespace vrek::testing {
namespace {

TEST(LayoutLayers, AChainOfThemKeepsTheRowMajorOrder) {
  for (const char* type : {"fB", "fH"}) {
    const HostTensor in = HostTensor::random({type, {2, 9, 10, 36}, {7, 0.5f}}, 1);
    GraphWriter graph;
    const TensorId folded = reshape(graph, to_blocks(graph, graph.input(in.spec())), {2, 15, 4, 54});
    graph.output(to_flat(graph, folded));
    graph.output(flatten(graph, folded));
    const Inspection run = inspect(graph, {in});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].storage(), in.storage());
    EXPECT_EQ(run.outputs[1].storage(), in.storage());
    // The batch of 2 stays and the rest folds into the depth: 15 * 4 * 54 = 3240.
    EXPECT_EQ(run.outputs[1].dims(), (Dims{2, 1, 1, 3240}));
  }
}

}  // namespace
}  // namespace vrek::testing

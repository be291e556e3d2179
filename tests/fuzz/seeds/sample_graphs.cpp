#include "tests/fuzz/seeds/sample_graphs.h"

#include "testing/layers/add.h"
#include "testing/layers/format.h"
#include "testing/layers/max_pool.h"
#include "testing/layers/quantize.h"
#include "testing/layers/relu.h"
#include "testing/writer/patch_writer.h"

namespace vrek::fuzz {

using testing::GraphWriter, testing::HostTensor, testing::TensorId, testing::TensorSpec;

namespace {

const TensorSpec kCodes{"fB", {1, 1, 1, 4}, {10, 1}};

GraphWriter sum() {
  GraphWriter graph;
  const TensorId constant = graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 1}}, {3}));
  graph.output(testing::add(graph, graph.input(kCodes), constant, kCodes));
  return graph;
}

GraphWriter floatsToFloats() {
  const TensorSpec floats{"ff", {1, 1, 1, 4}};
  const TensorSpec codes{"fB", floats.dims, {100, 0.25f}};
  GraphWriter graph;
  const TensorId a = testing::quantize(graph, graph.input(floats), codes);
  const TensorId b = graph.constant(HostTensor::from_values({"fB", {1, 1, 1, 1}, {7, 0.5f}}, {1.5}));
  const TensorId difference =
      testing::subtract(graph, testing::add(graph, a, a, codes), b, {"fB", floats.dims, {20, 0.5f}});
  graph.output(testing::dequantize(graph, testing::relu(graph, difference)));
  return graph;
}

GraphWriter pooling() {
  GraphWriter graph;
  graph.output(testing::max_pool(graph, testing::to_blocks(graph, graph.input({"fB", {1, 4, 4, 32}, {0, 1}})), 2, 2));
  return graph;
}

}  // namespace

GraphWriter patchableGraph() {
  GraphWriter graph;
  const testing::PoolId pool = graph.add_pool(testing::PoolClass::kConstants, testing::kPoolReplaceable);
  const TensorId constant =
      graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 1}}, {5}), {.pool = pool, .offset = 0});
  graph.output(testing::add(graph, graph.input(kCodes), constant, kCodes));
  graph.add_aux_record(testing::checksum_record(kPatchChecksum));
  return graph;
}

std::vector<testing::SerializedGraph> sampleGraphs() {
  std::vector<testing::SerializedGraph> graphs;
  for (const GraphWriter& graph : {sum(), floatsToFloats(), pooling(), patchableGraph()}) {
    graphs.push_back(graph.serialize());
  }
  return graphs;
}

}  // namespace vrek::fuzz

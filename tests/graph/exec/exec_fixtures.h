// The data and the graphs that the tests of execution have in common.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "graph/graph.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/ops/gate.h"
#include "testing/ops/test_ops.h"

namespace vrek::testing {

using kivra::GraphStatus;
using kivra::to_result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

inline const TensorSpec kCodes{"fB", {1, 2, 4, 32}};
inline const HostTensor kInput = HostTensor::random(kCodes, 1);
inline const OpOptions kOnVector{.list = RunList::kVector};
inline const OpOptions kOnMatrix{.list = RunList::kMatrix};

inline ByteVector input_plus(int amount) {
  ByteVector codes = kInput.storage();
  for (uint8_t& code : codes) code = static_cast<uint8_t>(code + amount);
  return codes;
}

// Adds 2, with the intermediate result in VTCM while whatever `between` adds is running.
inline SerializedGraph add_two(const std::function<void(GraphWriter&)>& between = [](GraphWriter&) {}) {
  GraphWriter graph;
  const TensorId halfway = increment(graph, graph.input(kCodes), {}, "FB");
  between(graph);
  graph.output(increment(graph, halfway, kOnVector, "fB"));
  return graph.serialize();
}

inline void expect_adds(const LoadedGraph& graph, int amount) {
  const Execution run = graph.execute({kInput});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.outputs[0].storage(), input_plus(amount));
}

inline uint32_t id_of(const LoadedGraph& graph) { return kivra::Graph::from_handle(graph.handle())->id(); }

inline kivra::Executor& executor_of(const LoadedGraph& graph) {
  return kivra::Graph::from_handle(graph.handle())->executor();
}

inline LoadOptions under_root(const LoadedGraph& root) {
  return {.args = {{.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH,
                    .payload = {.iovec = {reinterpret_cast<uintptr_t>(root.handle())}}}}};
}

// It gives the weights that it loads into the start of its VTCM and may keep there for its next execution. Replaceable
// weights lie in the graph's first replaceable pool.
inline GraphWriter writer_keeping_weights(const HostTensor& weights, bool replaceable = false) {
  GraphWriter writer;
  writer.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(weights.storage().size())}});
  const TensorId constant =
      replaceable
          ? writer.constant(weights, {.pool = writer.add_pool(PoolClass::kConstants, kPoolReplaceable), .offset = 0})
          : writer.constant(weights);
  writer.output(writer.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.",
                                       {{weights.spec().as("FB"), {.offset = 0}}}, {constant})[0]);
  return writer;
}

inline SerializedGraph keeping_weights(const HostTensor& weights) {
  return writer_keeping_weights(weights).serialize();
}

// The record of an engine op that carries a table.
inline Words with_length(Words table) {
  table.insert(table.begin(), static_cast<uint32_t>(table.size() * sizeof(uint32_t)));
  return table;
}

}  // namespace vrek::testing

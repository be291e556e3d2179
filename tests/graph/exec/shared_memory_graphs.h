// Graphs that put memory shared with other graphs to work: a spill/fill buffer, and weights read in place from which
// constants are prepared.
#pragma once

#include "testing/harness/loaded_graph.h"
#include "testing/ops/test_ops.h"
#include "testing/writer/graph_writer.h"
#include "testing/writer/patch_writer.h"

namespace vrek::testing {

inline const TensorSpec kSpilledWeights{"fB", {1, 1, 16, 256}};
// A filter of 4 by 4 taps, which a turn by half a circle shows.
inline const TensorSpec kTurnedWeights{"fB", {4, 4, 1, 256}};
inline constexpr uint32_t kSpilledBytes = 4096;

// A graph whose constants lie in a buffer of their own, which every graph loaded from it with `options()` reads in
// place, as a patch of any of them writes it.
class WeightsInPlace {
 public:
  WeightsInPlace(const GraphWriter& writer, Constants constants, velkor_nn_arg_tag_t tag)
      : graph_(writer.serialize({.constants = constants})), weights_(std::exchange(graph_.weights, {})) {
    graph_.constants = Constants::kInline;
    options_ = {.options = {{"deser_force_non_copyless", "0"}}, .args = {buffer_arg(tag, weights_)}};
  }
  WeightsInPlace(const WeightsInPlace&) = delete;
  WeightsInPlace& operator=(const WeightsInPlace&) = delete;

  const SerializedGraph& graph() const { return graph_; }
  const LoadOptions& options() const { return options_; }

 private:
  SerializedGraph graph_;
  ByteVector weights_;
  LoadOptions options_;
};

// Loads its weights into the start of its VTCM, spills them into its spill/fill pool, runs `between`, fills them back
// `fill_at` bytes into its VTCM and gives them from there. With `keeps`, it keeps what it loaded for its next
// execution.
inline GraphWriter writer_spilling_weights(const HostTensor& weights, uint32_t fill_at, bool keeps,
                                           const Probe* between = nullptr) {
  GraphWriter graph;
  graph.add_pool(PoolClass::kSpillFill, 0, kSpilledBytes);
  if (keeps) graph.add_aux_record({aux_tag("Cw", true), {kSpilledBytes}});
  const TensorId loaded = graph.op_with_outputs(
      "ConvLayer.opt.weights_to_vtcm@FB.fB.", {{weights.spec().as("FB"), {.offset = 0}}}, {graph.constant(weights)})[0];
  // The spill's slot and table: one group in the spill/fill pool, of one entry from VTCM byte 0; and the fill's.
  graph.engine_op("@Spill", {6 * 4, 0, 1, 1, 0, 0, kSpilledBytes});
  if (between) between->add_to(graph);
  graph.engine_op("@DmaCheckpointWait", {0});
  graph.engine_op("@Fill", {6 * 4, 1, 1, 1, 0, fill_at, kSpilledBytes});
  graph.engine_op("@DmaCheckpointWait", {1});
  graph.output(fill_at == 0 ? loaded : graph.variable(weights.spec().as("FB"), {.offset = fill_at}));
  return graph;
}

// Turns its weights, in a replaceable pool, by 180 degrees in an op that prepares constants, and loads what that makes
// into the start of its VTCM, keeping it there for its next execution where `keeps`.
inline GraphWriter writer_rotating_weights(const HostTensor& weights, bool keeps, uint32_t checksum) {
  GraphWriter graph;
  if (keeps) graph.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(weights.storage().size())}});
  graph.add_aux_record(checksum_record(checksum));
  const TensorId stored =
      graph.constant(weights, {.pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable), .offset = 0});
  const TensorId rotated = graph.op("RotateHW180@t*2", weights.spec(), {stored});
  graph.output(graph.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.", {{weights.spec().as("FB"), {.offset = 0}}},
                                     {rotated})[0]);
  return graph;
}

// Adds 1 to every code of its weights, in a replaceable pool, where they lie, and gives them plus 1 more.
inline GraphWriter writer_incrementing_weights(const HostTensor& weights, uint32_t checksum) {
  GraphWriter graph;
  graph.add_aux_record(checksum_record(checksum));
  const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
  const TensorId stored = graph.constant(weights, {.pool = pool, .offset = 0});
  const TensorId written =
      graph.op_with_outputs(signature("test::Increment", {weights.spec().type, weights.spec().type}),
                            {{weights.spec(), {.pool = pool, .offset = 0}}}, {stored})[0];
  graph.output(increment(graph, written));
  return graph;
}

// Loads two tensors of weights, which lie one after the other in a replaceable pool, into its VTCM one after the other,
// runs `between` after the first load, and gives both.
inline GraphWriter writer_loading_twice(const HostTensor& first, const HostTensor& second, uint32_t checksum,
                                        const Probe& between) {
  GraphWriter graph;
  graph.add_aux_record(checksum_record(checksum));
  const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
  const auto load = [&](const HostTensor& weights, uint32_t offset) {
    const TensorId stored = graph.constant(weights, {.pool = pool, .offset = offset});
    return graph.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.",
                                 {{weights.spec().as("FB"), {.offset = offset}}}, {stored})[0];
  };
  const TensorId loaded_first = load(first, 0);
  between.add_to(graph);
  const TensorId loaded_second = load(second, static_cast<uint32_t>(first.storage().size()));
  graph.output(loaded_first);
  graph.output(loaded_second);
  return graph;
}

// What that graph gives, of weights of one byte a code: out[H - 1 - i][W - 1 - j] = in[i][j], which reverses the
// order of the taps.
inline ByteVector rotated(const HostTensor& weights) {
  const Dims& dims = weights.spec().dims;
  const size_t row = static_cast<size_t>(dims[2]) * static_cast<size_t>(dims[3]);
  const size_t rows = weights.storage().size() / row;
  ByteVector turned(weights.storage().size());
  for (size_t r = 0; r < rows; ++r) {
    std::copy_n(weights.storage().begin() + static_cast<ptrdiff_t>((rows - 1 - r) * row), row,
                turned.begin() + static_cast<ptrdiff_t>(r * row));
  }
  return turned;
}

}  // namespace vrek::testing

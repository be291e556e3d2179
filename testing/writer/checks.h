// Checks that end a test graph: verification ops, which take the tensor under test and its reference and make the
// graph's execution fail with their status when the two differ.
//
//   GraphWriter graph;
//   const TensorId out = graph.op("Relu@fB*2", spec, {graph.input(spec)});
//   check_bit_exact(graph, out, graph.constant(expected));
//   EXPECT_EQ(inspect(graph, {data}).status, 0);
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// Each value within 0.05 + 0.015 |dut| of the reference; a quantized dut within a fixed number of its steps.
inline void check_close(GraphWriter& graph, TensorId dut, TensorId ref) {
  graph.op_with_outputs("Close@t*2", {}, {dut, ref});
}

// Each value within `absolute` + `relative` |dut| of the reference.
inline void check_close(GraphWriter& graph, TensorId dut, TensorId ref, float absolute, float relative) {
  graph.op_with_outputs("Close@t*5", {}, {dut, ref, graph.scalar(absolute), graph.scalar(relative), graph.scalar(0)});
}

// The same stored bits, in all but the given fraction of the elements.
inline void check_bit_exact(GraphWriter& graph, TensorId dut, TensorId ref, float fraction = 0) {
  graph.op_with_outputs("Bit_Exact@t*3", {}, {dut, ref, graph.scalar(fraction)});
}

// Values no further apart than `allowance`, in the tensors' own units.
inline void check_within(GraphWriter& graph, TensorId dut, TensorId ref, float allowance) {
  graph.op_with_outputs("Close_Steps_Plain@t*3", {}, {dut, ref, graph.scalar(allowance)});
}

// A signal-to-noise ratio of at least `decibels`.
inline void check_snr(GraphWriter& graph, TensorId dut, TensorId ref, float decibels = 40) {
  graph.op_with_outputs("SNR_Threshold@t*3", {}, {dut, ref, graph.scalar(decibels)});
}

}  // namespace vrek::testing

// Verification ops at the end of a test graph: a bit-exact comparison of one activation of 56 x 56 x 128 floats
// against a memcpy of the same bytes.

#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

Contest bit_exact() {
  const TensorSpec spec{"ff", {1, 56, 56, 128}};
  const HostTensor data = HostTensor::random(spec, 3);
  GraphWriter graph;
  graph.op_with_outputs("Bit_Exact@t*2", {}, {graph.preset(data), graph.preset(data)});
  const auto check = [](const Inspection& run) { require(run.status == 0, "identical tensors pass"); };
  return {time_ops(graph, check), time_memcpy(data.storage().size())};
}

const RowGroup kRows(80, {
                             {"Bit_Exact of two float32 56x56x128, flat", "memcpy of one", 1, bit_exact},
                         });

}  // namespace
}  // namespace vrek::bench

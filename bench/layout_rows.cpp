// Conversions between the flat and the blocked layouts, which every graph makes at both ends.

#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

const Dims kActivation = {1, 56, 56, 128};

Contest flat_to_blocked(const std::string& element) {
  const HostTensor in = HostTensor::random({"f" + element, kActivation}, 1);
  GraphWriter graph;
  const TensorId out = graph.op("ConvLayer.opt.activations_to_vtcm@C" + element + ".f" + element + ".",
                                in.spec().as("C" + element), {graph.preset(in)});
  const auto check = [&](const Inspection& run) { require(run[out].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

Contest blocked_to_flat(const std::string& element) {
  const HostTensor in = HostTensor::random({"C" + element, kActivation}, 1);
  GraphWriter graph;
  graph.output(graph.preset(in));
  const auto check = [&](const Inspection& run) { require(run.outputs[0].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kRows(40, {
                             {"flat to blocked, 8-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("B"); }},
                             {"blocked to flat, 8-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("B"); }},
                             {"flat to blocked, 16-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("H"); }},
                             {"blocked to flat, 16-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("H"); }},
                         });

}  // namespace
}  // namespace vrek::bench

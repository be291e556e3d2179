// Conversions between the flat and the blocked layouts, which every graph makes at both ends, and concatenations.

#include "bench/timed_ops.h"
#include "testing/layers/concat.h"
#include "testing/layers/format.h"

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

// `convert` adds one op that leaves the codes as they are.
Contest force_format(const std::string& type, TensorId (*convert)(GraphWriter&, TensorId, const OpOptions&)) {
  const HostTensor in = HostTensor::random({type, kActivation}, 1);
  GraphWriter graph;
  const TensorId out = convert(graph, graph.preset(in), {});
  const auto check = [&](const Inspection& run) { require(run[out].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

// Joins two parts, of which the first ends at `split` along the axis.
Contest concatenation(const std::string& type, int32_t axis, uint32_t split) {
  const HostTensor whole = HostTensor::random({type, kActivation}, 1);
  GraphWriter graph;
  const auto part = [&](uint32_t first, uint32_t end) {
    TensorSpec spec = whole.spec();
    spec.dims[axis] = end - first;
    return graph.preset(HostTensor::from_formula(spec, [&](Index index) {
      index[axis] += first;
      return whole.value(index);
    }));
  };
  const TensorId out = concat(graph, {part(0, split), part(split, kActivation[axis])}, axis);
  const auto check = [&](const Inspection& run) { require(run[out].codes() == whole.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(whole.storage().size())};
}

const RowGroup kRows(
    40, {
            {"flat to blocked, 8-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("B"); }},
            {"blocked to flat, 8-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("B"); }},
            {"flat to blocked, 16-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("H"); }},
            {"blocked to flat, 16-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("H"); }},
            {"format op to blocked, 8-bit 56x56x128", "memcpy", 3, [] { return force_format("fB", to_blocks); }},
            {"format op to flat, 8-bit 56x56x128", "memcpy", 3, [] { return force_format("CB", to_flat); }},
            {"concat depths 64+64, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 3, 64); }},
            {"concat depths 48+80, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 3, 48); }},
            {"concat widths 27+29, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 2, 27); }},
            {"concat flat depths, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("fB", 3, 64); }},
            {"concat depths 48+80, 16-bit 56x56x128", "memcpy", 3, [] { return concatenation("CH", 3, 48); }},
        });

}  // namespace
}  // namespace vrek::bench

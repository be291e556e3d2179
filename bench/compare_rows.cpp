// Comparisons on one activation of 56 x 56 x 128, against oneDNN's binary primitive.

#include "bench/onednn.h"
#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Type = dnnl::memory::data_type;

constexpr int kSide = 56;
constexpr int kDepth = 128;

Contender dnnl_greater() {
  const auto operand = [] { return dnnl_operand(dnnl_activations(kSide, kSide, kDepth, Type::u8)); };
  const dnnl::memory a = operand(), b = operand(), out = operand();
  const dnnl::binary::desc operation(dnnl::algorithm::binary_gt, a.get_desc(), b.get_desc(), out.get_desc());
  const dnnl::binary primitive({operation, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, out}}}});
}

// Equal steps and zeros, as when both sides come from one quantization.
Contest greater_codes() {
  const TensorSpec spec{"CB", {1, kSide, kSide, kDepth}, {128, 0.02f}};
  const auto a = HostTensor::random(spec, 1), b = HostTensor::random(spec, 2);
  GraphWriter graph;
  const TensorId out = graph.op("Greater@CB*3", spec, {graph.preset(a), graph.preset(b)});
  const auto check = [&](const Inspection& run) {
    const auto expected = [&](const Index& i) { return a.code(i) > b.code(i) ? 1.0 : 0.0; };
    const auto error = [&](const Index& i) { return std::abs(run[out].code(i) - expected(i)); };
    double largest = 0;
    for_each_index(spec.dims, [&](const Index& i) { largest = std::max(largest, error(i)); });
    require(largest == 0, "right values");
  };
  return {time_ops(graph, check), dnnl_greater()};
}

const RowGroup kRows(22, {
                             {"greater 56x56x128, blocked, equal steps", "oneDNN", 1, greater_codes},
                         });

}  // namespace
}  // namespace vrek::bench

// Float16 elementwise ops on one activation of 56 x 56 x 128. oneDNN has no float16 eltwise primitive for this
// machine, so its float32 one does the same work on twice the bytes.

#include <cmath>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/float16_cast.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Three contests time a single kind of elementwise work each: an addition, a logistic and a
// narrowing cast. Each draws its inputs at random, writes a graph, and hands time_ops a check that
// recomputes the result in double precision from the host tensors. The first two face a oneDNN
// primitive on float32 operands of the same shape, and the cast faces a memcpy.
constexpr int kSide = 56;
constexpr int kDepth = 128;

TensorSpec activation(const char* type) { return {type, {1, kSide, kSide, kDepth}}; }

Contender dnnl_logistic() {
  const dnnl::memory in = dnnl_operand(dnnl_activations(kSide, kSide, kDepth, dnnl::memory::data_type::f32));
  const dnnl::memory out = dnnl_operand(dnnl_activations(kSide, kSide, kDepth, dnnl::memory::data_type::f32));
  // The two trailing zeros are alpha and beta, which the logistic function does not use.
  const dnnl::eltwise_forward::desc operation(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_logistic,
                                              in.get_desc(), 0, 0);
  const dnnl::eltwise_forward primitive({operation, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}}}});
}

Contender dnnl_add() {
  // Each call makes a separate memory, so the two sources and the destination don't share a
  // buffer.
  const auto operand = [] {
    return dnnl_operand(dnnl_activations(kSide, kSide, kDepth, dnnl::memory::data_type::f32));
  };
  const dnnl::memory a = operand(), b = operand(), out = operand();
  const dnnl::binary::desc operation(dnnl::algorithm::binary_add, a.get_desc(), b.get_desc(), out.get_desc());
  const dnnl::binary primitive({operation, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, out}}}});
}

// Two tensors of the same blocks, block by block.
Contest sum() {
  // Different seeds give different operands, so an op that read one of them twice would not pass
  // the check.
  const HostTensor a = HostTensor::random(activation("Ce"), 2, -8, 8),
                   b = HostTensor::random(activation("Ce"), 3, -8, 8);
  GraphWriter graph;
  const TensorId mask = graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0}));
  const TensorId out =
      graph.op("Add.fp16.tcm_no_bc@Ce*3.fi", activation("Ce"), {graph.preset(a), graph.preset(b), mask});
  const auto check = [&](const Inspection& run) {
    // Sums lie between -16 and 16. Float16 values from 8 to 16 are 1/128 apart, so correct
    // rounding is off by at most about 0.004, which leaves room under the bound of 0.01.
    require(run[out].largest_error([&](const Index& i) { return a.value(i) + b.value(i); }) < 0.01, "the sums");
  };
  return {time_ops(graph, check), dnnl_add()};
}

Contest sigmoid() {
  const HostTensor in = HostTensor::random(activation("Ce"), 1, -8, 8);
  GraphWriter graph;
  const TensorId out = graph.op("Sigmoid.fp16.tcm@Ce*2", activation("Ce"), {graph.preset(in)});
  const auto check = [&](const Inspection& run) {
    // Inputs from -8 to 8 reach both flat ends of the curve, with results from about 0.0003 to
    // 0.9997.
    require(run[out].largest_error([&](const Index& i) { return 1 / (1 + std::exp(-in.value(i))); }) < 2e-3,
            "near the logistic");
  };
  return {time_ops(graph, check), dnnl_logistic()};
}

Contest narrowing() {
  const HostTensor in = HostTensor::random(activation("Ff"), 1, -100, 100);
  GraphWriter graph;
  const TensorId out = to_float16(graph, graph.preset(in), "Fe");
  const auto check = [&](const Inspection& run) {
    // Float16 values from 64 to 128 are 1/16 apart, so rounding to the nearest is off by at most
    // 0.03125 and passes. Cutting off the low bits could be off by nearly 0.0625 and would not, so
    // widening the input range beyond 128 needs a larger bound.
    require(run[out].largest_error([&](const Index& i) { return in.value(i); }) < 0.04, "the nearest float16");
  };
  // The copy is as large as the float32 input, twice the bytes that the cast writes.
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kRows(25, {
                             {"float16 add 56x56x128, blocked, no broadcast", "oneDNN float32", 1, sum},
                             {"Sigmoid.fp16 56x56x128, blocked", "oneDNN float32", 1, sigmoid},
                             {"cast float32 to float16 56x56x128, flat", "memcpy of the float32", 1, narrowing},
                         });

}  // namespace
}  // namespace vrek::bench

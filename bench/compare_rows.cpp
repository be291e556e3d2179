// Comparisons on one activation of 56 x 56 x 128, against oneDNN's binary primitive.

#include "bench/onednn.h"
#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Type = dnnl::memory::data_type;

constexpr int kSide = 56;
constexpr int kDepth = 128;

// Takes no scales or attributes: with equal quantization on both sides, comparing the raw bytes is
// the whole job.
Contender dnnl_greater() {
  const auto operand = [] { return dnnl_operand(dnnl_activations(kSide, kSide, kDepth, Type::u8)); };
  const dnnl::memory a = operand(), b = operand(), out = operand();
  const dnnl::binary::desc operation(dnnl::algorithm::binary_gt, a.get_desc(), b.get_desc(), out.get_desc());
  const dnnl::binary primitive({operation, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, out}}}});
}

// Equal steps and zeros, as when both sides come from one quantization.
Contest greater_codes() {
  // With one positive step and one zero for both sides, a value is greater exactly when its code
  // is, so codes can be compared directly. The output borrows the same spec, but its codes are
  // plain 0 and 1. Read as a value, code 1 would be (1 - 128) * 0.02 = -2.54, so the check must
  // use code().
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

// The largest code of each pixel's channels, the work of an arg-max without its index.
Contender dnnl_channel_maximum() {
  const dnnl::memory in = dnnl_operand(dnnl_activations(kSide, kSide, kDepth, Type::u8));
  const dnnl::memory out = dnnl_operand(dnnl_activations(kSide, kSide, 1, Type::u8));
  // The output differs from the input only in its depth of 1, and that makes depth the reduced
  // axis. The two trailing zeros are parameters of the norm reductions, which a maximum ignores.
  const dnnl::reduction::desc operation(dnnl::algorithm::reduction_max, in.get_desc(), out.get_desc(), 0, 0);
  const dnnl::reduction primitive({operation, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}}}});
}

Contest argmax_depth() {
  const auto in = HostTensor::random({"CB", {1, kSide, kSide, kDepth}, {128, 0.02f}}, 3);
  GraphWriter graph;
  // Axis 3 is depth, the last of the four dimensions, and matches the at[3] that the check varies.
  const TensorId axis = graph.preset(HostTensor::scalar(int32_t{3}));
  const TensorId out = graph.op("Argmax.depth.tcm@Fi.CB.t", {"Fi", {1, kSide, kSide, 1}}, {graph.preset(in), axis});
  const auto check = [&](const Inspection& run) {
    bool right = true;
    for_each_index({1, kSide, kSide, 1}, [&](Index i) {
      const int found = static_cast<int>(run[out].value(i));
      Index at = i;
      at[3] = found;
      const double best = in.code(at);
      for (int d = 0; d < kDepth; ++d) {
        at[3] = d;
        // Ties go to the lowest index: codes before the found one must be strictly smaller, later
        // ones may be equal. For codes 7, 9, 9 only index 1 passes; index 2 fails because the 9
        // before it is not smaller, and index 0 because 9 exceeds 7.
        right = right && (d < found ? in.code(at) < best : in.code(at) <= best);
      }
    });
    require(right, "first largest codes");
  };
  return {time_ops(graph, check), dnnl_channel_maximum()};
}

// Codes of x where the condition's code is not 0, else of y, against copying one operand.
Contest select_codes() {
  const TensorSpec spec{"CB", {1, kSide, kSide, kDepth}, {128, 0.02f}};
  const auto condition = HostTensor::random(spec, 4), x = HostTensor::random(spec, 5), y = HostTensor::random(spec, 6);
  GraphWriter graph;
  const TensorId out =
      graph.op("Select.exe.tcm@CB*4", spec, {graph.preset(condition), graph.preset(x), graph.preset(y)});
  const auto check = [&](const Inspection& run) {
    // Fetched once here, not for each of the 401,408 codes that the loop visits.
    const HostTensor result = run[out];
    bool right = true;
    for_each_index(spec.dims, [&](const Index& i) {
      // Both operands and the result share one spec, so a chosen code must arrive unchanged, with
      // no rounding allowed for.
      right = right && result.code(i) == (condition.code(i) != 0 ? x.code(i) : y.code(i));
    });
    require(right, "chosen codes");
  };
  // One byte per code, so 401,408 bytes: the size of one operand, while the select reads three.
  return {time_ops(graph, check), time_memcpy(size_t{kSide} * kSide * kDepth)};
}

const RowGroup kRows(22, {
                             {"greater 56x56x128, blocked, equal steps", "oneDNN", 1, greater_codes},
                             {"argmax over depth 56x56x128, blocked", "oneDNN", 1.5, argmax_depth},
                             {"select 56x56x128, blocked", "memcpy", 2, select_codes},
                         });

}  // namespace
}  // namespace vrek::bench

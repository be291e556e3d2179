// Elementwise ops on one activation of 56 x 56 x 128, against oneDNN's binary and reorder primitives.

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/layers/add.h"
#include "testing/layers/multiply.h"
#include "testing/layers/quantize.h"
#include "testing/layers/requantize.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Type = dnnl::memory::data_type;

constexpr int kSide = 56;
constexpr int kDepth = 128;
// Value is (code - zero) * step, so kFirst spans -2.4 to 2.7, kSecond -3.93 to 3.72 and kResult
// -5.625 to 5.85.
constexpr Quantization kFirst{120, 0.02f};
constexpr Quantization kSecond{131, 0.03f};
constexpr Quantization kResult{125, 0.045f};

TensorSpec activation(const char* type, Quantization quant = {}) { return {type, {1, kSide, kSide, kDepth}, quant}; }

dnnl::memory operand(Type type) { return dnnl_operand(dnnl_activations(kSide, kSide, kDepth, type)); }

// The expected formula works on real values, so one check serves quantized and float results
// alike. It is captured by reference and reads tensors local to the caller, so the check may run
// only before that caller returns.
Contender time_checked(const GraphWriter& graph, TensorId result, const HostTensor::Formula& expected) {
  return time_ops(graph,
                  [&](const Inspection& run) { require(run[result].largest_error(expected) < 1, "right values"); });
}

// With a scale for each input, but without the zero codes, which this primitive does not know.
Contender dnnl_binary(dnnl::algorithm algorithm) {
  const dnnl::memory a = operand(Type::u8), b = operand(Type::u8), out = operand(Type::u8);
  dnnl::primitive_attr attributes;
  // Mask 0 means one factor for the whole tensor. For a sum, the ratio turns input steps into
  // result steps: 0.02 / 0.045 is about 0.444, so 90 steps of the first input count as 40 of the
  // result.
  attributes.set_scales(DNNL_ARG_SRC_0, 0, {kFirst.step / kResult.step});
  attributes.set_scales(DNNL_ARG_SRC_1, 0, {kSecond.step / kResult.step});
  const dnnl::binary::desc operation(algorithm, a.get_desc(), b.get_desc(), out.get_desc());
  const dnnl::binary primitive({operation, attributes, dnnl_engine()});
  return time_dnnl({{primitive, {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, out}}}});
}

// With a scale, and again without zero codes, which would slow it down.
Contender dnnl_reorder(Type from, Type to) {
  const dnnl::memory in = operand(from), out = operand(to);
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(0, {0.7f});
  return time_dnnl({{dnnl::reorder(in, out, attributes), {{DNNL_ARG_FROM, in}, {DNNL_ARG_TO, out}}}});
}

// The three parameters must name the same arithmetic: kLayer builds the op in the graph, Operation
// computes the expected value from two reals, and kAlgorithm selects the yardstick's version.
template <auto kLayer, typename Operation, dnnl::algorithm kAlgorithm>
Contest binary(const char* type) {
  const auto a = HostTensor::random(activation(type, kFirst), 1), b = HostTensor::random(activation(type, kSecond), 2);
  GraphWriter graph;
  const TensorId out = kLayer(graph, graph.preset(a), graph.preset(b), activation(type, kResult), {});
  // Works on values, not codes, since the two inputs and the result each have a zero and step of
  // their own.
  const auto expected = [&](const Index& i) { return Operation()(a.value(i), b.value(i)); };
  return {time_checked(graph, out, expected), dnnl_binary(kAlgorithm)};
}

constexpr auto sum = binary<add, std::plus<>, dnnl::algorithm::binary_add>;
constexpr auto product = binary<multiply, std::multiplies<>, dnnl::algorithm::binary_mul>;

// Serves layers that change how a value is stored but not the value itself, which is why the input
// doubles as the expected result. Inputs stay within -2 to 2, inside the ranges of both kFirst and
// kResult, so no value has to be clipped.
Contest conversion(const TensorSpec& from, const std::function<TensorId(GraphWriter&, TensorId)>& layer,
                   Contender yardstick) {
  const auto in = HostTensor::random(from, 1, -2, 2);
  GraphWriter graph;
  const TensorId out = layer(graph, graph.preset(in));
  return {time_checked(graph, out, [&](const Index& i) { return in.value(i); }), std::move(yardstick)};
}

Contest requantization() {
  // Code 170 under kFirst is 50 * 0.02 = 1.0. Under kResult that is 22.2 steps above 125, so the
  // nearest code is 147, which stands for 0.99.
  const auto layer = [](GraphWriter& graph, TensorId in) { return requantize(graph, in, activation("CB", kResult)); };
  return conversion(activation("CB", kFirst), layer, dnnl_reorder(Type::u8, Type::u8));
}

Contest quantization() {
  const auto layer = [](GraphWriter& graph, TensorId in) { return quantize(graph, in, activation("FB", kResult)); };
  return conversion(activation("Ff"), layer, dnnl_reorder(Type::f32, Type::u8));
}

Contest dequantization() {
  const auto layer = [](GraphWriter& graph, TensorId in) { return dequantize(graph, in); };
  return conversion(activation("FB", kFirst), layer, dnnl_reorder(Type::u8, Type::f32));
}

// Each row holds a function, not a finished Contest, so no tensor or graph has to exist when this
// table is initialized at start-up. Only sum and product need a lambda, to pass the layout. The
// number before the function is the row's target against its yardstick.
const RowGroup kRows(20, {
                             {"add 56x56x128, flat", "oneDNN", 1, [] { return sum("FB"); }},
                             {"add 56x56x128, blocked", "oneDNN", 1, [] { return sum("CB"); }},
                             {"multiply 56x56x128, flat", "oneDNN", 1.5, [] { return product("FB"); }},
                             {"multiply 56x56x128, blocked", "oneDNN", 1.5, [] { return product("CB"); }},
                             {"requantize 56x56x128, blocked", "oneDNN", 1.5, requantization},
                             {"quantize 56x56x128, flat", "oneDNN", 1.5, quantization},
                             {"dequantize 56x56x128, flat", "oneDNN", 1.5, dequantization},
                         });

}  // namespace
}  // namespace vrek::bench

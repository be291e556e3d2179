// What the machinery of a mixture-of-experts layer costs beside the work of its experts: the gather, an expert's chain
// against the same convolutions on a dense tensor, and the chain of an expert without tokens.
#include <cmath>

#include "bench/timed_ops.h"
#include "testing/layers/conv.h"
#include "testing/layers/expert.h"
#include "testing/layers/multiply.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kTokens = 64, kModel = 512, kHidden = 1024;
constexpr Quantization kActivations{32768, 1.0f / 1024};

// 256 tokens, of which the expert takes every fourth.
TensorSpec layer_input(uint32_t model) { return {"CH", {1, 16, 16, model}, kActivations}; }
TensorSpec gathered_tokens(uint32_t model) { return {"CH", {1, 8, 8, model}, kActivations}; }
const TensorSpec kLayerInput = layer_input(kModel);
const TensorSpec kGathered = gathered_tokens(kModel);

HostTensor row_of(uint32_t count) {
  std::vector<double> words = {-((1 << 16) + double(count) + 1)};
  for (uint32_t k = 0; k < count; ++k) words.push_back(4 * k + 1);
  words.resize(kTokens + 1, -1);
  return HostTensor::from_values({"fi", {1, 1, 1, kTokens + 1}}, words);
}

HostTensor count_of(uint32_t count) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(count)}); }

ExpertProjection projection(uint32_t inputs, uint32_t outputs, float input_step, uint32_t seed) {
  const HostTensor weights = HostTensor::random({"fB", {1, 1, inputs, outputs}, {128, 1}}, seed, 96, 160);
  const Quantization quant{32768, input_step / 256 * 1024};
  return {weights, 1.0f / 256, {}, {"CH", {1, 8, 8, outputs}, quant}};
}

void check_gathered(const HostTensor& in, const HostTensor& gathered, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t token = 4 * k + 1;
    const int h = int(k % 32 / 4), w = int(k / 32 * 4 + k % 4);
    for (int d = 0; d < int(in.dims()[3]); d += 97) {
      require(gathered.code({0, h, w, d}) == in.code({0, int(token / 16), int(token % 16), d}), "gathered tokens");
    }
  }
}

// gather, the up projection, swish, the product of swish and up, the down projection, and the scatter.
Contender time_expert(uint32_t count, uint32_t model = kModel, uint32_t hidden_depth = kHidden, int repeats = 32) {
  const TensorSpec input_spec = layer_input(model), gathered = gathered_tokens(model);
  const HostTensor in = HostTensor::random(input_spec, 1);
  const ExpertProjection up = projection(model, hidden_depth, kActivations.step, 2);
  const ExpertProjection down = projection(hidden_depth, model, up.output.quant.step * 8, 3);
  TensorSpec product = up.output;
  product.quant.step *= 8;

  GraphWriter graph;
  // Packed once, so that the time that both graphs take around the timed ops has no packing in it.
  const ProjectionOperands up_operands = prepare_projection_once(graph, gathered, up);
  const ProjectionOperands down_operands = prepare_projection_once(graph, product, down);
  const TensorId input = graph.preset(in), row = graph.constant(row_of(count)),
                 tokens = graph.constant(count_of(count));
  const TensorId swish_words = graph.constant(swish_record(up.output, up.output));
  const TensorId product_words = graph.constant(multiply_record(up.output, up.output, product));
  const TensorId weights =
      graph.constant(HostTensor::from_values({"fH", {1, 1, 256, 1}, {0, 1.0f / 65536}}, std::vector<double>(256, 0.5)));
  const TensorId layout = graph.constant(token_layout(256));
  const TensorSpec result{"cH", {1, 16, 16, model}, down.output.quant};

  const TensorId x = gather_tokens(graph, input, {row, tokens}, 1, gathered);
  const auto conv = [&](TensorId from, const ExpertProjection& p, const ProjectionOperands& operands) {
    return graph.op("MoeConv1x1.qu16.gen3.tcm@CH*2.Xpb.Fi.t", p.output,
                    {from, operands.weights, operands.table, tokens});
  };
  const TensorId hidden = conv(x, up, up_operands);
  const TensorId swish = graph.op("MoeSwish_16.qu16.tcm@CH*2.fi.t", up.output, {hidden, swish_words, tokens});
  const TensorId gated = graph.op("MoeMul_16.qu16.tcm@CH*3.fi.t", product, {swish, hidden, product_words, tokens});
  const TensorId out = conv(gated, down, down_operands);
  // In place, as every expert's scatter but the first adds to what the others left.
  const TensorId base = graph.preset(HostTensor::random(result, 4));
  graph.op_with_outputs("MoeScatterAll.qu16@cH.fi.cH.t*5",
                        {OpOutput(result, {.alias_of = base}), OpOutput(TensorSpec{"fi", {1, 1, 1, 64 * 32}})},
                        {base, weights, layout, out, row, tokens});
  return time_ops(
      graph, [=](const Inspection& run) { check_gathered(in, run[x], count); }, 6, {}, repeats);
}

// ConvLayer_s1.opt's two convolutions of the same sizes on the 64 tokens alone.
Contender time_dense() {
  const auto layer = [](uint32_t inputs, uint32_t outputs, float input_step, uint32_t seed) {
    return ConvLayer{HostTensor::random({"fB", {1, 1, inputs, outputs}, {128, 1.0f / 256}}, seed, -0.125, 0.125),
                     std::vector<float>(outputs, 0.0f),
                     {"CH", {1, 8, 8, outputs}, {32768, input_step / 256 * 1024}},
                     {.list = RunList::kMain}};
  };
  const ConvLayer up = layer(kModel, kHidden, kActivations.step, 2);
  const ConvLayer down = layer(kHidden, kModel, up.output.quant.step, 3);
  GraphWriter graph;
  const ConvOperands up_operands = load_to_vtcm(graph, as_constants(graph, run_preparation(kGathered, up)));
  const ConvOperands down_operands = load_to_vtcm(graph, as_constants(graph, run_preparation(up.output, down)));
  const TensorId hidden = conv(graph, graph.preset(HostTensor::random(kGathered, 1)), up, up_operands);
  conv(graph, hidden, down, down_operands);
  return time_ops(
      graph, [](const Inspection&) {}, 2);
}

Contest expert_against_dense() { return {time_expert(kTokens), time_dense()}; }

Contest gather_against_memcpy() {
  const HostTensor in = HostTensor::random(kLayerInput, 1);
  GraphWriter graph;
  const TensorId row = graph.constant(row_of(kTokens)), tokens = graph.constant(count_of(kTokens));
  const TensorId x = gather_tokens(graph, graph.preset(in), {row, tokens}, 1, kGathered);
  return {time_ops(graph, [&](const Inspection& run) { check_gathered(in, run[x], kTokens); }),
          time_memcpy(size_t{kTokens} * kModel * 2)};
}

// Ops this cheap stand out of the noise of the executions around them only when repeated many times.
constexpr int kEmptyRepeats = 512;

// Six ops that the engine runs for nothing, as the run-list row counts them.
Contender six_empty_ops() {
  GraphWriter graph;
  for (int op = 0; op < 6; ++op) graph.engine_op("@SyncOp");
  return time_ops(
      graph, [](const Inspection&) {}, 6, {}, kEmptyRepeats);
}

// Small sizes keep what the graph does around the timed ops, which the time leaves out, from drowning them.
Contest empty_expert() { return {time_expert(0, 64, 128, kEmptyRepeats), six_empty_ops()}; }

const RowGroup kRows(45, {
                             {"expert of 64 tokens, 16-bit 512 to 1024 to 512", "two dense convolutions", 1.3,
                              expert_against_dense},
                             {"gather 64 tokens of 512 channels", "memcpy", 3, gather_against_memcpy},
                             {"expert chain without tokens, six ops", "six empty ops", 2, empty_expert},
                         });

}  // namespace
}  // namespace vrek::bench

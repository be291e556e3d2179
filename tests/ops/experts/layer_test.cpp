#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/layers/expert.h"

namespace vrek::testing::layer_cases {
namespace {

constexpr uint32_t kTokens = 512, kTopK = 2, kExperts = 8, kRowLength = 320;
constexpr uint32_t kHeight = 16, kWidth = 32, kModel = 64, kHidden = 96;
constexpr Quantization kInputQuant{32768, 1.0f / 1024};
constexpr float kRouterStep = 1.0f / 65536;

// The router fills its choices in order: by default expert 0 gets none, experts 1 to 4 get 1, 9, 33 and 37, and the
// others share what is left. Some tokens name one expert twice.
std::vector<int32_t> router_choices(const std::vector<uint32_t>& counts = {0, 1, 9, 33, 37}) {
  std::vector<int32_t> choices;
  for (uint32_t e = 0; e < counts.size(); ++e) choices.insert(choices.end(), counts[e], int32_t(e));
  for (uint32_t i = 0; choices.size() < kTokens * kTopK; ++i) choices.push_back(5 + i % 3);
  return choices;
}

std::vector<double> router_weights() {
  std::vector<double> codes;
  for (uint32_t t = 0; t < kTokens; ++t) {
    const double first = 0.55 + 0.3 * std::sin(t);
    codes.insert(codes.end(), {std::round(first / kRouterStep), std::round((1 - first) / kRouterStep)});
  }
  return codes;
}

ExpertProjection projection(uint32_t inputs, uint32_t outputs, float input_step, uint32_t bits, uint32_t seed,
                            float coarser = 1) {
  const float weight_step = bits == 8 ? 1.0f / 256 : 1.0f / 32;
  const HostTensor weights = HostTensor::from_formula({"fB", {1, 1, inputs, outputs}}, [&](const Index& i) {
    const int w = int((i[2] * 7 + i[3] * 13 + i[2] * i[3] + seed) % 15) - 7;
    return bits == 8 ? 128 + 9 * w : (w & 0xF);
  });
  std::vector<float> biases;
  for (uint32_t c = 0; c < outputs; ++c) biases.push_back(0.2f * std::cos(float(c + seed)));
  // A unit of the sums, 256 products, is worth at most a quarter of a code.
  const Quantization quant{32768, input_step * weight_step * 1024 * coarser};
  return {weights, weight_step, biases, {"CH", {1, kHeight, kWidth, outputs}, quant}, bits};
}

ExpertChain chain_of(uint32_t bits, uint32_t seed, uint32_t slices) {
  const ExpertProjection up = projection(kModel, kHidden, kInputQuant.step, bits, seed);
  const ExpertProjection gate = projection(kModel, kHidden, kInputQuant.step, bits, seed + 5);
  TensorSpec product = up.output;
  product.quant.step = 64 * up.output.quant.step * gate.output.quant.step;
  // Each step is within a code of its own inputs; the last is coarser, so that what the earlier ones differ by in
  // the codes they pass on sums to less than a code of it.
  const ExpertProjection down = projection(kHidden, kModel, product.quant.step, bits, seed + 11, 8);
  return {up, gate, down, up.output, product, slices};
}

// The same steps in double precision, each result rounded to its tensor's codes.
class Reference {
 public:
  Reference(const HostTensor& input, const std::vector<ExpertChain>& chains, const TensorSpec& result)
      : input_(input), chains_(chains), result_(result) {}

  static double requantized(double value, const Quantization& quant) {
    const double code = std::clamp(std::round(quant.offset + value / quant.step), 0.0, 65535.0);
    return (code - quant.offset) * quant.step;
  }

  static std::vector<double> project(const ExpertProjection& p, const std::vector<double>& in) {
    std::vector<double> out;
    for (uint32_t oc = 0; oc < p.output.dims[3]; ++oc) {
      double sum = p.biases[oc];
      for (size_t ic = 0; ic < in.size(); ++ic) sum += in[ic] * p.weight(ic, oc) * p.weight_step;
      out.push_back(requantized(sum, p.output.quant));
    }
    return out;
  }

  std::vector<double> expert_output(uint32_t expert, uint32_t token) const {
    std::vector<double> x;
    for (uint32_t d = 0; d < kModel; ++d)
      x.push_back(input_.value({0, int(token / kWidth), int(token % kWidth), int(d)}));
    const ExpertChain& chain = chains_[expert];
    const std::vector<double> up = project(chain.up, x), gate = project(chain.gate, x);
    std::vector<double> product;
    for (size_t c = 0; c < up.size(); ++c) {
      const double swish = requantized(up[c] / (1 + std::exp(-up[c])), chain.swish.quant);
      product.push_back(requantized(swish * gate[c], chain.product.quant));
    }
    return project(chain.down, product);
  }

  // The codes of the result, adding the experts in the order of the scatter and clamping after every addition.
  std::vector<double> result(const std::vector<int32_t>& choices, const std::vector<double>& weight_codes) const {
    std::vector<double> codes(kTokens * kModel, result_.quant.offset);
    for (uint32_t e = 0; e < kExperts; ++e) {
      for (uint32_t t = 0; t < kTokens; ++t) {
        for (uint32_t k = 0; k < kTopK; ++k) {
          if (choices[t * kTopK + k] != int32_t(e)) continue;
          const std::vector<double> out = expert_output(e, t);
          for (uint32_t d = 0; d < kModel; ++d) {
            double& code = codes[t * kModel + d];
            const double added = out[d] * weight_codes[t * kTopK + k] * kRouterStep / result_.quant.step;
            code = std::clamp(code + std::round(added), 0.0, 65535.0);
          }
        }
      }
    }
    return codes;
  }

 private:
  const HostTensor& input_;
  const std::vector<ExpertChain>& chains_;
  TensorSpec result_;
};

// With more than one routing, the router's choices are an input of the graph, and each routing is one execution.
void expect_layer(uint32_t bits, uint32_t slices, const char* result_type,
                  const std::vector<std::vector<int32_t>>& routings = {router_choices()}) {
  std::vector<ExpertChain> chains;
  for (uint32_t e = 0; e < kExperts; ++e) chains.push_back(chain_of(bits, 3 * e + 1, slices));
  const TensorSpec input_spec{"CH", {1, kHeight, kWidth, kModel}, kInputQuant};
  const TensorSpec result{result_type, {1, kHeight, kWidth, kModel}, chains[0].down.output.quant};
  const std::vector<double> weight_codes = router_weights();
  const auto choices_of = [](const std::vector<int32_t>& choices) {
    return HostTensor::from_values({"fi", {1, 1, kTokens, kTopK}}, {choices.begin(), choices.end()});
  };

  GraphWriter graph;
  const TensorId input = graph.input(input_spec);
  const bool routes_at_run_time = routings.size() > 1;
  const TensorId choices =
      routes_at_run_time ? graph.input(choices_of(routings[0]).spec()) : graph.constant(choices_of(routings[0]));
  const TensorId map = token_map(graph, choices, kExperts, kRowLength, slices);
  std::vector<ScatteredExpert> outputs;
  for (uint32_t e = 0; e < kExperts; ++e) {
    const ExpertTokens tokens = expert_tokens(graph, map, int32_t(e), kRowLength);
    outputs.push_back({expert(graph, input, tokens, int32_t(e), chains[e], input_spec), tokens});
  }
  const TensorId weights =
      graph.constant(HostTensor::from_codes({"fH", {1, 1, kTokens, kTopK}, {0, kRouterStep}}, weight_codes));
  graph.output(scatter_experts(graph, result, weights, graph.constant(token_layout(kTokens)), outputs, false, slices));

  const HostTensor in = HostTensor::random(input_spec, 7, -2, 2);
  const Inspector inspector(graph);
  for (size_t r = 0; r < routings.size(); ++r) {
    const Inspection run =
        routes_at_run_time ? inspector.execute({in, choices_of(routings[r])}) : inspector.execute({in});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> expected = Reference(in, chains, result).result(routings[r], weight_codes);
    const std::vector<double> codes = run.outputs[0].codes();
    double worst = 0;
    for (size_t i = 0; i < codes.size(); ++i) worst = std::max(worst, std::abs(codes[i] - expected[i]));
    EXPECT_LE(worst, 2.0) << bits << "-bit weights, " << slices << " slices, routing " << r;
  }
}

TEST(ExpertLayerTest, MatchesTheStepsWith8BitWeights) {
  expect_layer(8, 1, "cH");
  expect_layer(8, 3, "CH");
}

TEST(ExpertLayerTest, MatchesTheStepsWith4BitWeights) {
  expect_layer(4, 1, "CH");
  expect_layer(4, 3, "cH");
}

// The compile step finds where each expert's count lies; what it holds changes from one execution to the next, and
// an expert that had no tokens may have some, and the other way round.
TEST(ExpertLayerTest, FollowsARoutingThatChanges) {
  const std::vector<int32_t> first = router_choices(), reversed = router_choices({37, 33, 9, 1, 0});
  expect_layer(8, 1, "cH", {first, reversed, first});
  expect_layer(4, 1, "CH", {reversed, first});
}

}  // namespace
}  // namespace vrek::testing::layer_cases

// Writes a mixture-of-experts layer as the host would: the token map from a router's choices, and for each expert
// the gather of its tokens, its 1 x 1 projections on the matrix unit, swish, the product of two projections, and the
// scatter of its output back into token order, weighted by the router.
//
//   const TensorId map = token_map(graph, choices, experts, row_len);
//   const ExpertTokens tokens = expert_tokens(graph, map, 3, row_len);
//   const TensorId down = expert(graph, activations, tokens, 3, chain, gathered_spec);
//
// The weights of a projection are plain codes, which the graph packs for the unit with its own ops, and its scales
// are real numbers. The graph needs the modules ops_experts and ops_data_prep.
#pragma once

#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// out = in * weights + biases, in real numbers.
struct ExpertProjection {
  // "fB" [1, 1, inputs, outputs]. A code stands for the signed weight code - 128, or with 4 bits for its low nibble
  // read as a signed number.
  HostTensor weights;
  float weight_step;          // the real value of a weight of 1
  std::vector<float> biases;  // one for each output, or none
  TensorSpec output;          // "CH", as the gathered tokens
  uint32_t bits = 8;

  double weight(size_t input, size_t output) const;
};

// down(swish(up(x)) * gate(x)).
struct ExpertChain {
  ExpertProjection up, gate, down;
  TensorSpec swish;     // "CH"
  TensorSpec product;   // "CH"
  uint32_t slices = 1;  // of the ops that share their work
};

struct ExpertTokens {
  TensorId row;
  TensorId count;
};

TensorId token_map(GraphWriter& graph, TensorId choices, uint32_t experts, uint32_t row_len, uint32_t slices = 1);
ExpertTokens expert_tokens(GraphWriter& graph, TensorId map, int32_t expert, uint32_t row_len);

TensorId gather_tokens(GraphWriter& graph, TensorId activations, const ExpertTokens& tokens, int32_t expert,
                       const TensorSpec& gathered, uint32_t slices = 1);

// Packs the weights and lays out the biases and scale pairs, then moves both to VTCM.
struct ProjectionOperands {
  TensorId weights;
  TensorId table;
};
ProjectionOperands prepare_projection(GraphWriter& graph, const TensorSpec& input, const ExpertProjection& projection);
// Or packs them in a graph of their own, and keeps the results as constants, so that only the moves to VTCM are left
// to each execution. Throws if packing fails.
ProjectionOperands prepare_projection_once(GraphWriter& graph, const TensorSpec& input,
                                           const ExpertProjection& projection);
TensorId project(GraphWriter& graph, TensorId input, TensorId count, const ExpertProjection& projection);

// The swish op's six words for these quantizations.
HostTensor swish_record(const TensorSpec& in, const TensorSpec& out);

// The whole chain of one expert on the tokens of its row. Answers the output of its down projection.
TensorId expert(GraphWriter& graph, TensorId activations, const ExpertTokens& tokens, int32_t id,
                const ExpertChain& chain, const TensorSpec& gathered);

// Word t is the block row of token t in a result of this width.
HostTensor token_layout(uint32_t tokens);

struct ScatteredExpert {
  TensorId down;
  ExpertTokens tokens;
};

// Adds the outputs of all experts into one result: the first two by the two-expert scatter, which starts from zero,
// and every further one in place. `integer_product` picks the forms that multiply codes.
TensorId scatter_experts(GraphWriter& graph, const TensorSpec& result, TensorId weights, TensorId layout,
                         const std::vector<ScatteredExpert>& experts, bool integer_product = false,
                         uint32_t slices = 1);

}  // namespace vrek::testing

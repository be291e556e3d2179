// Writes a float16 or bfloat16 convolution of the matrix unit as the host would: the filter packed for the unit, the
// parameter words and control words, their moves to VTCM, and the convolution.
//
//   Fp16ConvLayer layer{.weights = filter, .biases = biases, .output = {"Ce", {1, 8, 8, 64}}};
//   const TensorId out = conv_fp16(graph, in, layer);
//
// Without stages the generic store adds the biases. With stages the later generation's list runs instead. Stride 2
// folds the input first. The graph needs the modules ops_conv_fp16, ops_conv and ops_data_prep.
//
// An activation's stages come from the host's generator ops instead, from the biases, and are shuffled into the
// table of the unit:
//
//   Fp16ConvLayer layer{.weights = filter, .biases = biases, .output = {"Ce", {1, 8, 8, 64}},
//                       .activation = Fp16Activation::hard_swish()};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// One output stage, the same for every channel unless the per-channel vectors are given.
struct Fp16Stage {
  float multiplier = 1;
  float addend = 0;
  std::vector<float> biases;  // per channel; none adds 0
  uint32_t shape = 0;         // bias-word bits 8-10: keep the negative or positive part, the magnitude, negate
  uint32_t join = 0;          // control-word bits 2-4
  uint32_t multiplier_extension = 0, addend_extension = 0;  // bias-word bits 4-7 and 0-3
  std::vector<float> multipliers;                           // per channel, in place of `multiplier`
};

// The op that writes an activation's bias and multiplier words, its operands beside the biases, and the joins of its
// stages' control words. The function tables write only bias words; their multiplier words (a in the high half, b in
// the low half) are the host's, from the same constants.
struct Fp16Activation {
  std::string generator;  // the op's signature
  std::vector<HostTensor> before, after;
  std::vector<uint32_t> joins;
  std::vector<std::pair<double, double>> table;  // (a, b) of each stage of a function table
  std::string bias_type = "fe";

  uint32_t stages() const { return static_cast<uint32_t>(joins.size()); }

  static Fp16Activation relu();
  static Fp16Activation nop(const std::string& bias_type = "fe");
  static Fp16Activation nop_with_scale(HostTensor scale, const std::string& bias_type = "fe");
  static Fp16Activation prelu(HostTensor alpha);
  // Form 0, or the balanced form ("^010") in two or three stages.
  static Fp16Activation relu_min_max(float lowest, float highest, bool balanced = false, uint32_t stages = 2);
  static Fp16Activation hard_swish();
  static Fp16Activation hard_sigmoid(float alpha, float beta);
  static Fp16Activation batch_norm(HostTensor multipliers, HostTensor addends);
  static Fp16Activation tanh_table();
  static Fp16Activation gelu_table();
  static Fp16Activation sigmoid_table();
  static Fp16Activation swish_table();
};

struct Fp16ConvLayer {
  HostTensor weights;         // "fe" or "fg": [rows, columns, inputs, outputs]
  std::vector<float> biases;  // of the generic store
  TensorSpec output;          // "Ce" or "Cg", as the input
  uint32_t stride = 1;
  uint32_t dilation_height = 1, dilation_width = 1;  // more than 1 makes the dilated convolution
  bool packed = false;
  bool staged = false;  // the later generation's list of stages, even if it is empty
  std::vector<Fp16Stage> stages;
  uint32_t saturate_control = 0;  // ORed into every control word
  float option = 0;               // the option number; for a dilated convolution its ReLU flag
  int32_t stated_stages = -1;     // when not negative, the count that the control list gives instead
  bool halved = false;            // stride 2 as a stride-1 convolution of the folded input with halved taps
  RunList list = RunList::kMatrix;
  std::optional<Fp16Activation> activation;  // in place of `stages`
};

// The op that packs the layer's filter, what it gives, and the stride that it packs for.
struct Fp16FilterPacking {
  std::string signature;
  TensorSpec packed;
  Dims stride;
};
Fp16FilterPacking fp16_filter_packing(const Fp16ConvLayer& layer);
// The packed filter, in main memory.
TensorId pack_fp16_filter(GraphWriter& graph, const Fp16ConvLayer& layer);
// The parameter words: one a channel, or for every block of 32 channels and stage 32 multiplier and 32 bias words.
HostTensor fp16_parameter_words(const Fp16ConvLayer& layer);
// The same from the layer's activation, through its generator and the table shuffle.
TensorId fp16_activation_words(GraphWriter& graph, const Fp16ConvLayer& layer);
HostTensor fp16_control_list(const Fp16ConvLayer& layer);

TensorId conv_fp16(GraphWriter& graph, TensorId input, const Fp16ConvLayer& layer);

// The 16 bits of a value in the element type of a tensor code ("e" or "g" last).
uint16_t fp16_bits(double value, const std::string& type);

}  // namespace vrek::testing

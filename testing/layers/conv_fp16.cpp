/*
 * Builds the ops of a 16-bit float convolution, with conv_fp16 driving the rest. The filter goes
 * through a packing op, the parameter words are made on the host or by an activation's generator
 * op, and both move to VTCM before the convolution op takes them. A staged table has the same
 * layout from either source: blocks of 32 channels, then stages, then 32 multiplier words and 32
 * bias words. fp16_control_list must draw its joins from the same source as the table, so an
 * activation takes precedence over the layer's stages in both places.
 */
#include "testing/layers/conv_fp16.h"

#include <algorithm>
#include <cctype>

#include "kernels/float16.h"
#include "platform/align.h"

namespace vrek::testing {
namespace {

using kivra::ceil_div;
using kivra::round_up;

// Output channels, and the inputs of an unpacked filter, are padded to a multiple of this, so 40
// channels take the space of 64.
constexpr uint32_t kGroup = 32;

bool is_bfloat(const std::string& type) { return type.back() == 'g'; }

// Only the first letter of the type code changes, to upper case, so "fi" becomes "Fi" while sizes
// and quantization stay. The op's name spells out both codes, target first.
TensorId to_vtcm(GraphWriter& graph, const std::string& name, TensorId tensor) {
  const TensorSpec from = graph.spec(tensor);
  TensorSpec to = from;
  to.type[0] = static_cast<char>(std::toupper(to.type[0]));
  return graph.op("ConvLayer.opt." + name + "@" + to.type + "." + from.type + ".", to, {tensor});
}

uint32_t word(uint16_t high, uint16_t low) { return uint32_t{high} << 16 | low; }

// The codes pass through double, which holds each 32-bit word exactly. The loop then turns a word
// with its top bit set into the int32 of the same bits: a bias of -2 in the high half gives
// 0xC0000000, stored as -1073741824.
HostTensor words_tensor(Dims dims, const std::vector<uint32_t>& words) {
  std::vector<double> codes(words.begin(), words.end());
  for (double& code : codes) code = static_cast<int32_t>(static_cast<uint32_t>(code));
  return HostTensor::from_codes({"fi", std::move(dims)}, codes);
}

}  // namespace

// The value is rounded to float first and to 16 bits after that. Only a last letter of "g" selects
// bfloat16; any other code gives float16.
uint16_t fp16_bits(double value, const std::string& type) {
  const float narrow = static_cast<float>(value);
  return is_bfloat(type) ? kivra::BFloat16(narrow).bits() : kivra::Float16(narrow).bits();
}

// For a 3 x 3 filter of 16 inputs and 40 outputs the plain form is {3, 3, 32, 64} and the packed
// form {3, 3, 16, 64}, since packing rounds the inputs only to 4.
Fp16FilterPacking fp16_filter_packing(const Fp16ConvLayer& layer) {
  const Dims& dims = layer.weights.dims();
  const std::string& type = layer.weights.spec().type;
  const char element = type.back();
  Dims packed = {dims[0], dims[1], layer.packed ? round_up(dims[2], 4u) : round_up(dims[2], kGroup),
                 round_up(dims[3], kGroup)};
  // Halved taps match the folded input: rows and columns halve, rounding up, and the inputs,
  // padded to 32, count four times. The filter above becomes {2, 2, 128, 64}, whether or not it is
  // packed.
  if (layer.halved) packed = {ceil_div(dims[0], 2u), ceil_div(dims[1], 2u), 4 * round_up(dims[2], kGroup), packed[3]};
  const std::string out_type = std::string(layer.packed ? "xp" : "xw") + (element == 'g' ? 'f' : 'e');
  // Dilation decides the op's name before packing does, but the output type still says "xp" or
  // "xw" by the packed flag.
  const bool dilated = layer.dilation_height * layer.dilation_width > 1;
  const std::string name = dilated        ? "pack_fp16_dilated_weights"
                           : layer.packed ? "pack_fp16_pkweights"
                                          : "pack_fp16_weights";
  return {name + "@" + out_type + "." + type + ".t",
          {out_type, packed},
          layer.stride == 2 ? Dims{1, 2, 2, 1} : Dims{1, 1, 1, 1}};
}

TensorId pack_fp16_filter(GraphWriter& graph, const Fp16ConvLayer& layer) {
  const Fp16FilterPacking packing = fp16_filter_packing(layer);
  return graph.op(packing.signature, packing.packed, {graph.constant(layer.weights), graph.shape(packing.stride)});
}

// Unstaged, each channel has one word with its bias in the high half and zero below; staged, each
// channel has two words a stage. Channels past the end of a given vector take the default, which
// covers the padding up to a multiple of 32.
HostTensor fp16_parameter_words(const Fp16ConvLayer& layer) {
  const std::string& type = layer.output.type;
  const uint32_t channels = round_up(layer.output.dims[3], kGroup);
  std::vector<uint32_t> words;
  if (!layer.staged) {
    for (uint32_t o = 0; o < channels; ++o) {
      words.push_back(word(fp16_bits(o < layer.biases.size() ? layer.biases[o] : 0, type), 0));
    }
    return words_tensor({1, 1, 1, channels}, words);
  }
  // The word of a lane lies at 64 * (block * stages + stage) + lane, with the bias words 32
  // further on. For 40 channels and two stages, channel 33 is lane 1 of block 1, so its stage 1
  // multiplier is word 64 * 3 + 1 = 193 and its bias is word 225.
  const uint32_t stages = static_cast<uint32_t>(layer.stages.size());
  for (uint32_t block = 0; block < channels / kGroup; ++block) {
    for (const Fp16Stage& stage : layer.stages) {
      for (uint32_t lane = 0; lane < kGroup; ++lane) {
        const uint32_t o = block * kGroup + lane;
        const float m = o < stage.multipliers.size() ? stage.multipliers[o] : stage.multiplier;
        words.push_back(word(fp16_bits(stage.addend, type), fp16_bits(m, type)));
      }
      for (uint32_t lane = 0; lane < kGroup; ++lane) {
        const uint32_t o = block * kGroup + lane;
        const float bias = o < stage.biases.size() ? stage.biases[o] : 0;
        // The bias fills the high half and the controls the low one: float16 1.0 with shape 1 and
        // no extensions gives 0x3C000100. The fields are ORed without masking, so an extension
        // above 15 would spill into its neighbour.
        words.push_back(
            word(fp16_bits(bias, type),
                 static_cast<uint16_t>(stage.shape << 8 | stage.multiplier_extension << 4 | stage.addend_extension)));
      }
    }
  }
  // An empty list of stages still yields a table of one zeroed stage, which agrees with the stage
  // dimension of at least 1 below.
  if (words.empty()) words.resize(channels * 2);
  return words_tensor({1, channels / kGroup, std::max(stages, 1u), 2 * kGroup}, words);
}

// The first word is the number of stages, and one control word for each join follows. Hard swish,
// with joins 0 and 2 and no saturate control, gives {2, 0, 8}. A stated count changes only the
// first word, not how many control words follow.
HostTensor fp16_control_list(const Fp16ConvLayer& layer) {
  std::vector<uint32_t> joins;
  if (layer.activation) {
    joins = layer.activation->joins;
  } else {
    for (const Fp16Stage& stage : layer.stages) joins.push_back(stage.join);
  }
  std::vector<uint32_t> words = {
      static_cast<uint32_t>(layer.stated_stages >= 0 ? layer.stated_stages : static_cast<int32_t>(joins.size()))};
  for (const uint32_t join : joins) words.push_back(join << 2 | layer.saturate_control);
  return words_tensor({1, 1, 1, static_cast<uint32_t>(words.size())}, words);
}

// Needs layer.activation to be set. The biases are cut or padded with zeros to whole blocks, and
// the operands must follow the order of the generator's signature: those before the biases, the
// biases, those after.
TensorId fp16_activation_words(GraphWriter& graph, const Fp16ConvLayer& layer) {
  const Fp16Activation& a = *layer.activation;
  const uint32_t channels = round_up(layer.output.dims[3], kGroup), stages = a.stages();
  std::vector<double> biases(channels, 0.0);
  std::copy_n(layer.biases.begin(), std::min<size_t>(layer.biases.size(), channels), biases.begin());
  std::vector<TensorId> inputs;
  for (const HostTensor& operand : a.before) inputs.push_back(graph.constant(operand));
  inputs.push_back(graph.constant(HostTensor::from_values({a.bias_type, {1, 1, 1, channels}}, biases)));
  for (const HostTensor& operand : a.after) inputs.push_back(graph.constant(operand));

  const TensorSpec rows{"fi", {1, 1, stages, channels}};
  TensorId bias_words, multiplier_words;
  // A generator without a table gives both bias and multiplier words. With one, it gives only the
  // bias words, and the host repeats each stage's (a, b) across the channels. These constants are
  // encoded as float16 whatever the layer's output type.
  if (a.table.empty()) {
    const std::vector<TensorId> words = graph.op_with_outputs(a.generator, {rows, rows}, inputs);
    bias_words = words[0];
    multiplier_words = words[1];
  } else {
    bias_words = graph.op(a.generator, rows, inputs);
    std::vector<uint32_t> words;
    for (const auto& [addend, multiplier] : a.table) {
      words.insert(words.end(), channels, word(fp16_bits(addend, "e"), fp16_bits(multiplier, "e")));
    }
    multiplier_words = graph.constant(words_tensor(rows.dims, words));
  }
  // The inputs are rows of channels for each stage; the result is grouped by block as in the
  // staged parameter words. The multiplier words must come first.
  return graph.op("ConvLayer.opt.bias_scale_shuff@fi*3", {"fi", {1, channels / kGroup, stages, 2 * kGroup}},
                  {multiplier_words, bias_words});
}

// ---- The activations

namespace {

// (a, b) of each stage.
using Table = std::vector<std::pair<double, double>>;

const Table kTanhTable = {{0.011023051944863633, 0.008971757816210043},
                          {0.36914322214579753, 0.0},
                          {1.1057556791194145, 1.0836380999219288},
                          {0.0, 0.9634237234153695},
                          {1.0, 0.0},
                          {-1.0, 0.0}};
const Table kGeluTable = {{-0.007982739467063581, 0.003934686910764656},
                          {0.10689883668412868, 0.7146471480435553},
                          {0.4531073008336947, 0.5495668874211734},
                          {0.5000003750419727, 0.3874329625853856},
                          {0.0, 1.0}};
const Table kSigmoidTable = {{0.0006897785102101723, 0.00028309370225861345},
                             {0.04626854934284094, 0.0},
                             {0.276697248521936, 0.24942454732378116},
                             {0.4999998740294748, 0.2384570447882756},
                             {1.0, 0.0}};

// Takes the sigmoid's rows except the last, and ends with (0, 1) instead. It reads kSigmoidTable,
// which therefore has to be defined above the first use.
Table swish_rows() {
  Table rows(kSigmoidTable.begin(), kSigmoidTable.end() - 1);
  rows.emplace_back(0.0, 1.0);
  return rows;
}

}  // namespace

Fp16Activation Fp16Activation::relu() { return {.generator = "genReluParamsFP16@fi*2.fe", .joins = {0}}; }

Fp16Activation Fp16Activation::nop(const std::string& bias_type) {
  return {.generator = "genNopParamsFP16@fi*2." + bias_type, .joins = {0}, .bias_type = bias_type};
}

Fp16Activation Fp16Activation::nop_with_scale(HostTensor scale, const std::string& bias_type) {
  return {.generator = "genNopWithScaleParamsFP16@fi*2." + bias_type + ".t",
          .after = {std::move(scale)},
          .joins = {0},
          .bias_type = bias_type};
}

// The signature's "t.fe" puts alpha ahead of the biases, hence `before`; forms whose extra
// operands follow the biases use `after`.
Fp16Activation Fp16Activation::prelu(HostTensor alpha) {
  return {.generator = "genPreluParamsFP16@fi*2.t.fe", .before = {std::move(alpha)}, .joins = {0, 1}};
}

// The joins set the stage count that sizes the generator's outputs, so they have to fit the form:
// three for `stages` equal to 3, otherwise two.
Fp16Activation Fp16Activation::relu_min_max(float lowest, float highest, bool balanced, uint32_t stages) {
  return {.generator = std::string("genReluMinMaxParamsFP16") + (balanced ? "^010" : "") + "@fi*2.t*2.fe",
          .before = {HostTensor::scalar(lowest), HostTensor::scalar(highest)},
          .joins = stages == 3 ? std::vector<uint32_t>{0, 3, 1} : std::vector<uint32_t>{0, 1}};
}

Fp16Activation Fp16Activation::hard_swish() { return {.generator = "genHardSwishParamsFP16@fi*2.fe", .joins = {0, 2}}; }

Fp16Activation Fp16Activation::hard_sigmoid(float alpha, float beta) {
  return {.generator = "genHardSigmoidParamsFP16@fi*2.fe.t*2",
          .after = {HostTensor::scalar(alpha), HostTensor::scalar(beta)},
          .joins = {0, 4}};
}

Fp16Activation Fp16Activation::batch_norm(HostTensor multipliers, HostTensor addends) {
  return {.generator = "genBatchNormReluParamsFP16@fi*2.fe*3",
          .after = {std::move(multipliers), std::move(addends)},
          .joins = {0}};
}

// A function table needs as many rows as joins, because the joins size the word tensor and the
// rows fill it. Here both are six; the other three tables have five of each.
Fp16Activation Fp16Activation::tanh_table() {
  return {.generator = "genTanhBiasFP16@fi.fe", .joins = {0, 2, 2, 2, 1, 3}, .table = kTanhTable};
}

Fp16Activation Fp16Activation::gelu_table() {
  return {.generator = "genGeluBiasFP16@fi.fe", .joins = {0, 2, 2, 2, 2}, .table = kGeluTable};
}

Fp16Activation Fp16Activation::sigmoid_table() {
  return {.generator = "genSigmoidBiasFP16@fi.fe", .joins = {0, 2, 2, 2, 4}, .table = kSigmoidTable};
}

Fp16Activation Fp16Activation::swish_table() {
  return {.generator = "genSwishBiasFP16@fi.fe", .joins = {0, 2, 2, 2, 2}, .table = swish_rows()};
}

TensorId conv_fp16(GraphWriter& graph, TensorId input, const Fp16ConvLayer& layer) {
  const TensorId weights = to_vtcm(graph, "weights_to_vtcm", pack_fp16_filter(graph, layer));
  const TensorId words =
      to_vtcm(graph, "bias_to_vtcm",
              layer.activation ? fp16_activation_words(graph, layer) : graph.constant(fp16_parameter_words(layer)));
  const std::string act = graph.spec(input).type;
  TensorId image = input;
  if (layer.stride == 2) {
    const TensorSpec in = graph.spec(input);
    // An input of {1, 17, 17, 40} folds to {1, 9, 9, 256}: 40 channels pad to 64, and each 2 x 2
    // square of positions moves into depth.
    const Dims folded = {in.dims[0], ceil_div(in.dims[1], 2u), ceil_div(in.dims[2], 2u),
                         round_up(in.dims[3], kGroup) * 4};
    image = graph.op("ConvLayer_SpaceToDepth_stride2.tcm@" + act + "*2.s4", {act, folded},
                     {input, graph.shape({2, 2, 1, 1})});
  }
  // With halved taps the folded input is convolved at stride 1. Otherwise the op's name carries
  // the stride, although its input has been folded as well.
  const bool as_stride_2 = layer.stride == 2 && !layer.halved;
  const bool dilated = layer.dilation_height * layer.dilation_width > 1;
  const std::string name = dilated       ? "DilatedConvLayer_s1.fp16"
                           : as_stride_2 ? "ConvLayer.fp16.s2.tcm"
                                         : "ConvLayer.fp16.s1.tcm";
  const std::string weight_type = graph.spec(weights).type;
  std::vector<TensorId> inputs = {image, weights, words};
  // The codes start with the output's type, taken from the input, so layer.output must have that
  // same type. The last "t" is for the option. The dilation adds another "t" and goes before the
  // option among the inputs; as the two codes are equal, their order here makes no difference.
  std::vector<std::string> codes = {act, act, weight_type, "Fi", "t"};
  if (dilated) {
    const std::vector<double> dilation = {1.0 * layer.dilation_height, 1.0 * layer.dilation_width};
    inputs.push_back(graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 2}}, dilation)));
    codes.push_back("t");
  }
  inputs.push_back(graph.scalar(layer.option));
  // The control list has to be the last input, and it is present exactly when the table was built
  // in stages.
  if (layer.staged || layer.activation) {
    inputs.push_back(graph.constant(fp16_control_list(layer)));
    codes.push_back("fi");
  }
  return graph.op(signature(name, codes), layer.output, inputs, {.list = layer.list});
}

}  // namespace vrek::testing

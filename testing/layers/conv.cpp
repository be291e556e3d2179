#include "testing/layers/conv.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "platform/align.h"
#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

using kivra::ceil_div;
using kivra::round_up;

constexpr uint32_t kGroup = 32;

enum ConvFlag : int32_t {
  kGrouped = 1 << 1,
  kDeep = 1 << 3,
  k4BitWeights = 1 << 4,
  k16BitWeights = 1 << 6,
  k2BitWeights = 2 << 14,
};
constexpr int kGroupWidthShift = 8;

bool is_strided(const ConvOptions& options) { return options.stride_height * options.stride_width > 1; }
bool is_dilated(const ConvOptions& options) { return options.dilation_height * options.dilation_width > 1; }
bool has_16_bit_weights(const ConvLayer& layer) { return layer.weights.geometry().element_bytes() == 2; }

// The width of groups whose weights are stored without the zeros around them; otherwise 0.
uint32_t packed_group_width(const ConvLayer& layer) {
  const ConvOptions& options = layer.options;
  const uint32_t width = layer.weights.dims()[2];
  const bool can_pack =
      options.groups > 1 && options.weight_bits == 8 && !has_16_bit_weights(layer) && !is_dilated(options);
  return can_pack && width >= 4 && width < kGroup ? width : 0;
}

// Gives every output channel the 32 inputs of its block, with zeros for those of other groups.
HostTensor block_diagonal(const HostTensor& weights) {
  const int width = static_cast<int>(weights.dims()[2]);
  TensorSpec spec = weights.spec();
  spec.dims[2] = kGroup;
  return HostTensor::from_formula(spec, [&](const Index& i) {
    return i[2] / width == i[3] % int{kGroup} / width ? weights.value({i[0], i[1], i[2] % width, i[3]}) : 0;
  });
}

class Preparation {
 public:
  Preparation(GraphWriter& graph, const TensorSpec& input, const ConvLayer& layer, std::optional<TensorId> filter)
      : filter_id_(filter),
        graph_(graph),
        input_(input),
        layer_(layer),
        options_(layer.options),
        filter_(options_.groups > 1 ? block_diagonal(layer.weights) : layer.weights),
        channels_(round_up(filter_.dims()[3], kGroup)),
        mode_(has_16_bit_weights(layer) ? 2
              : input.type == "CH"      ? 1
                                        : 0) {}

  ConvOperands write() {
    const TensorId filter = filter_id_ ? *filter_id_ : graph_.constant(filter_);
    factors_ =
        graph_.op("ConvLayer.opt.conv_scale_from_weights@ff." + filter_.spec().type, per_channel("ff"), {filter});
    const TensorId weights = signed_weights(filter);
    const TensorId table = options_.activation == Activation::kNone ? plain_table(weights) : activation_table(weights);
    return {packed(weights), table, controls()};
  }

 private:
  bool is_16_bit() const { return mode_ != 0; }
  float sum_step() const { return input_.quant.step * filter_.spec().quant.step; }
  // With 8-bit activations the unit counts a 4-bit weight 16 times.
  bool has_weight_gain() const { return options_.weight_bits == 4 && !is_16_bit(); }
  std::string weight_type() const { return "x" + options_.weight_layout; }

  TensorSpec per_channel(std::string type, uint32_t rows = 1, uint32_t words = 1) const {
    return {std::move(type), {1, 1, rows, channels_ * words}};
  }
  TensorId integer(int32_t value) { return graph_.scalar(value); }
  TensorId flags() { return integer(conv_flags(layer_)); }
  TensorId stride() { return is_strided(options_) ? graph_.shape({1, 2, 2, 1}) : graph_.shape({1, 1, 1, 1}); }

  TensorId signed_weights(TensorId filter) {
    const Dims& dims = filter_.dims();
    const bool is_packed = options_.weight_layout == "pb";
    const uint32_t columns = round_up(dims[3] * (mode_ == 2 ? 2 : 1), kGroup);
    const TensorSpec spec{weight_type(), {dims[0], dims[1], round_up(dims[2], is_packed ? 4 : kGroup), columns}};
    const std::string variant = is_packed ? ".packed" : options_.weight_layout == "sb" ? ".shuffled" : "";
    const std::string start =
        "ConvLayer.opt.convert_weights_to_signed" + variant + "@" + spec.type + "." + filter_.spec().type;

    const TensorId multipliers = graph_.op("invscale_to_qi32@fs.ff", per_channel("fs"), {factors_});
    if (is_dilated(options_)) return graph_.op("Dilated" + start + ".fs", spec, {filter, multipliers});
    const bool has_strips = is_16_bit() && !is_strided(options_) && dims[1] > 4;
    return graph_.op(start + ".t.fs.t", spec, {filter, stride(), multipliers, integer(has_strips)});
  }

  TensorId packed(TensorId weights) {
    TensorSpec spec = graph_.spec(weights);
    const std::string type = spec.type;
    const int32_t shuffled = options_.weight_layout == "sb";
    const uint32_t whole_chunks = round_up(spec.dims[2], kGroup);
    if (const uint32_t width = packed_group_width(layer_)) {
      spec = {"xpb", {spec.dims[0], spec.dims[1], width, spec.dims[3]}};
      return graph_.op(signature("ConvLayer.opt.grpconv_weights", {"xpb", type, "t", "t"}), spec,
                       {weights, flags(), integer(0)});
    }
    if (options_.weight_bits == 2) {
      spec = {"fb", {spec.dims[0], spec.dims[1], whole_chunks / 4, spec.dims[3]}};
      return graph_.op("ConvLayer.gen3.opt.pack_weights@fb." + type + ".ni", spec, {weights, integer(shuffled)});
    }
    if (options_.weight_bits != 4) return weights;

    // Two rows share their bytes for 16-bit activations, and two groups of outputs for 8-bit ones.
    if (is_16_bit()) spec.dims[2] = whole_chunks / 2;
    if (!is_16_bit()) spec.dims[3] = round_up(spec.dims[3] / 2, kGroup);
    return graph_.op("ConvLayer.gen3.opt.pack_4bit_weights@" + type + "*2.s4.ni", spec,
                     {weights, stride(), integer(is_16_bit() ? 2 | shuffled : 0)});
  }

  double channel_step(size_t c) const { return c < layer_.channel_steps.size() ? layer_.channel_steps[c] : 1; }

  TensorId combined_scales(float multiplier) {
    std::vector<double> steps(channels_);
    for (size_t c = 0; c < channels_; ++c) steps[c] = channel_step(c);
    const TensorId channel_steps = graph_.constant(HostTensor::from_values(per_channel("ff"), steps));
    return graph_.op("ConvLayer.opt.combine_scales@ff*3.t", per_channel("ff"),
                     {factors_, channel_steps, graph_.scalar(multiplier)});
  }

  // A bias counts 1, 256 or 65536 sums, by the mode. `offset` output codes go into it. The conversion counts in sums
  // of 2^-shift of those, and shifts its words right to them.
  TensorId biases(TensorId weights, TensorId scales, int32_t offset, int32_t shift = 0) {
    // The conversion counts a bias in sums of the weights' own step, so a channel of another step has its bias
    // brought to that one.
    std::vector<double> values(channels_);
    for (size_t c = 0; c < layer_.biases.size(); ++c) values[c] = layer_.biases[c] / channel_step(c);
    TensorSpec spec = per_channel("fs");
    spec.quant.step =
        std::ldexp(sum_step() * static_cast<float>(1 << 8 * mode_) / (has_weight_gain() ? 16 : 1), -shift);
    const TensorId real = graph_.constant(HostTensor::from_values(per_channel("ff"), values));
    const TensorId converted = graph_.op("ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni", spec,
                                         {real, factors_, scales, integer(offset), integer(shift)});
    spec.quant.step = std::ldexp(spec.quant.step, shift);
    const std::string update = "ConvLayer.opt.bias_weight_update" + options_.bias_update + "@fs." + weight_type();
    const int32_t zero = input_.quant.offset;
    if (options_.bias_update == "_shape") {
      return graph_.op(
          update + ".s4.ni.t.fs", spec,
          {weights, graph_.shape({1, 1, 1, static_cast<uint32_t>(zero)}), integer(mode_), flags(), converted});
    }
    if (options_.bias_update == "_updateable") spec.quant.offset = zero;
    return graph_.op(update + ".ni*2.t.fs", spec, {weights, integer(zero), integer(mode_), flags(), converted});
  }

  // Entries of 64 words, a scale word and a bias for each of 32 channels, in mode 0; of 128, with pairs, in the others.
  TensorId table(TensorId scale_words, TensorId bias_words, int32_t mode) {
    const TensorSpec bias = graph_.spec(bias_words);
    return graph_.op(signature("ConvLayer.opt.bias_scale_shuff", {"fi", "fi", bias.type, "t"}),
                     {"fi", {1, channels_ / kGroup, bias.dims[2], mode == 0 ? 64u : 128u}},
                     {scale_words, bias_words, integer(mode)});
  }
  TensorId table(TensorId scale_words, TensorId bias_words) { return table(scale_words, bias_words, mode_); }

  TensorId plain_table(TensorId weights) {
    const Quantization output = layer_.output.quant;
    const TensorId scales = combined_scales(sum_step() / output.step);
    if (mode_ == 1 && options_.first_generation) {
      constexpr int32_t kDroppedByte = 8;
      const TensorId words = graph_.op("ConvLayer.opt.scale_convert@fi.ff.t", per_channel("fi"), {scales, flags()});
      return table(words, biases(weights, scales, output.offset, kDroppedByte), 0);
    }
    if (!is_16_bit() && !has_weight_gain()) {
      const TensorId words = graph_.op("ConvLayer.opt.scale_convert@fi.ff.t", per_channel("fi"), {scales, flags()});
      return table(words, biases(weights, scales, output.offset));
    }
    const TensorId words =
        graph_.op("ConvLayer.opt.scale_convert@fi.ff.t*2.ni", per_channel("fi", 1, is_16_bit() ? 2 : 1),
                  {scales, integer(output.offset), flags(), integer(mode_)});
    return table(words, biases(weights, scales, 0));
  }

  uint32_t stages() const {
    return options_.activation == Activation::kNone || options_.activation == Activation::kRelu ? 1 : 2;
  }

  std::string activation_op() const {
    const char* const names[] = {"Relu", "Relu", "Prelu", "HardSwish"};
    return std::string("genDULMAR") + names[static_cast<int>(options_.activation)] + (is_16_bit() ? "16b" : "");
  }

  TensorId activation_table(TensorId weights) {
    // These ops know nothing of 16-bit weights, for which the unit drops another byte of the sums.
    const TensorId sum_steps = combined_scales(sum_step() * (mode_ == 2 ? 256 : 1));
    const TensorId step = graph_.scalar(layer_.output.quant.step);
    const TensorId offset = integer(layer_.output.quant.offset);
    std::vector<TensorId> inputs = {biases(weights, sum_steps, 0), sum_steps, step, offset};
    if (is_16_bit() && options_.activation != Activation::kHardSwish) inputs.insert(inputs.end(), {step, offset});
    if (options_.activation == Activation::kPRelu) inputs.push_back(graph_.scalar(options_.prelu_slope));
    inputs.push_back(integer(has_weight_gain() ? k4BitWeights : 0));

    const std::vector<TensorId> words =
        graph_.op_with_outputs(activation_op() + "Params@fi*2.fs.t*" + std::to_string(inputs.size() - 1),
                               {per_channel("fi", stages(), is_16_bit() ? 2 : 1), per_channel("fi", stages())}, inputs);
    return table(words[0], words[1]);
  }

  // The one plain stage of a layer without an activation has the controls of a ReLU.
  TensorId controls() {
    return graph_.op(activation_op() + "Controls@fi", {"fi", {1, 1, 1, stages() * (is_16_bit() ? 2 : 1)}}, {});
  }

  std::optional<TensorId> filter_id_;
  GraphWriter& graph_;
  const TensorSpec& input_;
  const ConvLayer& layer_;
  const ConvOptions& options_;
  HostTensor filter_;
  uint32_t channels_;
  int32_t mode_;  // 0 for 8-bit activations, 1 for 16-bit ones, 2 for 16-bit weights too
  TensorId factors_{};
};

TensorId move_to_vtcm(GraphWriter& graph, const std::string& name, TensorId tensor) {
  const TensorSpec from = graph.spec(tensor);
  TensorSpec to = from;
  to.type[0] = static_cast<char>(std::toupper(to.type[0]));
  return graph.op(signature("ConvLayer.opt." + name, {to.type, from.type, ""}), to, {tensor});
}

TensorId fold_phases(GraphWriter& graph, TensorId input, const ConvLayer& layer) {
  const uint32_t rows = layer.options.stride_height, columns = layer.options.stride_width;
  const Dims& filter = layer.weights.dims();
  if (rows != (filter[0] == 1 ? 1 : 2) || columns != (filter[0] != 1 && filter[1] == 1 ? 1 : 2)) {
    throw std::invalid_argument("the matrix unit has no kernel for this filter at this stride");
  }
  const TensorSpec in = graph.spec(input);
  const Dims dims = {in.dims[0], ceil_div(in.dims[1], rows), ceil_div(in.dims[2], columns),
                     round_up(in.dims[3], kGroup) * rows * columns};
  return graph.op("ConvLayer_SpaceToDepth_stride2.tcm@" + in.type + "*2.s4", {in.type, dims, in.quant},
                  {input, graph.shape({rows, columns, 1, 1})});
}

}  // namespace

int32_t conv_flags(const ConvLayer& layer) {
  const ConvOptions& options = layer.options;
  int32_t flags = static_cast<int32_t>(packed_group_width(layer)) << kGroupWidthShift;
  if (options.groups > 1) flags |= kGrouped;
  if (options.weight_layout == "sb") flags |= kDeep;
  if (options.weight_bits == 4) flags |= k4BitWeights;
  if (options.weight_bits == 2) flags |= k2BitWeights;
  if (has_16_bit_weights(layer)) flags |= k16BitWeights;
  return flags;
}

ConvOperands prepare_conv(GraphWriter& graph, const TensorSpec& input, const ConvLayer& layer,
                          std::optional<TensorId> filter) {
  return Preparation(graph, input, layer, filter).write();
}

PreparedConv run_preparation(const TensorSpec& input, const ConvLayer& layer) {
  GraphWriter graph;
  const ConvOperands operands = prepare_conv(graph, input, layer);
  const Inspection run = inspect(graph);
  if (run.status != 0) throw std::runtime_error("preparing a convolution failed with " + std::to_string(run.status));
  return {run[operands.weights], run[operands.table], run[operands.controls]};
}

ConvOperands as_constants(GraphWriter& graph, const PreparedConv& prepared) {
  return {graph.constant(prepared.weights), graph.constant(prepared.table), graph.constant(prepared.controls)};
}

ConvOperands load_to_vtcm(GraphWriter& graph, const ConvOperands& operands) {
  return {move_to_vtcm(graph, "weights_to_vtcm", operands.weights), move_to_vtcm(graph, "bias_to_vtcm", operands.table),
          operands.controls};
}

void keep_vtcm_resident(GraphWriter& graph) {
  constexpr size_t kResidentUnit = 1024;
  ByteVector& vtcm = graph.plan().pool(PoolId::kVtcm).image;
  vtcm.resize(round_up(vtcm.size(), kResidentUnit), kPoison);
  graph.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(vtcm.size())}});
}

TensorId conv(GraphWriter& graph, TensorId input, const ConvLayer& layer, const ConvOperands& operands) {
  const ConvOptions& options = layer.options;
  std::string name = "ConvLayer_s1.opt";
  std::vector<TensorId> inputs = {input, operands.weights, operands.table};
  std::vector<std::string> codes = {layer.output.type, graph.spec(input).type, graph.spec(operands.weights).type, "Fi"};
  if (is_strided(options)) {
    name = "ConvLayer_s2.opt";
    inputs[0] = fold_phases(graph, input, layer);
  } else if (is_dilated(options)) {
    name = "DilatedConvLayer_s1.opt";
    const std::vector<double> dilation = {1.0 * options.dilation_height, 1.0 * options.dilation_width};
    inputs.push_back(graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 2}}, dilation)));
    codes.push_back("t");
  }
  inputs.insert(inputs.end(), {graph.scalar(conv_flags(layer)), operands.controls});
  codes.insert(codes.end(), {"t", "fi"});
  return graph.op(signature(name, codes), layer.output, inputs, {.list = options.list});
}

TensorId conv(GraphWriter& graph, TensorId input, const ConvLayer& layer) {
  return conv(graph, input, layer, load_to_vtcm(graph, prepare_conv(graph, graph.spec(input), layer)));
}

}  // namespace vrek::testing

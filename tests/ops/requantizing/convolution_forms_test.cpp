// The forms of convolution beside the plain one of stride 1: stride 2 over the input folded into its phases, dilated
// filters, and the six bands of eight rows that predicates skip, over the whole range of their encodings. Each runs the
// chain that prepares weights, scales and biases, with weight steps from 2^-25 to 2^10 and scales from 2^-26 to the
// largest that the scale words take, against the sum in double precision; where a channel's start leaves its 32 bits,
// the preparation refuses. The forms share out the three stages that take the input's zero out of the biases. Beside
// them, depthwise convolutions of a filter other than 3 x 3.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/matrix/scale_word.h"
#include "testing/harness/inspector.h"
#include "testing/layers/conv.h"
#include "testing/layers/depthwise.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/product_model.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace convolution_forms {

using namespace product_model;

enum class Road { kStride2, kDilated, kBands };

struct ConvForm {
  const char* name;
  Road road;
  const char* input_type;
  float input_step;
  std::string weight_layout;
  double dropped_units = 0;  // the sums of 16-bit activations lose their low byte
  // Which stage takes the input's zero times the weights out of the biases; the forms share the three.
  std::string bias_update = "";
  // Fewer bits keep each weight within that many of the zero, at the middle of the codes.
  uint32_t weight_bits = 8;
};

const ConvForm kForms[] = {
    {"stride 2 of 8 bits", Road::kStride2, "CB", 1.0f / 64, "wb", 0, "_shape"},
    {"stride 2 of 8 bits, packed weights", Road::kStride2, "CB", 1.0f / 64, "pb", 0, "_updateable"},
    {"stride 2 of 16 bits", Road::kStride2, "CH", 0x1p-12f, "wb", 256, "_updateable"},
    {"stride 2 of 16 bits, packed weights", Road::kStride2, "CH", 0x1p-12f, "pb", 256, "_shape"},
    {"stride 2 of 16 bits, 2-bit weights", Road::kStride2, "CH", 0x1p-12f, "wb", 256, "_shape", 2},
    {"dilated of 8 bits", Road::kDilated, "CB", 1.0f / 64, "wb", 0, "_updateable"},
    {"dilated of 8 bits, packed weights", Road::kDilated, "CB", 1.0f / 64, "pb", 0, "_shape"},
    {"dilated of 16 bits", Road::kDilated, "CH", 0x1p-12f, "wb", 256, "_updateable"},
    {"bands of 8 bits", Road::kBands, "CB", 1.0f / 64, "wb"},
    {"bands of 8 bits, packed weights", Road::kBands, "CB", 1.0f / 64, "pb", 0, "_updateable"},
    {"bands of 8 bits, shuffled weights", Road::kBands, "CB", 1.0f / 64, "sb", 0, "_shape"},
};

// The operands after the table that each form may take: none, the flags, or the flags and the control words. The
// first two run the unit's first generation, whose kernels read one scale word for each channel: for 16-bit
// activations its table carries the output's zero in biases of 256 sums, where the later one's pairs of words hold it.
enum Tail { kNoFlags, kFlags, kControls };

constexpr uint32_t kRows = 7, kColumns = 9, kDepth = 32, kChannels = 4, kTaps = 3;

ConvOptions options_of(const ConvForm& form, Tail tail) {
  ConvOptions options{.weight_bits = form.weight_bits,
                      .weight_layout = form.weight_layout,
                      .bias_update = form.bias_update,
                      .first_generation = tail != kControls};
  if (form.road == Road::kStride2) options.stride_height = options.stride_width = 2;
  if (form.road == Road::kDilated) options.dilation_height = options.dilation_width = 2;
  return options;
}

// Folds the input into its four phases, as the strided form reads it.
TensorId folded(GraphWriter& graph, TensorId input) {
  const TensorSpec in = graph.spec(input);
  const Dims dims = {1, (in.dims[1] + 1) / 2, (in.dims[2] + 1) / 2, 4 * 32};
  return graph.op("ConvLayer_SpaceToDepth_stride2.tcm@" + in.type + "*2.s4", {in.type, dims, in.quant},
                  {input, graph.shape({2, 2, 1, 1})});
}

TensorId convolution(GraphWriter& graph, TensorId input, const ConvForm& form, const ConvLayer& layer, Tail tail) {
  const ConvOperands operands = load_to_vtcm(graph, prepare_conv(graph, graph.spec(input), layer));
  const std::string types = std::string(form.input_type) + "*2." + graph.spec(operands.weights).type + ".Fi";
  const char* const names[] = {"ConvLayer_s2.opt@", "DilatedConvLayer_s1.opt@", "MobileBertConvLayer_s1.opt@"};
  std::string signature = names[static_cast<int>(form.road)] + types;
  std::vector<TensorId> inputs = {form.road == Road::kStride2 ? folded(graph, input) : input, operands.weights,
                                  operands.table};
  if (form.road == Road::kDilated) {
    inputs.push_back(graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 2})));
    signature += ".t";
  }
  if (tail >= kFlags) {
    inputs.push_back(graph.scalar(conv_flags(layer)));
    signature += form.road == Road::kDilated ? "*2" : ".t";
  }
  if (tail == kControls) {
    inputs.push_back(operands.controls);
    signature += ".fi";
  }
  if (form.road == Road::kBands) {
    for (int band = 0; band < 6; ++band) {
      inputs.push_back(graph.constant(HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {0})));
    }
    signature += ".qB*6";
  }
  return graph.op(signature, layer.output, inputs);
}

// `whole_start` takes the start as the op states it, the bias and the output's zero rounded to whole sums, in place of
// the real bias, and so needs no allowance for that rounding: for 8-bit activations, whose bias counts one sum.
std::string misses(const ConvForm& form, double weight_step, bool weight_zero_at_end, double scale, Zeros zeros,
                   Tail tail, bool whole_start = false) {
  const ConvOptions options = options_of(form, tail);
  const bool wide = form.input_type[1] == 'H';
  const double largest = wide ? 65535 : 255;
  const TensorSpec in_spec{form.input_type, {1, kRows, kColumns, kDepth}, {zeros.in, form.input_step}};
  const HostTensor in = HostTensor::from_formula(in_spec, [&](const Index& at) {
    return (input_code(at[1] * kColumns + at[2], at[3], kRows * kColumns, largest) - zeros.in) * form.input_step;
  });
  weight_zero_at_end = weight_zero_at_end && form.weight_bits == 8;
  const int32_t weight_zero = weight_zero_at_end ? 0 : 128;
  const double factor = weight_zero_at_end ? kSignedRangeFactor : 1;
  const auto step = static_cast<float>(weight_step);
  const double narrowest = -std::ldexp(1, form.weight_bits - 1), widest = std::ldexp(1, form.weight_bits) - 1;
  const auto weight_of = [&](size_t tap, size_t i, size_t c) {
    const double code = weight_code(tap * kDepth + i, c, 255);
    return form.weight_bits == 8 ? code : weight_zero + narrowest + std::round(code * widest / 255);
  };
  const HostTensor weights = HostTensor::from_formula(
      {"fB", {kTaps, kTaps, kDepth, kChannels}, {weight_zero, step}},
      [&](const Index& at) { return (weight_of(at[0] * kTaps + at[1], at[2], at[3]) - weight_zero) * step; });

  const uint32_t stride = options.stride_height, dilation = options.dilation_height;
  const uint32_t reach = (kTaps - 1) * dilation + 1;
  const Dims out_dims = {1, (kRows - reach) / stride + 1, (kColumns - reach) / stride + 1, kChannels};
  const auto out_step = static_cast<float>(form.input_step * weight_step / scale);
  ConvLayer layer{weights, {}, {form.input_type, out_dims, {zeros.out, out_step}}, options};
  for (uint32_t c = 0; c < kChannels; ++c) layer.biases.push_back(static_cast<float>((c % 2 ? -5.3 : 3.6) * out_step));

  // As for the plain form: the bias counts 1 sum, or 256 with 16-bit activations, which carry the zero in the scale
  // word instead where the unit takes control words, and the start takes out the input's zero times the signed
  // weights.
  const double unit = wide ? form.dropped_units : 1;
  const bool zero_in_bias = !wide || tail != kControls;
  std::vector<double> starts;
  for (uint32_t c = 0; c < kChannels; ++c) {
    double weight_sum = 0;
    for (size_t tap = 0; tap < kTaps * kTaps; ++tap) {
      for (size_t i = 0; i < kDepth; ++i) weight_sum += (weight_of(tap, i, c) - weight_zero) / factor;
    }
    starts.push_back(layer.biases[c] / (form.input_step * weight_step * unit) +
                     (zero_in_bias ? zeros.out / (scale * unit) : 0) - zeros.in * weight_sum / unit);
  }

  GraphWriter graph;
  const TensorId out = convolution(graph, graph.preset(in, {.scattered = true}), form, layer, tail);
  const Inspection run = inspect(graph);
  const std::vector<double> in_values = in.values(), weight_values = weights.values();
  // Calls `add(input value, weight index)` for each tap of output pixel `at`.
  const auto each_tap = [&](const Index& at, auto add) {
    for (size_t tap = 0; tap < kTaps * kTaps; ++tap) {
      const size_t y = at[1] * stride + tap / kTaps * dilation, x = at[2] * stride + tap % kTaps * dilation;
      for (size_t i = 0; i < kDepth; ++i)
        add(in_values[(y * kColumns + x) * kDepth + i], (tap * kDepth + i) * kChannels);
    }
  };
  const auto start_value = [&](size_t c) {
    if (!whole_start) return double{layer.biases[c]};
    const double sums = layer.biases[c] / (form.input_step * weight_step) + zeros.out / scale;
    return std::trunc(sums + std::copysign(0.5, sums)) * form.input_step * weight_step - zeros.out * out_step;
  };
  const auto exact = [&](const Index& at) {
    double sum = start_value(at[3]);
    each_tap(at, [&](double value, size_t w) { sum += value * weight_values[w + at[3]]; });
    return sum;
  };
  Rounding rounding{1, 0x1p-11};
  rounding.codes = whole_start ? 1 : std::max(1 + 0.5 * scale * factor, 0.5 + 2 * scale * factor * form.dropped_units);
  // The first generation's words have a mantissa of 12 bits, through which the zero in the bias passes: for 16-bit
  // outputs it may lose up to 2^-12 of the zero.
  if (wide && zero_in_bias) rounding.codes += zeros.out * 0x1p-12;
  if (weight_zero_at_end) {
    rounding.of_element = [&](const Index& at) {
      double codes = 0;
      each_tap(at, [&](double value, size_t) { codes += std::abs(value) / form.input_step; });
      return codes * (factor / 2) * scale;
    };
  }
  return checked(run.status, start_of(starts), [&] { return elements_off(run[out], exact, rounding); });
}

class ConvolutionForms : public ::testing::TestWithParam<const ConvForm*> {};

// The tails take turns, so that each runs at every scale and with every pair of zeros.
TEST_P(ConvolutionForms, FollowTheSumAtEveryScaleAndWeightStep) {
  const ConvForm& form = *GetParam();
  const int32_t largest = form.input_type[1] == 'H' ? 65535 : 255;
  const double scales[] = {0x1p-26, 0.77 * 0x1p-20, 0x1p-12, 1.37, 135};
  int turn = 0;
  for (size_t w = 0; w < std::size(kWeightSteps); ++w) {
    for (const double scale : scales) {
      ++turn;
      for (const Zeros zeros : zero_pairs(largest)) {
        const bool takes_controls = form.road == Road::kBands || form.weight_bits != 8;
        const auto tail = takes_controls ? kControls : static_cast<Tail>(turn++ % 3);
        EXPECT_EQ(misses(form, kWeightSteps[w], kWeightZeroAtEnd[w], scale, zeros, tail), "")
            << form.name << " weight step " << kWeightSteps[w] << (kWeightZeroAtEnd[w] ? " from 0" : "") << " scale "
            << scale << " zeros " << zeros.in << ", " << zeros.out << " tail " << tail;
      }
    }
  }
}

// At the bottom of the field of the first generation's 12-bit scale words: the least multiplier that the exponent holds
// with the whole mantissa and the float below it, which both round to it; below the field, a multiplier that keeps all
// but its last bit, one that keeps its leading bit alone, and one that keeps nothing. With 16-bit activations the start
// carries the output's codes over so small a multiplier, so where the word keeps too little of it the convolution
// either still gives the codes or refuses, never gives others.
TEST_P(ConvolutionForms, FollowTheSumAtTheBottomOfTheScaleWordsField) {
  const ConvForm& form = *GetParam();
  if (form.input_type[1] != 'H' || form.road == Road::kBands || form.weight_bits != 8) GTEST_SKIP();
  constexpr int kMantissaBits = 12;
  const kivra::matrix::Scale least_word{1u << (kMantissaBits - 1), 0};
  const float least =
      std::ldexp(static_cast<float>(least_word.mantissa), least_word.exponent - 24 - (kMantissaBits - 1));
  const float least_place = std::ldexp(least, 1 - kMantissaBits);
  const std::string refused = "status " + std::to_string(kUnsupported);
  for (const float scale :
       {least, std::nextafter(least, 0.0f), 0.77f * least, 3.9f * least_place, 0.6f * least_place}) {
    for (const Zeros zeros : zero_pairs(65535)) {
      for (const Tail tail : {kNoFlags, kFlags}) {
        const std::string missed = misses(form, 1.0 / 16, false, scale, zeros, tail);
        EXPECT_TRUE(missed.empty() || (scale < std::nextafter(least, 0.0f) && missed == refused))
            << form.name << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out << " tail " << tail << ": "
            << missed;
      }
    }
  }
}

// At the top of the field: the largest multiplier that the 12-bit words hold, one that rounds up beyond it, and one far
// beyond, which both take the largest word. A unit of the sums is then worth about 256 codes, so every code but those
// of a sum of 0 saturates, and the start's own rounding decides which.
TEST_P(ConvolutionForms, FollowTheSumAtTheTopOfTheScaleWordsField) {
  const ConvForm& form = *GetParam();
  if (form.input_type[1] != 'B' || form.road == Road::kBands) GTEST_SKIP();
  const double largest = std::ldexp(1 - 0x1p-11, 8);
  for (const double scale : {largest, std::ldexp(1 - 0x1p-22, 8), 1.2 * 0x1p12}) {
    for (const Zeros zeros : zero_pairs(255)) {
      for (const Tail tail : {kNoFlags, kFlags}) {
        EXPECT_EQ(misses(form, 1.0 / 16, false, scale, zeros, tail, true), "")
            << form.name << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out << " tail " << tail;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ConvolutionForms, ::testing::ValuesIn(each_row(kForms)), [](const auto& info) {
  std::string name = info.param->name;
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

// ---- Depthwise convolutions of filters other than 3 x 3, at strides 1 and 2

constexpr uint32_t kDepthwiseSize = 5, kDepthwisePixels = 9;

std::string depthwise_misses(bool wide, uint32_t stride, double weight_step, double scale, Zeros zeros) {
  const double largest = wide ? 65535 : 255;
  const float in_step = wide ? 0x1p-12f : 1.0f / 64;
  const uint32_t width = (kDepthwisePixels - 1) * stride + kDepthwiseSize;
  const TensorSpec in_spec{wide ? "CH" : "CB", {1, kDepthwiseSize, width, kChannels}, {zeros.in, in_step}};
  const HostTensor in = HostTensor::from_formula(in_spec, [&](const Index& at) {
    return (input_code(at[2], at[1] + at[3], width, largest) - zeros.in) * in_step;
  });
  const auto step = static_cast<float>(weight_step);
  const HostTensor weights = HostTensor::from_formula(
      {"fB", {kDepthwiseSize, kDepthwiseSize, kChannels, 1}, {128, step}},
      [&](const Index& at) { return (weight_code(kDepthwiseSize * at[0] + at[1], at[2], 255) - 128) * step; });
  const float out_step = out_step_of(in_step * weight_step, scale);
  DepthwiseLayer layer{.weights = weights, .biases = {}, .output = {zeros.out, out_step}, .stride = stride};
  std::vector<double> starts;
  for (uint32_t c = 0; c < kChannels; ++c) {
    layer.biases.push_back((c % 2 ? -5.3 : 3.6) * out_step);
    double taps = 0;
    for (uint32_t tap = 0; tap < kDepthwiseSize * kDepthwiseSize; ++tap) taps += weight_code(tap, c, 255) - 128;
    starts.push_back(layer.biases[c] / (in_step * weight_step) - taps * zeros.in + zeros.out / scale);
  }

  GraphWriter graph;
  const TensorId out = depthwise(graph, graph.preset(in), layer);
  const Inspection run = inspect(graph);
  const auto exact = [&](const Index& at) {
    double sum = layer.biases[at[3]];
    for (int row = 0; row < static_cast<int>(kDepthwiseSize); ++row) {
      for (int column = 0; column < static_cast<int>(kDepthwiseSize); ++column) {
        const int x = at[2] * static_cast<int>(stride) + column;
        sum += in.value({0, row, x, at[3]}) * weights.value({row, column, at[3], 0});
      }
    }
    return sum;
  };
  // A multiplier of 15 bits; the bias and the zero are each rounded to whole sums, worth the scale.
  return checked(run.status, start_of(starts), [&] { return elements_off(run[out], exact, {1 + scale, 0x1p-14}); });
}

TEST(DepthwiseConvolutionForms, FollowTheSumAtEveryScaleAndWeightStep) {
  for (const bool wide : {false, true}) {
    for (const uint32_t stride : {1u, 2u}) {
      for (const double weight_step : kWeightSteps) {
        for (const double scale : {0x1p-26, 0.77 * 0x1p-20, 0x1p-12, 1.37, 16.0, 135.0}) {
          for (const Zeros zeros : zero_pairs(wide ? 65535 : 255)) {
            EXPECT_EQ(depthwise_misses(wide, stride, weight_step, scale, zeros), "")
                << (wide ? "16-bit" : "8-bit") << " stride " << stride << " weight step " << weight_step << " scale "
                << scale << " zeros " << zeros.in << ", " << zeros.out;
          }
        }
      }
    }
  }
}

// As for 3 x 3 filters, on both sides of the carry into each exponent of the channel's factor.
TEST(DepthwiseConvolutionForms, FollowTheSumAtTheFactorsLimits) {
  for (const bool wide : {false, true}) {
    for (const uint32_t stride : {1u, 2u}) {
      for (const float scale : both_sides_of_carries(-26, 9)) {
        for (const Zeros zeros : zero_pairs(wide ? 65535 : 255)) {
          EXPECT_EQ(depthwise_misses(wide, stride, 1.0 / 16, scale, zeros), "")
              << (wide ? "16-bit" : "8-bit") << " stride " << stride << " scale " << scale << " zeros " << zeros.in
              << ", " << zeros.out;
        }
      }
    }
  }
}

// The ops that fold a convolution's input move its codes, so they keep its encoding and refuse any other.
struct FoldOperands {
  Dims out, in;
  std::vector<HostTensor> rest;
};

FoldOperands fold_operands(const Variant& variant) {
  if (variant.signature.starts_with("ConvLayer_SpaceToDepth")) {
    FoldOperands fold{{1, 3, 5, 128}, {1, 6, 10, 32}, {HostTensor::shape({2, 2, 1, 1})}};
    if (variant.types.size() > 3) fold.rest.push_back(HostTensor::scalar(0));
    return fold;
  }
  if (variant.signature.find("conv3x3s4") != std::string::npos) return {{1, 3, 10, 576}, {1, 11, 39, 40}, {}};
  return {{1, 9, 10, 32}, {1, 19, 21, 3}, {HostTensor::shape({3, 3, 3, 8}), HostTensor::shape({1, 2, 2, 1})}};
}

TEST(InputFolds, KeepTheInputsEncodingAndRefuseAnother) {
  const Quantization kept{3, 0.25f}, others[] = {{4, 0.25f}, {3, 0.5f}};
  const std::vector<Variant> variants = variants_matching(
      "(ConvLayer_SpaceToDepth_stride2\\.tcm|ConvLayer\\.opt\\.(conv3x3s4_s2d|inconv_im2col)[.a-z]*)@[cC][BH].*");
  ASSERT_EQ(variants.size(), 32u);
  for (const Variant& variant : variants) {
    const FoldOperands fold = fold_operands(variant);
    std::vector<HostTensor> inputs = {HostTensor::random(variant.operand(1, fold.in, kept), 5)};
    inputs.insert(inputs.end(), fold.rest.begin(), fold.rest.end());
    EXPECT_EQ(run_op(variant.signature, {variant.operand(0, fold.out, kept)}, inputs).status, 0) << variant.signature;
    for (const Quantization other : others) {
      EXPECT_EQ(run_op(variant.signature, {variant.operand(0, fold.out, other)}, inputs).status, kBadParameter)
          << variant.signature << " to offset " << other.offset << ", step " << other.step;
    }
  }
}

const TableRows kFormRows{
    "ConvLayer_s2\\.opt@C[BH]\\*2\\.X(wb|pb)\\.Fi(\\.t|\\.t\\.fi)?",
    "ConvLayer_s2\\.opt@CH\\*2\\.Fb\\.Fi\\.t\\.fi",
    "DilatedConvLayer_s1\\.opt@CB.*",
    "DilatedConvLayer_s1\\.opt@CH\\*2\\.Xwb\\.Fi\\.t(\\*2)?(\\.fi)?",
    "MobileBertConvLayer_s1\\.opt@.*",
    "ConvLayer\\.opt\\.bias_weight_update_(shape|updateable)@.*",
    "DepthwiseConvLayer_valid\\.opt@.*",
};

}  // namespace convolution_forms
}  // namespace vrek::testing

// Convolutions, depthwise convolutions and matrix products over the whole range of their encodings, through the chains
// that prepare their weights, scales and biases: weight steps from 2^-25 to 2^10, one for all channels or one for each,
// scales (input step times weight step over output step) from 2^-26 to the largest that the scale words take, and zero
// points at both ends of the codes, against the sum in double precision. The output's zero, carried over so small a
// scale, and sums shifted up by so large a one, leave the 32 bits that the usual scales need.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/harness/loaded_graph.h"
#include "testing/layers/conv.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/format.h"
#include "testing/layers/matmul.h"
#include "testing/op_statuses.h"
#include "tests/ops/requantizing/product_model.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace {

using namespace product_model;

// ---- Convolutions

struct ConvForm {
  const char* name;
  const char* input_type;
  const char* weight_type;
  float input_step;
  Rounding rounding;
  double dropped_units = 0;  // the sums of 16-bit activations lose their low byte, or two with 16-bit weights
};

// With 16-bit activations a result lies within about 1/2 + 2m codes, where m is what a dropped unit is worth.
const ConvForm kConvForms[] = {
    {"8-bit", "CB", "fB", 1.0f / 64, {1, 0x1p-11}},
    {"16-bit", "CH", "fB", 0x1p-12f, {1, 0x1p-11}, 256},
    {"16-bit of 16-bit weights", "CH", "fH", 0x1p-12f, {1, 0x1p-11}, 65536},
};

constexpr uint32_t kConvDepth = 32;
constexpr uint32_t kConvPixels = 40;

std::string conv_misses(const ConvForm& form, double weight_step, bool weight_zero_at_end, double scale, Zeros zeros,
                        const std::vector<double>& channel_steps) {
  const bool wide = form.input_type[1] == 'H';
  const double largest = wide ? 65535 : 255, weight_largest = form.weight_type[1] == 'H' ? 65535 : 255;
  const uint32_t channels = static_cast<uint32_t>(std::max<size_t>(channel_steps.size(), 4));
  const TensorSpec in_spec{form.input_type, {1, 1, kConvPixels, kConvDepth}, {zeros.in, form.input_step}};
  const HostTensor in = HostTensor::from_formula(in_spec, [&](const Index& at) {
    return (input_code(at[2], at[3], kConvPixels, largest) - zeros.in) * form.input_step;
  });
  const int32_t weight_zero = weight_zero_at_end ? 0 : static_cast<int32_t>(weight_largest + 1) / 2;
  const double factor = weight_zero_at_end ? kSignedRangeFactor : 1;
  const auto step = static_cast<float>(weight_step);
  const HostTensor weights = HostTensor::from_formula(
      {form.weight_type, {1, 1, kConvDepth, channels}, {weight_zero, step}},
      [&](const Index& at) { return (weight_code(at[2], at[3], weight_largest) - weight_zero) * step; });

  const auto out_step = static_cast<float>(form.input_step * weight_step / scale);
  ConvLayer layer{weights, {}, {form.input_type, {1, 1, kConvPixels, channels}, {zeros.out, out_step}}};
  for (uint32_t c = 0; c < channels; ++c) layer.biases.push_back(static_cast<float>((c % 2 ? -5.3 : 3.6) * out_step));
  layer.channel_steps.assign(channel_steps.begin(), channel_steps.end());

  // The bias counts 1 sum, or 256 or 65536 with 16-bit activations, which carry the zero in the scale word instead.
  // The unit sums raw codes, so the start also takes out the input's zero times the signed weights.
  const double unit = wide ? form.dropped_units : 1;
  const double sum_step = form.input_step * weight_step * unit;
  std::vector<double> starts;
  for (uint32_t c = 0; c < channels; ++c) {
    const double channel_step = c < channel_steps.size() ? channel_steps[c] : 1;
    double weight_sum = 0;
    for (size_t i = 0; i < kConvDepth; ++i) weight_sum += (weight_code(i, c, weight_largest) - weight_zero) / factor;
    starts.push_back(layer.biases[c] / (sum_step * channel_step) + (wide ? 0 : zeros.out / (scale * channel_step)) -
                     zeros.in * weight_sum / unit);
  }

  GraphWriter graph;
  const TensorId out = conv(graph, graph.preset(in, {.scattered = true}), layer);
  const Inspection run = inspect(graph);
  const std::vector<double> in_values = in.values(), weight_values = weights.values();
  const auto exact = [&](const Index& at) {
    const auto channel = static_cast<size_t>(at[3]);
    const double channel_step = channel < channel_steps.size() ? channel_steps[channel] : 1;
    double sum = 0;
    for (size_t i = 0; i < kConvDepth; ++i) {
      sum += in_values[at[2] * kConvDepth + i] * weight_values[i * channels + channel] * channel_step;
    }
    return layer.biases[at[3]] + sum;
  };
  // The bias and the zero are rounded to whole sums, each worth the scale.
  Rounding rounding = form.rounding;
  double largest_scale = scale * factor;
  for (const double s : channel_steps) largest_scale = std::max(largest_scale, scale * factor * s);
  rounding.codes = std::max(rounding.codes + 0.5 * largest_scale, 0.5 + 2 * largest_scale * form.dropped_units);
  if (weight_zero_at_end) {
    rounding.of_element = [&](const Index& at) {
      double codes = 0;
      for (size_t i = 0; i < kConvDepth; ++i) codes += std::abs(in_values[at[2] * kConvDepth + i]) / form.input_step;
      return codes * (factor / 2) * scale;
    };
  }
  return checked(run.status, start_of(starts), [&] { return elements_off(run[out], exact, rounding); });
}

class Convolutions : public ::testing::TestWithParam<const ConvForm*> {};

TEST_P(Convolutions, FollowTheSumAtEveryScaleAndWeightStep) {
  const ConvForm& form = *GetParam();
  const int32_t largest = form.input_type[1] == 'H' ? 65535 : 255;
  for (size_t w = 0; w < std::size(kWeightSteps); ++w) {
    for (const double scale : kScales) {
      for (const Zeros zeros : zero_pairs(largest)) {
        EXPECT_EQ(conv_misses(form, kWeightSteps[w], kWeightZeroAtEnd[w], scale, zeros, {}), "")
            << form.name << " weight step " << kWeightSteps[w] << (kWeightZeroAtEnd[w] ? " from 0" : "") << " scale "
            << scale << " zeros " << zeros.in << ", " << zeros.out;
      }
    }
  }
}

TEST_P(Convolutions, FollowTheSumWithAStepForEachChannel) {
  const ConvForm& form = *GetParam();
  const int32_t largest = form.input_type[1] == 'H' ? 65535 : 255;
  for (const double scale : kScales) {
    if (scale * kChannelSteps.back() >= kScaleWordRange) continue;
    for (const Zeros zeros : zero_pairs(largest)) {
      EXPECT_EQ(conv_misses(form, 1.0 / 16, false, scale, zeros, kChannelSteps), "")
          << form.name << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Convolutions, ::testing::ValuesIn([] {
                           std::vector<const ConvForm*> all;
                           for (const ConvForm& form : kConvForms) all.push_back(&form);
                           return all;
                         }()),
                         [](const auto& info) {
                           std::string name = info.param->name;
                           std::ranges::replace_if(
                               name, [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// ---- Depthwise convolutions

constexpr uint32_t kDepthwiseChannels = 4;
constexpr uint32_t kDepthwisePixels = 40;

std::string depthwise_misses(bool wide, double weight_step, double scale, Zeros zeros,
                             const std::vector<double>& channel_steps) {
  const double largest = wide ? 65535 : 255;
  const float in_step = wide ? 0x1p-12f : 1.0f / 64;
  const auto in_of = [&](const char* type) {
    return HostTensor::from_formula(
        {type, {1, 3, kDepthwisePixels + 2, kDepthwiseChannels}, {zeros.in, in_step}}, [&](const Index& at) {
          return (input_code(at[2], at[1] + at[3], kDepthwisePixels + 2, largest) - zeros.in) * in_step;
        });
  };
  const HostTensor in = in_of(wide ? "CH" : "CB");
  const auto step = static_cast<float>(weight_step);
  const HostTensor weights = HostTensor::from_formula(
      {"fB", {3, 3, kDepthwiseChannels, 1}, {128, step}},
      [&](const Index& at) { return (weight_code(3 * at[0] + at[1], at[2], 255) - 128) * step; });
  const float out_step = out_step_of(in_step * weight_step, scale);
  DepthwiseLayer layer{.weights = weights, .biases = {}, .output = {zeros.out, out_step}};
  for (uint32_t c = 0; c < kDepthwiseChannels; ++c) layer.biases.push_back((c % 2 ? -5.3 : 3.6) * out_step);
  layer.channel_steps = channel_steps;

  const double sum_step = in_step * weight_step;
  std::vector<double> starts;
  for (uint32_t c = 0; c < kDepthwiseChannels; ++c) {
    const double channel_step = c < channel_steps.size() ? channel_steps[c] : 1;
    double taps = 0;
    for (uint32_t tap = 0; tap < 9; ++tap) taps += weight_code(tap, c, 255) - 128;
    starts.push_back(layer.biases[c] / (sum_step * channel_step) - taps * zeros.in +
                     zeros.out / (scale * channel_step));
  }

  GraphWriter graph;
  const TensorId out = depthwise(graph, graph.preset(in), layer);
  const Inspection run = inspect(graph);
  const auto exact = [&](const Index& at) {
    const auto channel = static_cast<size_t>(at[3]);
    const double channel_step = channel < channel_steps.size() ? channel_steps[channel] : 1;
    double sum = 0;
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        sum += in.value({0, row, at[2] + column, at[3]}) * weights.value({row, column, at[3], 0}) * channel_step;
      }
    }
    return layer.biases[at[3]] + sum;
  };
  // Loaded as a host loads it, with its weights constants, the graph works out once, when it is compiled, whether the
  // sums fit in words; fed as an input, they may change, and so are looked at on every execution. The same bytes.
  const auto loaded = [&](bool fed) {
    GraphWriter graph;
    const TensorId image = to_blocks(graph, graph.input(in_of(wide ? "fH" : "fB").spec()));
    const TensorId filter = fed ? graph.input(weights.spec()) : graph.constant(weights);
    graph.output(to_flat(graph, depthwise(graph, image, layer, filter)));
    std::vector<HostTensor> inputs = {in_of(wide ? "fH" : "fB")};
    if (fed) inputs.push_back(weights);
    const Execution execution = LoadedGraph(graph.serialize()).execute(inputs);
    return std::pair(execution.status, execution.outputs.empty() ? ByteVector() : execution.outputs[0].storage());
  };
  if (loaded(false) != loaded(true)) return "other bytes with the weights an input than as constants";
  // A multiplier of 15 bits; the bias and the zero are each rounded to whole sums, worth the scale.
  double largest_scale = scale;
  for (const double s : channel_steps) largest_scale = std::max(largest_scale, scale * s);
  return checked(run.status, start_of(starts), [&] {
    return elements_off(run[out], exact, {1 + largest_scale, 0x1p-14});
  });
}

TEST(DepthwiseConvolutions, FollowTheSumAtEveryScaleAndWeightStep) {
  for (const bool wide : {false, true}) {
    for (const double weight_step : kWeightSteps) {
      for (const double scale : kScales) {
        for (const Zeros zeros : zero_pairs(wide ? 65535 : 255)) {
          EXPECT_EQ(depthwise_misses(wide, weight_step, scale, zeros, {}), "")
              << (wide ? "16-bit" : "8-bit") << " weight step " << weight_step << " scale " << scale << " zeros "
              << zeros.in << ", " << zeros.out;
        }
      }
    }
  }
}

// Where the output's zero over the scale nearly fills the start's 32 bits, the sums carry it past them.
TEST(DepthwiseConvolutions, FollowTheSumWhereTheStartNearlyFillsItsWord) {
  for (const Zeros zeros : {Zeros{0, 32000}, Zeros{65535, 33000}, Zeros{0, 31000}}) {
    EXPECT_EQ(depthwise_misses(true, 1.0 / 16, 0x1p-16, zeros, {}), "") << "zeros " << zeros.in << ", " << zeros.out;
  }
}

// On both sides of the carry into each exponent of the channel's 15-bit factor: its left shift, the final one and the
// factor's exponent together, runs from below 0 to past the 15 bits that the multiplier takes in, and the output's
// zero over the scale brings a sum near the end of its word, where a shift of 1 takes it beyond.
TEST(DepthwiseConvolutions, FollowTheSumAtTheFactorsLimits) {
  for (const bool wide : {false, true}) {
    for (const float scale : both_sides_of_carries(-26, 9)) {
      for (const Zeros zeros : zero_pairs(wide ? 65535 : 255)) {
        EXPECT_EQ(depthwise_misses(wide, 1.0 / 16, scale, zeros, {}), "")
            << (wide ? "16-bit" : "8-bit") << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out;
      }
    }
  }
}

TEST(DepthwiseConvolutions, FollowTheSumWithAStepForEachChannel) {
  for (const bool wide : {false, true}) {
    for (const double scale : kScales) {
      for (const Zeros zeros : zero_pairs(wide ? 65535 : 255)) {
        EXPECT_EQ(depthwise_misses(wide, 1.0 / 16, scale, zeros, kChannelSteps), "")
            << (wide ? "16-bit" : "8-bit") << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out;
      }
    }
  }
}

// ---- Matrix products

struct MatmulForm {
  const char* name;
  const char* input_type;
  const char* weight_type;  // "fb" holds signed codes of zero offset 0
  float input_step;
};

const MatmulForm kMatmulForms[] = {
    {"8-bit of unsigned weights", "fB", "fB", 1.0f / 64},
    {"8-bit of signed weights", "fB", "fb", 1.0f / 64},
    {"16-bit", "fH", "fB", 0x1p-12f},
};

// The rescale takes any ratio of steps, so these reach past what a scale word holds.
const double kMatmulScales[] = {0x1p-26, 0x1p-24, 0.77 * 0x1p-20, 0x1p-12, 0.77 * 0x1p-2, 1.37,
                                0x1p4,   135,     0x1p12,         0x1p20};

constexpr uint32_t kMatmulDepth = 32;
constexpr uint32_t kMatmulColumns = 4;
constexpr uint32_t kMatmulRows = 40;

// With a step for each column, the chain ends in the rescale that takes a multiplier for each: the host gives column c
// the Q31 multiplier of scale * step(c) under the shift of the largest, which the op takes from scale * that step.
TensorId rescaled_for_each_column(GraphWriter& graph, TensorId sums, const MatmulLayer& layer, double scale,
                                  const std::vector<double>& channel_steps) {
  const double largest = *std::ranges::max_element(channel_steps);
  const int shift = scale * largest <= 1 ? 0 : std::ilogb(scale * largest) + 1;
  std::vector<double> multipliers(graph.spec(sums).dims[3]);
  for (size_t c = 0; c < channel_steps.size(); ++c) {
    multipliers[c] = std::min(std::round(std::ldexp(scale * channel_steps[c], 31 - shift)), 0x1p31 - 1);
  }
  const auto count = static_cast<uint32_t>(multipliers.size());
  const TensorId table = graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, count}}, multipliers));
  return graph.op("MatMul_SORVIK_qu8_per_channel_rescale@fB.fs.fi.ff", layer.output,
                  {sums, table, graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {largest}))});
}

std::string matmul_misses(const MatmulForm& form, double weight_step, double scale, Zeros zeros,
                          const std::vector<double>& channel_steps = {}) {
  const bool wide = form.input_type[1] == 'H';
  const bool is_signed = form.weight_type[1] == 'b';
  const double largest = wide ? 65535 : 255;
  const TensorSpec in_spec{form.input_type, {1, 1, kMatmulRows, kMatmulDepth}, {zeros.in, form.input_step}};
  const HostTensor in = HostTensor::from_formula(in_spec, [&](const Index& at) {
    return (input_code(at[2], at[3], kMatmulRows, largest) - zeros.in) * form.input_step;
  });
  const auto step = static_cast<float>(weight_step);
  const int32_t weight_zero = is_signed ? 0 : 128;
  const HostTensor weights =
      HostTensor::from_formula({form.weight_type, {1, 1, kMatmulColumns, kMatmulDepth}, {weight_zero, step}},
                               [&](const Index& at) { return (weight_code(at[3], at[2], 255) - 128) * step; });
  const auto out_step = static_cast<float>(form.input_step * weight_step / scale);
  const auto channel_step = [&](int c) { return c < static_cast<int>(channel_steps.size()) ? channel_steps[c] : 1; };
  // A column of its own step has its bias counted in sums of that step. The host hands the bias over in 32-bit sums,
  // so a column whose sums cannot hold it has none.
  std::vector<double> biases;
  MatmulLayer layer{weights, {}, {form.input_type, {1, 1, kMatmulRows, 32}, {zeros.out, out_step}}};
  for (uint32_t c = 0; c < kMatmulColumns; ++c) {
    const double step_of_sums = form.input_step * weight_step * channel_step(static_cast<int>(c));
    const double bias = (c % 2 ? -5.3 : 3.6) * out_step;
    biases.push_back(std::abs(bias / step_of_sums) < 0x1p31 ? bias : 0);
    layer.biases.push_back(static_cast<float>(biases.back() / channel_step(static_cast<int>(c))));
  }

  GraphWriter graph;
  const TensorId input = graph.preset(in);
  const TensorId out = channel_steps.empty()
                           ? matmul(graph, input, layer)
                           : rescaled_for_each_column(
                                 graph, matmul_accumulators(graph, input, layer, prepare_matmul(graph, in_spec, layer)),
                                 layer, scale, channel_steps);
  const Inspection run = inspect(graph);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const auto exact = [&](const Index& at) {
    if (at[3] >= static_cast<int>(kMatmulColumns)) return 0.0;
    double sum = biases[at[3]];
    for (int k = 0; k < static_cast<int>(kMatmulDepth); ++k) {
      sum += in.value({0, 0, at[2], k}) * weights.value({0, 0, at[3], k}) * channel_step(at[3]);
    }
    return sum;
  };
  // The bias is rounded to whole sums, each worth the scale of its column. The multiplier's last place is 2^-31 of
  // the shifted accumulator, which a multiplier for each column, of the largest column's shift, shows in full. The
  // columns that pad the last chunk hold the bias's padding alone.
  double largest_scale = scale;
  for (const double s : channel_steps) largest_scale = std::max(largest_scale, scale * s);
  Rounding rounding{1 + 0.5 * largest_scale, 0x1p-30};
  const int shift = largest_scale <= 1 ? 0 : std::ilogb(largest_scale) + 1;
  rounding.of_element = [&](const Index& at) {
    if (at[3] >= static_cast<int>(kMatmulColumns)) return static_cast<double>(INFINITY);
    if (channel_steps.empty()) return 0.0;
    double sums = std::abs(layer.biases[at[3]]) / (form.input_step * weight_step);
    for (int k = 0; k < static_cast<int>(kMatmulDepth); ++k) {
      sums += std::abs(in.code({0, 0, at[2], k}) - zeros.in) * std::abs(weights.code({0, 0, at[3], k}) - weight_zero);
    }
    return sums * std::ldexp(1.0, shift - 32);
  };
  return elements_off(run[out], exact, rounding);
}

TEST(MatrixProducts, FollowTheSumAtEveryScaleAndWeightStep) {
  for (const MatmulForm& form : kMatmulForms) {
    const int32_t largest = form.input_type[1] == 'H' ? 65535 : 255;
    for (const double weight_step : kWeightSteps) {
      for (const double scale : kMatmulScales) {
        for (const Zeros zeros : zero_pairs(largest)) {
          EXPECT_EQ(matmul_misses(form, weight_step, scale, zeros), "")
              << form.name << " weight step " << weight_step << " scale " << scale << " zeros " << zeros.in << ", "
              << zeros.out;
        }
      }
    }
  }
}

// Only 8-bit outputs take a multiplier for each column.
TEST(MatrixProducts, FollowTheSumWithAStepForEachColumn) {
  for (const MatmulForm& form : kMatmulForms) {
    if (form.input_type[1] == 'H') continue;
    for (const double scale : kMatmulScales) {
      for (const Zeros zeros : zero_pairs(255)) {
        EXPECT_EQ(matmul_misses(form, 1.0 / 16, scale, zeros, kChannelSteps), "")
            << form.name << " scale " << scale << " zeros " << zeros.in << ", " << zeros.out;
      }
    }
  }
}

// The ops that the chains of these tests run, for the walk of the registry.
const TableRows kProductRows{
    "ConvLayer_s1\\.opt@.*",
    "ConvLayer\\.opt\\.(convert_bias|bias_weight_update|scale_convert|combine_scales|conv_scale_from_weights|"
    "bias_scale_shuff)@.*",
    "DepthwiseConv3x3Layer_valid\\.opt@.*",
    "DepthwiseConvLayer\\.opt\\.(convert_bias|bias_scale_shuff)@.*",
    "MatMul_u(8|16)_x8@.*",
    "MatMul_SORVIK_(in_offset_vec(_i64)?|weight_pad|gemmsumA_pad)@.*",
    "MatMul_add_bias_to_weight_sum(_i64)?@.*",
};

}  // namespace
}  // namespace vrek::testing

// The normalizations, each through the chain of ops that a host places for it, against a double-precision model of
// ONNX's operator: batch normalization (in floats, through its fixed-point chain and per channel), the filter along
// the batch, instance, RMS and layer normalization, and local response normalization. Each row runs every
// registered variant that its pattern matches over input and output steps from 2^-20 to 2^20 (some not powers of
// two), with the zero points at either end of the codes, codes over the whole range and sizes of 1 and odd, and
// parameters of either sign and of every size.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace norms {

// Steps of the output from 2^-20 to 2^20, some not powers of two.
const double kSteps[] = {0x1p-20, 0x1p-12, 0x1p-4, 0.77 * 0x1p-2, 1, 1.37, 0x1p3, 0x1p13, 0.77 * 0x1p18, 0x1p20};

double highest_code(const std::string& type) { return type.back() == 'H' ? 65535 : 255; }

// Codes of a tensor of `count` elements over the whole range: both ends, then a spread that visits every code of an
// 8-bit range and codes all over a 16-bit one.
std::vector<double> whole_range(const std::string& type, size_t count) {
  const auto top = static_cast<uint32_t>(highest_code(type));
  const uint32_t stride = top == 255 ? 97 : 40503;
  std::vector<double> codes(count);
  for (size_t i = 0; i < count; ++i) codes[i] = static_cast<double>(i * stride % (top + 1));
  if (count > 1) codes[1] = top;
  return codes;
}

// The first few elements that miss their code by more than `allowed`, a number of codes or a function of the element
// and its code, or nothing.
template <typename Allowed>
std::string misses(const std::vector<double>& got, const std::vector<double>& expected, Allowed allowed,
                   const std::vector<double>& inputs = {}) {
  std::ostringstream wrong;
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    double allowance;
    if constexpr (std::is_arithmetic_v<Allowed>) {
      allowance = allowed;
    } else {
      allowance = allowed(i, expected[i]);
    }
    if (std::abs(got[i] - expected[i]) <= allowance || reported++ >= 4) continue;
    wrong << "element " << i;
    if (!inputs.empty()) wrong << " (code " << inputs[i] << ")";
    wrong << ": " << got[i] << " for " << expected[i] << "; ";
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

// A tensor whose codes run over the whole range.
HostTensor over_the_range(const TensorSpec& spec) {
  return HostTensor::from_codes(spec, whole_range(spec.type, spec.element_count()));
}

double clamped(const std::string& type, double code) {
  return std::clamp(std::isnan(code) ? 0.0 : code, 0.0, highest_code(type));
}

// The codes of `type` in the output's quantization nearest to reals.
std::vector<double> codes_of(const std::vector<double>& reals, const std::string& type, const Quantization& out) {
  std::vector<double> codes;
  for (const double y : reals) codes.push_back(clamped(type, out.offset + y / out.step));
  return codes;
}

// A case of the grid: the steps and zeros of the input and the output.
struct Case {
  Quantization in, out;

  std::string text() const {
    std::ostringstream text;
    text << "in " << in.step << " @" << in.offset << ", out " << out.step << " @" << out.offset << ": ";
    return text.str();
  }
};

// Every output step, each input step of `in_steps`, the zeros at either end. Where the output's steps are ratios, each
// is taken times the input's.
template <typename Check>
std::string over_the_grid(const Variant& variant, std::initializer_list<double> in_steps, Check check,
                          bool ratios = false) {
  const double top_in = highest_code(variant.types.at(1)), top_out = highest_code(variant.types.at(0));
  const std::pair<double, double> zeros[] = {{0, top_out}, {top_in, 0}, {top_in, top_out}};
  std::string wrong;
  size_t n = 0;
  for (const double in_step : in_steps) {
    for (const double out_step : kSteps) {
      const auto [zero_in, zero_out] = zeros[n++ % std::size(zeros)];
      const Case c{{static_cast<int32_t>(zero_in), static_cast<float>(in_step)},
                   {static_cast<int32_t>(zero_out), static_cast<float>(ratios ? out_step * in_step : out_step)}};
      const std::string missed = check(c);
      if (!missed.empty()) wrong += c.text() + missed + "\n";
    }
  }
  return wrong;
}

using FamilyCheck = std::string (*)(const Variant& variant);

struct NormFamily {
  const char* name;
  const char* pattern;
  FamilyCheck check;
};

// ---- Batch normalization: y = x s + b for each channel, in floats on the codes

constexpr uint32_t kChannels = 7;

// Scales of either sign and of every size, as reals; the step of their codes is chosen to hold them.
const double kScales[kChannels] = {1, -2.5, 0x1p-9, 37, -0.3, 0, 0.77};
const double kBiases[kChannels] = {0, 0.5, -1, 3, -0.25, 100, -7};

// x s + b, with the scale and the bias of each element's channel, the last axis.
std::vector<double> batch_norm(const std::vector<double>& x, const std::vector<double>& scales,
                               const std::vector<double>& biases) {
  std::vector<double> y;
  for (size_t i = 0; i < x.size(); ++i) y.push_back(x[i] * scales[i % scales.size()] + biases[i % biases.size()]);
  return y;
}

// A scale tensor in codes of a step that holds the largest scale, with its zero at either end; a scale that its codes
// cannot reach is held at their end.
HostTensor scale_codes(const std::string& type, double size, int32_t zero) {
  const double top = highest_code(type), span = std::max(zero, static_cast<int32_t>(top) - zero);
  const Quantization quant{zero, static_cast<float>(size * 37 / span)};
  std::vector<double> values;
  for (const double s : kScales)
    values.push_back(std::clamp(s * size, (0 - zero) * double{quant.step}, (top - zero) * double{quant.step}));
  return HostTensor::from_values({type, {1, 1, 1, kChannels}, quant}, values);
}

std::string batchnorm_floats(const Variant& variant) {
  const Dims dims{1, 3, 13, kChannels};
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    // The scale's size follows the ratio of steps, so that outputs reach every code; its zero at either end.
    for (const int32_t scale_zero : {0, 255}) {
      const double size = c.out.step / c.in.step;
      const HostTensor in = over_the_range(variant.operand(1, dims, c.in));
      const HostTensor scale = scale_codes(variant.types.at(2), size, scale_zero);
      std::vector<double> biases;
      for (const double b : kBiases) biases.push_back(b * c.out.step);
      const HostTensor bias =
          HostTensor::from_values({"fs", {1, 1, 1, kChannels}, {0, float(c.out.step) / 64}}, biases);
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims, c.out)}, {in, scale, bias});
      if (run.status != 0) return "status " + std::to_string(run.status);
      const std::vector<double> expected =
          codes_of(batch_norm(in.values(), scale.values(), bias.values()), variant.types.at(0), c.out);
      wrong += misses(run.output().codes(), expected, 1, in.codes());
    }
    return wrong;
  });
}

// The quantization of a tensor of `type` that holds reals from `lowest` to `highest`, 0 among them.
Quantization fitting(const std::string& type, double lowest, double highest) {
  if (type.back() == 's') return {0, static_cast<float>(std::max(-lowest, highest) / 0x1p20)};
  if (type.back() == 'b') return {0, static_cast<float>(std::max(-lowest, highest) / 127)};
  if (type.back() == 'h') return {0, static_cast<float>(std::max(-lowest, highest) / 32767)};
  const double step = (highest - lowest) / highest_code(type);
  return {static_cast<int32_t>(std::lround(-lowest / step)), static_cast<float>(step)};
}

// The chain that the vector form takes: each scale code less its zero as the weights, and the bias in the
// accumulator's units with the input's and the output's zeros folded in, from the input's zero (T1), the output's
// zero (T2) and the factor (T3). The kernel then gives (q w + bias) f, for f = input step times scale step over
// output step.
struct BatchnormChain {
  std::string op, bias_op, bias_type, scale_type;
};

// Whether a channel's bias, in the accumulator's units, leaves the 32 bits of its word: the preparation then refuses.
bool bias_leaves_its_word(const HostTensor& bias, const HostTensor& scale, const Case& c, double factor) {
  const std::vector<double> b = bias.values(), q = scale.codes();
  const double unit = double{c.in.step} * scale.spec().quant.step;
  for (size_t d = 0; d < kChannels; ++d) {
    const double word = std::nearbyint(b[d] / unit) + (scale.spec().quant.offset - q[d]) * c.in.offset +
                        std::round(c.out.offset / factor);
    if (word < INT32_MIN || word > INT32_MAX) return true;
  }
  return false;
}

std::string run_batchnorm_chain(const BatchnormChain& chain, const std::string& out_type, const std::string& in_type,
                                const Case& c, double size, int32_t scale_zero) {
  const Dims dims{1, 3, 13, kChannels};
  const HostTensor in = over_the_range({in_type, dims, c.in});
  const HostTensor scale = scale_codes(chain.scale_type, size * c.out.step / c.in.step, scale_zero);
  std::vector<double> biases;
  for (const double b : kBiases) biases.push_back(b * c.out.step);
  const auto [lowest, highest] = std::ranges::minmax(biases);
  const HostTensor bias = HostTensor::from_values(
      {chain.bias_type, {1, 1, 1, kChannels}, fitting(chain.bias_type, lowest, highest)}, biases);
  const float step = scale.spec().quant.step, factor = c.in.step * step / c.out.step;
  const TensorSpec words_spec{
      chain.bias_op.find("@Fs") != std::string::npos ? "Fs" : "fs", {1, 1, 1, kChannels}, {0, c.in.step * step}};
  const LogCapture log;
  const OpRun weights = run_op("bn.preprocess_batchnorm_weight@fh.fB", {{"fh", {1, 1, 1, 2 * kChannels}, {0, step}}},
                               {scale.as({"fB", scale.dims(), scale.spec().quant})});
  const OpRun words = run_op(chain.bias_op, {words_spec},
                             {bias, scale, HostTensor::scalar(static_cast<float>(c.in.offset)),
                              HostTensor::scalar(static_cast<float>(c.out.offset)), HostTensor::scalar(factor)});
  if (bias_leaves_its_word(bias, scale, c, factor)) {
    if (words.status == kUnsupported && log.contains("beyond the 32 bits of its word")) return "";
    return "status " + std::to_string(words.status) + " where the bias leaves its word, at a factor of " +
           std::to_string(factor) + "; ";
  }
  if (weights.status != 0 || words.status != 0) {
    return "preparation status " + std::to_string(weights.status) + ", " + std::to_string(words.status);
  }
  const OpRun run = run_op(chain.op, {{out_type, dims, c.out}},
                           {in, weights.output(), words.output().as({"fs", words_spec.dims, words_spec.quant})});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> expected =
      codes_of(batch_norm(in.values(), scale.values(), bias.values()), out_type, c.out);
  // The record holds the bias and the output's zero in the accumulator's units, each rounded to a step of the factor,
  // and the factor in 15 significant bits, which multiply the output's zero too.
  const std::string missed = misses(
      run.output().codes(), expected, [&](size_t, double code) { return 1 + factor + 0x1p-14 * code; }, in.codes());
  return missed.empty() ? "" : "factor " + std::to_string(factor) + ": " + missed;
}

// Scales of the size that the steps' ratio gives, and far smaller and larger, with their zeros at either end.
struct ScaleCase {
  double size;
  int32_t zero;
};
const ScaleCase kScaleCases[] = {{1, 0}, {1, 255}, {0x1p-20, 0}, {0x1p-20, 255}, {0x1p6, 255}};

std::string batchnorm_chain(const Variant& variant) {
  const BatchnormChain chain{variant.signature, "bn.preprocess_batchnorm_bias@fs*2.fB.t*3", "fs", "fB"};
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const ScaleCase& s : kScaleCases) {
      wrong += run_batchnorm_chain(chain, variant.types.at(0), variant.types.at(1), c, s.size, s.zero);
    }
    return wrong;
  });
}

// Each form of the bias's preparation, in the chain of 8-bit codes.
std::string batchnorm_biases(const Variant& variant) {
  const BatchnormChain chain{"Batchnorm.w1x1x1xd.opt@cB*2.fh.fs", variant.signature, variant.types.at(1),
                             variant.types.at(2)};
  return over_the_grid(variant, {0.0173}, [&](const Case& c) {
    std::string wrong;
    for (const ScaleCase& s : kScaleCases) wrong += run_batchnorm_chain(chain, "cB", "cB", c, s.size, s.zero);
    return wrong;
  });
}

// The per-channel form, whose words a host builds for scales of a step each: weights of 100 codes of the channel's
// step (twice each), biases in the accumulator's units with both zeros folded in, and for each channel a word of a
// 16-bit multiplier M in the upper half and a signed shift l in bits 0-5, so that the factor, input step times the
// channel's step over output step, is M 2^(l - 15) over 2^r for a common right shift r.
constexpr int32_t kChannelShift = 12;

struct ChannelWords {
  std::vector<double> weights, biases, words, factors;
  bool held = true;  // whether every bias and shift fits its word
};

ChannelWords channel_words(const Case& c, const std::vector<double>& steps, const std::vector<double>& codes,
                           const std::vector<double>& biases) {
  ChannelWords words;
  for (size_t d = 0; d < steps.size(); ++d) {
    const double factor = c.in.step * steps[d] / c.out.step;
    int exponent = 0;
    const double mantissa = std::frexp(std::ldexp(factor, kChannelShift), &exponent);
    auto multiplier = static_cast<int64_t>(std::nearbyint(mantissa * 0x1p15));
    if (multiplier == 0x8000) multiplier /= 2, ++exponent;
    const double bias = std::nearbyint((c.out.offset + biases[d] / c.out.step) / factor) - c.in.offset * codes[d];
    words.held = words.held && exponent >= -32 && exponent <= 31 && bias >= INT32_MIN && bias <= INT32_MAX;
    words.weights.insert(words.weights.end(), {codes[d], codes[d]});
    words.biases.push_back(bias);
    words.words.push_back(static_cast<double>(
        static_cast<int32_t>(static_cast<uint32_t>(multiplier << 16) | (static_cast<uint32_t>(exponent) & 0x3F))));
    words.factors.push_back(factor);
  }
  return words;
}

std::string batchnorm_per_channel(const Variant& variant) {
  const Dims dims{1, 3, 13, kChannels};
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const double size : {1.0, 0x1p-4, 0x1p6}) {
      const HostTensor in = over_the_range({variant.types.at(1), dims, c.in});
      // A scale of each channel in 100 codes of its own step, its sign in the codes.
      std::vector<double> steps, codes, biases;
      for (uint32_t d = 0; d < kChannels; ++d) {
        const double scale = kScales[d] * size * c.out.step / c.in.step;
        steps.push_back((scale == 0 ? size * c.out.step / c.in.step : std::abs(scale)) / 100);
        codes.push_back(scale == 0 ? 0 : std::copysign(100, scale));
        biases.push_back(kBiases[d] * c.out.step);
      }
      const ChannelWords words = channel_words(c, steps, codes, biases);
      if (!words.held) continue;  // the host has no words for it, and no op to ask
      const auto row = [](const std::vector<double>& values) {
        return HostTensor::from_codes({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
      };
      const OpRun run = run_op(variant.signature, {{variant.types.at(0), dims, c.out}},
                               {in, HostTensor::from_codes({"fh", {1, 1, 1, 2 * kChannels}, {0, 1}}, words.weights),
                                row(words.biases), row(words.words), HostTensor::scalar(float(kChannelShift))});
      if (run.status != 0) return "status " + std::to_string(run.status);
      std::vector<double> scales;
      for (uint32_t d = 0; d < kChannels; ++d) scales.push_back(codes[d] * steps[d]);
      const std::vector<double> got = run.output().codes(), expected = codes_of(batch_norm(in.values(), scales, biases),
                                                                                variant.types.at(0), c.out);
      // The biases are held in steps of each channel's factor, and the factors in 15 significant bits.
      const std::string missed = misses(
          got, expected, [&](size_t i, double code) { return 1 + words.factors[i % kChannels] + 0x1p-14 * code; },
          in.codes());
      if (!missed.empty()) wrong += "scales of size " + std::to_string(size) + ": " + missed;
    }
    return wrong;
  });
}

// ---- Instance normalization: the sums of each channel's codes, a and b from them, and a x + b

// ONNX's: gamma (x - mean) / sqrt(variance + epsilon) + beta over each channel's pixels, for each batch.
std::vector<double> instance_norm(const HostTensor& in, const std::vector<double>& gamma,
                                  const std::vector<double>& beta, double epsilon) {
  const Dims dims = in.dims();
  const std::vector<double> x = in.values();
  std::vector<double> y(x.size());
  const size_t pixels = size_t{dims[1]} * dims[2], channels = dims[3];
  for (size_t b = 0; b < dims[0]; ++b) {
    for (size_t d = 0; d < channels; ++d) {
      const auto at = [&](size_t p) { return (b * pixels + p) * channels + d; };
      double mean = 0, variance = 0;
      for (size_t p = 0; p < pixels; ++p) mean += x[at(p)] / pixels;
      for (size_t p = 0; p < pixels; ++p) variance += (x[at(p)] - mean) * (x[at(p)] - mean) / pixels;
      for (size_t p = 0; p < pixels; ++p) {
        y[at(p)] = gamma[d] * (x[at(p)] - mean) / std::sqrt(variance + epsilon) + beta[d];
      }
    }
  }
  return y;
}

std::string instance_norm_chain(const Variant& variant) {
  const std::string type = variant.types.at(1);
  // The parameters in VTCM go with the tile and parameter passes of VTCM.
  const bool in_vtcm = variant.types.at(2) == "Ff";
  const std::string sums_op =
      std::string(in_vtcm ? "InstanceNorm.SumAndSquares_Tile.tcm@Fi." : "InstanceNorm.SumAndSquares_Tile@fi.") + type;
  const std::string params_op = in_vtcm ? "InstanceNorm.ReduceParams.tcm@Ff.Fi.Ff*2.ff.nf.ni.nf.ni*2"
                                        : "InstanceNorm.ReduceParams@ff.fi.ff*3.nf.ni.nf.ni*2";
  const float epsilon = 1e-5f;
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const Dims& dims : {Dims{1, 5, 7, kChannels}, Dims{2, 1, 1, 3}}) {
      for (const int32_t precision : {0, 1}) {
        const uint32_t channels = dims[3], count = dims[1] * dims[2];
        const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, c.in),
                                                     whole_range(type, size_t{dims[0]} * count * channels));
        // Gamma and beta in the output's steps, so that the outputs reach every code.
        std::vector<double> gamma, beta;
        for (uint32_t d = 0; d < channels; ++d) {
          gamma.push_back(kScales[d] * 40 * c.out.step);
          beta.push_back(kBiases[d] * c.out.step);
        }
        const TensorSpec row{in_vtcm ? "Ff" : "ff", {1, 1, 1, channels}};
        GraphWriter graph;
        const TensorId input = graph.preset(in);
        const TensorId sums = graph.op(sums_op, {in_vtcm ? "Fi" : "fi", {dims[0], 1, 4, channels}}, {input});
        const TensorId params = graph.op(params_op, {in_vtcm ? "Ff" : "ff", {dims[0], 1, 2, channels}},
                                         {sums, graph.constant(HostTensor::from_values(row, gamma)),
                                          graph.constant(HostTensor::from_values(row, beta)),
                                          graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {epsilon})),
                                          graph.scalar(c.out.step), graph.scalar(c.out.offset), graph.scalar(c.in.step),
                                          graph.scalar(static_cast<int32_t>(count)), graph.scalar(precision)});
        graph.output(graph.op(variant.signature, variant.operand(0, dims, c.out), {input, params}));
        const Inspection run = inspect(graph);
        if (run.status != 0) return "status " + std::to_string(run.status);
        const std::vector<double> expected =
            codes_of(instance_norm(in, gamma, beta, epsilon), variant.types.at(0), c.out);
        wrong += misses(run.outputs.front().codes(), expected, type.back() == 'H' ? 2 : 1, in.codes());
      }
    }
    return wrong;
  });
}

// ---- Local response normalization: x (bias + alpha S)^-beta, S the sum of the squares in a window

// The op's alpha is that of each square: ONNX's alpha over the window's size.
struct LrnParameters {
  int32_t radius;
  double alpha, bias, beta;
};

const LrnParameters kLrnParameters[] = {{2, 1e-4 / 5, 1, 0.75}, {0, 2, 0.5, 0.5}, {3, 1e-3 / 7, 2, 1.5}};

// Across channels (mode 0) the window holds channels d - r to d + r; within a channel (mode 1), the pixels within r
// rows and columns.
std::vector<double> lrn(const HostTensor& in, const LrnParameters& p, int mode = 0) {
  const Dims dims = in.dims();
  const std::vector<double> x = in.values();
  std::vector<double> y(x.size());
  const int r = p.radius;
  for_each_index(dims, [&](const Index& at) {
    double sum = 0;
    for_each_index(dims, [&](const Index& other) {
      const bool near =
          mode == 0 ? other[0] == at[0] && other[1] == at[1] && other[2] == at[2] && std::abs(other[3] - at[3]) <= r
                    : other[0] == at[0] && other[3] == at[3] && std::abs(other[1] - at[1]) <= r &&
                          std::abs(other[2] - at[2]) <= r;
      if (near) sum += in.value(other) * in.value(other);
    });
    const size_t i = ((size_t{uint32_t(at[0])} * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3];
    y[i] = x[i] * std::pow(p.bias + p.alpha * sum, -p.beta);
  });
  return y;
}

HostTensor one_real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// The four passes: the squares of the centred codes, their sums over the window, the factor of each element, and its
// application; the factors in VTCM go with passes in VTCM.
std::string lrn_chain(const Variant& variant) {
  const std::string type = variant.types.at(1);
  const bool in_vtcm = variant.types.at(2) == "Ff", blocked = type[0] == 'c' || type[0] == 'C';
  const std::string squares_op =
      std::string(blocked ? "LRN.Square@" : "LRN.Square_ref@") + (in_vtcm ? "Fi." : "fi.") + type;
  const std::string sums_op = in_vtcm ? "LRN.Sum@Ff.Fi.fi" : "LRN.Sum@ff.fi*2";
  const std::string factors_op = in_vtcm ? "LRN.ReduceParams@Ff*2.ff*3.nf*2" : "LRN.ReduceParams@ff*5.nf*2";
  const Dims dims{1, 3, 5, 9};
  return over_the_grid(
      variant, {0x1p-20, 0.0173, 0x1p20},
      [&](const Case& c) {
        std::string wrong;
        for (const LrnParameters& p : kLrnParameters) {
          const HostTensor in = over_the_range(variant.operand(1, dims, c.in));
          const std::string f = in_vtcm ? "Ff" : "ff";
          GraphWriter graph;
          const TensorId input = graph.preset(in);
          const TensorId squares = graph.op(squares_op, {in_vtcm ? "Fi" : "fi", dims}, {input});
          const TensorId sums =
              graph.op(sums_op, {f, dims},
                       {squares, graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(p.radius)}))});
          const TensorId factors =
              graph.op(factors_op, {f, dims},
                       {sums, graph.constant(one_real(p.alpha)), graph.constant(one_real(p.bias)),
                        graph.constant(one_real(p.beta)), graph.scalar(c.out.step), graph.scalar(c.in.step)});
          graph.output(graph.op(variant.signature, variant.operand(0, dims, c.out), {input, factors}));
          const Inspection run = inspect(graph);
          if (run.status != 0) return "status " + std::to_string(run.status);
          const std::vector<double> got = run.outputs.front().codes();
          const std::vector<double> expected = codes_of(lrn(in, p), variant.types.at(0), c.out);
          // The factors come from a polynomial logarithm good to some 5 parts in 10,000.
          const std::string missed = misses(
              got, expected, [&](size_t, double code) { return 1 + 5e-4 * std::abs(code - c.out.offset); }, in.codes());
          if (!missed.empty()) wrong += "radius " + std::to_string(p.radius) + ": " + missed;
        }
        return wrong;
      },
      true);
}

// The one op that does it all in floats, across channels and within a channel.
std::string lrn_in_floats(const Variant& variant) {
  const std::string type = variant.types.at(1);
  const Dims dims{1, 3, 5, 9};
  return over_the_grid(
      variant, {0x1p-20, 0.0173, 0x1p20},
      [&](const Case& c) {
        std::string wrong;
        for (const LrnParameters& p : kLrnParameters) {
          for (const int mode : {0, 1}) {
            const HostTensor in = over_the_range(variant.operand(1, dims, c.in));
            const OpRun run =
                run_op(variant.signature, {variant.operand(0, dims, c.out)},
                       {in, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(p.radius)}), one_real(p.bias),
                        one_real(p.alpha), one_real(p.beta), HostTensor::scalar(float(mode))});
            if (run.status != 0) return "status " + std::to_string(run.status);
            const std::vector<double> expected = codes_of(lrn(in, p, mode), variant.types.at(0), c.out);
            const std::string missed = misses(run.output().codes(), expected, 1, in.codes());
            if (!missed.empty())
              wrong += "mode " + std::to_string(mode) + ", radius " + std::to_string(p.radius) + ": " + missed;
          }
        }
        return wrong;
      },
      true);
}

// ---- RMS normalization: x / sqrt(mean(x^2) + epsilon) gamma + beta over the channels of each position

std::vector<double> rms_norm(const HostTensor& in, const std::vector<double>& gamma, const std::vector<double>& beta,
                             double epsilon) {
  const std::vector<double> x = in.values();
  const size_t depth = in.dims()[3];
  std::vector<double> y(x.size());
  for (size_t p = 0; p < x.size(); p += depth) {
    double squares = 0;
    for (size_t d = 0; d < depth; ++d) squares += x[p + d] * x[p + d] / depth;
    for (size_t d = 0; d < depth; ++d) y[p + d] = x[p + d] / std::sqrt(squares + epsilon) * gamma[d] + beta[d];
  }
  return y;
}

// Where the words of each position's sum and factor lie, as the sums op of the input's layout lays them.
uint32_t rms_sum_words(const std::string& type, const Dims& dims) {
  const uint32_t b = dims[0], h = dims[1], w = dims[2];
  if (type == "cB" || type == "CB") return 32 * b * ((w + 7) / 8) * ((h + 3) / 4);
  if (type == "w1H" || type == "W1H") return 32 * b * ((w + 31) / 32) * h;
  return 32 * b * ((h + 7) / 8) * ((w + 3) / 4);
}

// The sums of squares of each position, a factor from each sum, gamma and beta over the output's step (beta with its
// zero), and the normalization that applies them; the passes in VTCM go with a normalization in VTCM.
std::string rms_norm_chain(const Variant& variant) {
  const std::string out_type = variant.types.at(0), type = variant.types.at(1);
  const bool bytes = type == "cB" || type == "CB", in_vtcm = variant.types.at(2) == "Ff";
  const std::string tcm = in_vtcm ? ".tcm@F" : "@f";
  const std::string sums_op =
      std::string(bytes ? "rmsnorm_8" : "rmsnorm_16") + "_compute_mean_squared" + tcm + "i." + type;
  const std::string factors_op =
      bytes ? "rmsnorm_quant_8_normvals" + tcm + (in_vtcm ? "f.t.ni.nf.Fi*2" : "f.t.ni.nf.fi*2")
            : "rmsnorm_q16_normvals" + tcm + (in_vtcm ? "i.t.ni.nf.Fi*2" : "i.t.ni.nf.fi*2");
  const std::string f = in_vtcm ? "Ff" : "ff";
  const float epsilon = 1e-4f;
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const Dims& dims : {Dims{1, 3, 5, 9}, Dims{1, 1, 1, 1}}) {
      const uint32_t depth = dims[3], words = rms_sum_words(type, dims);
      const HostTensor in = over_the_range(variant.operand(1, dims, c.in));
      std::vector<double> gamma, beta;
      for (uint32_t d = 0; d < depth; ++d) {
        gamma.push_back(kScales[d % kChannels] * 40 * c.out.step);
        beta.push_back(kBiases[d % kChannels] * c.out.step);
      }
      const TensorSpec row{"ff", {1, 1, 1, depth}};
      GraphWriter graph;
      const TensorId input = graph.preset(in);
      const TensorId sums = graph.op(sums_op, {in_vtcm ? "Fi" : "fi", {1, 1, bytes ? 1u : 2u, words}}, {input});
      const TensorId factors = graph.op(factors_op, {bytes ? f : (in_vtcm ? "Fi" : "fi"), {1, 1, 1, words}},
                                        {graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {epsilon})),
                                         graph.scalar(int32_t(depth)), graph.scalar(c.in.step), sums},
                                        {.variadic = true});
      // The adjusted gamma and beta come to VTCM as a host's copy brings them.
      const auto placed = [&](TensorId adjusted) {
        return in_vtcm ? graph.op("flat_to_vtcm@Ff.ff.", {"Ff", row.dims}, {adjusted}) : adjusted;
      };
      const TensorId gamma_adjusted =
          placed(graph.op("rmsnorm_16_gamma_adjust@ff*2.nf", row,
                          {graph.constant(HostTensor::from_values(row, gamma)), graph.scalar(c.out.step)}));
      const TensorId beta_adjusted = placed(graph.op(
          "rmsnorm_16_beta_adjust@ff*2.nf.ni", row,
          {graph.constant(HostTensor::from_values(row, beta)), graph.scalar(c.out.step), graph.scalar(c.out.offset)}));
      const TensorId out =
          graph.op(variant.signature, variant.operand(0, dims, c.out), {input, gamma_adjusted, factors, beta_adjusted});
      if (out_type != "w1H" && out_type != "W1H") graph.output(out);  // read from working memory either way
      const Inspection run = inspect(graph);
      if (run.status != 0) return "status " + std::to_string(run.status);
      const std::vector<double> expected = codes_of(rms_norm(in, gamma, beta, epsilon), out_type, c.out);
      // 8-bit codes are cut through half precision, not rounded.
      wrong += misses(run[out].codes(), expected, bytes ? 1.5 : 1, in.codes());
    }
    return wrong;
  });
}

// ---- Layer normalization: (x - mean) / sqrt(variance + epsilon) gamma + beta over the channels of each token

std::vector<double> layer_norm(const HostTensor& in, const std::vector<double>& gamma, const std::vector<double>& beta,
                               double epsilon) {
  const std::vector<double> x = in.values();
  const size_t depth = in.dims()[3];
  std::vector<double> y(x.size());
  for (size_t p = 0; p < x.size(); p += depth) {
    double mean = 0, variance = 0;
    for (size_t d = 0; d < depth; ++d) mean += x[p + d] / depth;
    for (size_t d = 0; d < depth; ++d) variance += (x[p + d] - mean) * (x[p + d] - mean) / depth;
    for (size_t d = 0; d < depth; ++d)
      y[p + d] = (x[p + d] - mean) / std::sqrt(variance + epsilon) * gamma[d] + beta[d];
  }
  return y;
}

// The forms of the staged layer normalization, as a normalize op's name tells them apart: 8- or 16-bit codes, tokens
// in rows or reshaped into blocks, the fixed-point constants or the older ones, in VTCM or not.
struct LayerNormForm {
  bool wide, reshaped, fixed, in_vtcm;

  static LayerNormForm of(const std::string& signature) {
    const auto has = [&](const char* piece) { return signature.find(piece) != std::string::npos; };
    // The 16-bit fixed-point normalize reads its tokens in the reshaped order, whatever its name says.
    const bool wide = has("q16"), fixed = has("fixedpoint");
    return {wide, has("reshaped") || (wide && fixed), fixed, has(".tcm")};
  }
  std::string flat(const char* type) const { return std::string(in_vtcm ? "F" : "f") + type; }
  uint32_t tokens(uint32_t width) const {
    return wide ? (reshaped ? 32 * ((width + 3) / 4) : (width + 31) / 32 * 32)
                : (reshaped ? 64 * ((width + 7) / 8) : (width + 31) / 32 * 32);
  }
  std::string moments_op(const std::string& in_type) const {
    return std::string(wide ? "layernorm_q16_2d_moments" : "layernorm_2d_moments") + (reshaped ? "_reshaped" : "") +
           (in_vtcm ? ".tcm@Fi." : "@fi.") + in_type;
  }
  std::string values_op() const {
    const std::string tcm = in_vtcm ? ".tcm@Fi" : "@fi", last = in_vtcm ? ".Fi*2" : ".fi*2";
    if (!fixed) {
      return std::string(wide ? "layernorm_q16_2d_va_normvals" : "layernorm_2d_quant_va_normvals") +
             (reshaped ? (wide ? "_reshaped_sorvik" : "_reshaped") : "") + tcm + ".t.ni.nf*2" + last;
    }
    return std::string(wide ? "layernorm_q16_va_normvals_fixedpoint" : "layernorm_2d_quant_va_normvals") +
           (wide ? "" : (reshaped ? "_reshaped.fixed" : ".fixed")) + tcm + ".t.ni.nf*3" + last;
  }
};

// Gamma as codes, for the fixed forms, and beta as codes or reals, each of either sign and in the output's steps.
struct LayerNormConstants {
  HostTensor gamma, beta;
};

// Gamma the channels' scales times `gain` times `unit`, beta their biases in the output's steps.
LayerNormConstants layer_norm_constants(uint32_t depth, const Quantization& out, const std::string& gamma_type,
                                        const std::string& beta_type, double gain, double unit) {
  std::vector<double> g, b;
  for (uint32_t d = 0; d < depth; ++d) {
    g.push_back(kScales[d % kChannels] * gain * unit);
    b.push_back(kBiases[d % kChannels] * out.step);
  }
  const auto [g_low, g_high] = std::ranges::minmax(g);
  const auto [b_low, b_high] = std::ranges::minmax(b);
  return {HostTensor::from_values({gamma_type, {1, 1, 1, depth}, fitting(gamma_type, std::min(g_low, 0.0), g_high)}, g),
          HostTensor::from_values({beta_type, {1, 1, 1, depth}, fitting(beta_type, std::min(b_low, 0.0), b_high)}, b)};
}

// The 16-bit fixed-point form takes gamma in 8- or 16-bit codes, each by its own preparation: half the cases each.
std::string layer_norm_gamma_type(const LayerNormForm& form, const Case& c) {
  return form.wide && form.fixed && c.in.offset == 0 ? "fh" : "fB";
}
std::string layer_norm_beta_type(const LayerNormForm& form) { return form.wide && form.fixed ? "fB" : "ff"; }

// A layer normalization's run through the whole chain that a host places for it, with the tensors that a row reads.
struct LayerNormRun {
  Inspection run;
  TensorId values, gamma, out;
};

LayerNormRun run_layer_norm_chain(const Variant& variant, const Case& c, const HostTensor& in,
                                  const LayerNormConstants& constants, float epsilon) {
  const LayerNormForm form = LayerNormForm::of(variant.signature);
  const std::string type = variant.types.at(1);
  const Dims& dims = in.dims();
  const std::string gamma_type = constants.gamma.spec().type;
  const uint32_t depth = dims[3], tokens = form.tokens(dims[2]), groups = (depth + 31) / 32;
  GraphWriter graph;
  const TensorId input = graph.preset(in);
  const TensorId moments =
      graph.op(form.moments_op(type), {form.flat("i"), {1, 1, form.wide ? 3u : 2u, tokens}}, {input});
  const TensorId epsilon_id = graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {epsilon}));
  const TensorId s_out = graph.scalar(c.out.step), z_out = graph.scalar(c.out.offset);
  std::vector<TensorId> value_inputs{epsilon_id, graph.scalar(int32_t(depth)), graph.scalar(c.in.step)};
  if (form.fixed) {
    value_inputs.insert(value_inputs.end(), {s_out, graph.scalar(constants.gamma.spec().quant.step)});
  } else {
    value_inputs.push_back(graph.scalar(7.0f));
  }
  value_inputs.push_back(moments);
  const uint32_t value_words = form.reshaped || (form.wide && form.fixed) ? tokens : 32 * tokens;
  const TensorId values = graph.op(form.values_op(), {form.flat("i"), {1, 1, form.fixed ? 3u : 2u, value_words}},
                                   value_inputs, {.variadic = true});
  // The adjusted constants come to VTCM as a host's copy brings them.
  const auto placed = [&](TensorId adjusted, const TensorSpec& spec) {
    return form.in_vtcm ? graph.op("flat_to_vtcm@F" + spec.type.substr(1) + "." + spec.type + ".",
                                   {"F" + spec.type.substr(1), spec.dims}, {adjusted})
                        : adjusted;
  };
  TensorSpec gamma_spec, beta_spec;
  TensorId gamma, beta;
  if (!form.fixed) {
    gamma_spec = {"fi", {1, 1, 1, depth}};
    beta_spec = gamma_spec;
    gamma =
        graph.op("layernorm_2d_adjust_gamma@fi.ff.nf", gamma_spec,
                 {graph.constant(HostTensor::from_values({"ff", {1, 1, 1, depth}}, constants.gamma.values())), s_out});
    beta = graph.op("layernorm_2d_adjust_beta@fi.ff.ni.nf", beta_spec, {graph.constant(constants.beta), z_out, s_out});
  } else if (form.wide) {
    gamma_spec = {"fh", {1, 1, 1, 2 * depth}};
    beta_spec = {"fi", {1, 1, 1, depth}};
    gamma = graph.op(gamma_type == "fh" ? "layernorm_2d_adjust_gamma_q16@fh*2" : "layernorm_2d_adjust_gamma_q16@fh.fB",
                     gamma_spec, {graph.constant(constants.gamma)});
    beta =
        graph.op("layernorm_2d_adjust_beta_q16@fi.fB.ni.nf", beta_spec, {graph.constant(constants.beta), z_out, s_out});
  } else {
    gamma_spec = {"fh", {1, 1, 2, 64 * groups}};
    beta_spec = {"fi", {1, 1, 4, 32 * groups}};
    gamma = graph.op("layernorm_2d_adjust_gamma_fixedpoint@fh.fB", gamma_spec, {graph.constant(constants.gamma)});
    beta = graph.op("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", beta_spec,
                    {graph.constant(constants.beta), z_out, s_out});
  }
  const TensorId out = graph.op(variant.signature, variant.operand(0, dims, c.out),
                                {input, values, placed(gamma, gamma_spec), placed(beta, beta_spec)});
  graph.output(out);
  return {inspect(graph), values, gamma, out};
}

// The codes of a chain's run that miss the double model's, or its status where it failed.
std::string layer_norm_misses(const Variant& variant, const Case& c, const HostTensor& in,
                              const LayerNormConstants& constants, float epsilon, const LayerNormRun& chain) {
  if (chain.run.status != 0) return "status " + std::to_string(chain.run.status);
  const std::vector<double> expected =
      codes_of(layer_norm(in, constants.gamma.values(), constants.beta.values(), epsilon), variant.types.at(0), c.out);
  return misses(chain.run[chain.out].codes(), expected, LayerNormForm::of(variant.signature).wide ? 3 : 1.5,
                in.codes());
}

std::string layer_norm_chain(const Variant& variant) {
  const LayerNormForm form = LayerNormForm::of(variant.signature);
  const float epsilon = 1e-3f;
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const Dims& dims : {Dims{1, form.reshaped ? 3u : 1u, 5, 9}, Dims{1, 1, 1, 1}}) {
      const HostTensor in = over_the_range(variant.operand(1, dims, c.in));
      const LayerNormConstants constants = layer_norm_constants(dims[3], c.out, layer_norm_gamma_type(form, c),
                                                                layer_norm_beta_type(form), 40, c.out.step);
      const LayerNormRun chain = run_layer_norm_chain(variant, c, in, constants, epsilon);
      const std::string missed = layer_norm_misses(variant, c, in, constants, epsilon, chain);
      if (missed.rfind("status", 0) == 0) return missed;
      wrong += missed;
    }
    return wrong;
  });
}

// The fixed-point chain where its shift e of the products c gamma reaches its limits. Each token holds one code, and
// one outlier above or below it at a channel of the largest gamma, in the first block or in the channels past the
// last whole one: a tiny spread, which gives e. The row reads e from the op's own words at one output step and takes
// the steps, each a power of two from that one, that give e at each limit: for 8-bit codes, at both sides of where the
// first token's largest product shifted by e leaves 32 bits, and at 31 and 32 places; for 16-bit codes, at 14 to 16,
// where r passes 2^15, at 30 and 31, where the normalize turns from rounding off places to shifting left, and at both
// sides of where the first token's least product but 0 leaves 32 bits, past which every code but the mean's saturates.
// The words must hold each e aimed at.
std::string layer_norm_at_the_limits(const Variant& variant) {
  const LayerNormForm form = LayerNormForm::of(variant.signature);
  const double top = highest_code(variant.types.at(1));
  const float epsilon = 1e-3f;
  // 8-bit tokens take 40 channels, a whole block and some past it. 16-bit ones take 64, whose mean the values op forms
  // exactly in floats: over 40 channels it is off by some 2^-9 of a code at codes near 21845, which a shift of 14
  // makes tens of codes.
  const Dims dims{1, form.reshaped ? 3u : 1u, 4, form.wide ? 64u : 40u};
  const uint32_t depth = dims[3];
  const auto out_zero = static_cast<int32_t>((highest_code(variant.types.at(0)) + 1) / 2);
  std::string wrong;
  // Spreads that the mean's words hold exactly.
  for (const double spread : {5.0, 5 * std::floor(top / 15)}) {
    const double base = std::floor(top / 3);
    std::vector<double> codes(dims[1] * dims[2] * depth, base);
    for (uint32_t token = 0; token < dims[1] * dims[2]; ++token) {
      const uint32_t w = token % dims[2];
      codes[token * depth + (w < 2 ? 3 : 38)] += w % 2 == 0 ? spread : -spread;  // kScales[3] is the largest
    }
    // the input's zero at either end, which for 16-bit codes picks gamma's codes
    for (const int32_t zero_in : {0, static_cast<int32_t>(top)}) {
      const auto run_at = [&](float out_step) {
        const Case c{{zero_in, 1.0f}, {out_zero, out_step}};
        const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, c.in), codes);
        const LayerNormConstants constants =
            layer_norm_constants(depth, c.out, layer_norm_gamma_type(form, c), layer_norm_beta_type(form), 1, 0x1p-6);
        LayerNormRun chain = run_layer_norm_chain(variant, c, in, constants, epsilon);
        return std::tuple{c, in, constants, std::move(chain)};
      };
      // the first token's words: the negated mean and its shift
      const auto words = [](const LayerNormRun& chain) {
        const HostTensor values = chain.run[chain.values];
        const std::vector<double> v = values.codes();
        return std::pair{static_cast<int16_t>(static_cast<int64_t>(v[0]) & 0xFFFF),
                         static_cast<int32_t>(v[2 * values.dims()[3]])};
      };
      // An output step whose e is of at least 2 places and below the 16-bit bound, where e follows the step's
      // powers of two.
      float reference = 1;
      auto [c0, in0, constants0, chain0] = run_at(reference);
      while (chain0.run.status == 0 && words(chain0).second < 2 && reference > 0x1p-60f) {
        reference *= 0x1p-4f;
        std::tie(c0, in0, constants0, chain0) = run_at(reference);
      }
      if (chain0.run.status != 0) return "status " + std::to_string(chain0.run.status);
      const auto [neg_mean, e0] = words(chain0);
      if (e0 < 2 || e0 > 14) return c0.text() + "no step gives a shift within 2 and 14, at " + std::to_string(e0);
      std::vector<int32_t> targets;
      if (form.wide) {
        // The first token's least product but 0, from its words: m keeps its mantissa at every step of these.
        const HostTensor values = chain0.run[chain0.values];
        const std::vector<double> v = values.codes();
        const auto neg_mean = static_cast<int64_t>(v[0]), m = static_cast<int64_t>(v[values.dims()[3]]);
        int64_t centred = INT64_MAX, gamma = INT64_MAX;
        for (uint32_t d = 0; d < depth; ++d) {
          const int64_t c = std::abs(32768 * static_cast<int64_t>(in0.codes()[d]) + neg_mean);
          if (c != 0) centred = std::min(centred, c);
        }
        for (const double g : chain0.run[chain0.gamma].codes()) {
          if (g != 0) gamma = std::min<int64_t>(gamma, std::abs(g));
        }
        int32_t all = 31;  // the least e at which that product, shifted left by e - 31, leaves 32 bits
        while ((centred * gamma * m << (all - 31)) <= INT32_MAX) ++all;
        targets = {14, 15, 16, 30, 31, all - 1, all};
        std::ranges::sort(targets);
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      } else {
        int64_t centred = 0, gamma = 0;
        for (uint32_t d = 0; d < depth; ++d) {
          const auto c = static_cast<int16_t>(64 * static_cast<int32_t>(in0.codes()[d]) + neg_mean);
          centred = std::max<int64_t>(centred, std::abs(int32_t{c}));
        }
        for (const double g : chain0.run[chain0.gamma].codes()) gamma = std::max<int64_t>(gamma, std::abs(g));
        int32_t leaves = 0;  // the least e at which the product leaves 32 bits
        while ((centred * gamma << leaves) <= INT32_MAX) ++leaves;
        targets = {leaves - 1, leaves, 31, 32};
      }
      for (const int32_t e : targets) {
        const auto [c, in, constants, chain] = run_at(std::ldexp(reference, e0 - e));
        const std::string missed = layer_norm_misses(variant, c, in, constants, epsilon, chain);
        if (chain.run.status == 0 && words(chain).second != e) {
          wrong += c.text() + "a shift of " + std::to_string(words(chain).second) + " for " + std::to_string(e) + "\n";
        } else if (!missed.empty()) {
          wrong += c.text() + "spread " + std::to_string(static_cast<int>(spread)) + " at a shift of " +
                   std::to_string(e) + ": " + missed + "\n";
        }
      }
    }
  }
  return wrong;
}

// Gamma less its zero, once a channel, for a normalization that takes it flat: signed codes, whose zero is 0, over
// their whole range, at every step.
std::string flat_gamma(const Variant& variant) {
  std::vector<double> codes;
  for (int c = -32768; c < 32768; c += 257) codes.push_back(c);
  codes.push_back(32767);
  const Dims dims{1, 1, 1, static_cast<uint32_t>(codes.size())};
  std::string wrong;
  for (const double step : kSteps) {
    const Quantization quant{0, static_cast<float>(step)};
    const HostTensor gamma = HostTensor::from_codes({"fh", dims, quant}, codes);
    const OpRun run = run_op(variant.signature, {{"fh", dims, quant}}, {gamma});
    if (run.status != 0) return "status " + std::to_string(run.status);
    wrong += misses(run.output().values(), gamma.values(), 0);
  }
  return wrong;
}

// ---- A filter along the batch: y = s (a + sum over taps k of x[b + k] f[k]) for each channel

constexpr uint32_t kTaps = 3;
// Scales of either sign and of every size; 0 has no factor to carry the output's zero in the fixed-point record.
const double kFilterScales[kChannels] = {1, -2.5, 0x1p-9, 37, -0.3, 0.01, 0.77};

struct BatchFilterCase {
  Dims in_dims, out_dims;
  HostTensor in, filter;
  std::vector<double> biases, scales;

  // Filter taps of either sign about the filter's zero, at `filter_zero`; scales and biases in the steps' ratio, the
  // scales of either sign or their magnitudes.
  BatchFilterCase(const std::string& type, const Case& c, int32_t filter_zero, bool signed_scales = true)
      : in_dims{kTaps + 2, 1, 3, kChannels},
        out_dims{3, 1, 3, kChannels},
        in(over_the_range({type, in_dims, c.in})),
        filter(over_the_range({"fB", {kTaps, 1, 1, kChannels}, {filter_zero, 2.0f / 255}})) {
    for (uint32_t d = 0; d < kChannels; ++d) {
      const double scale = signed_scales ? kFilterScales[d] : std::abs(kFilterScales[d]);
      scales.push_back(scale * c.out.step / c.in.step / kTaps);
      biases.push_back(kBiases[d] * c.in.step);
    }
  }

  std::vector<double> expected(const std::string& out_type, const Case& c) const {
    std::vector<double> codes;
    for_each_index(out_dims, [&](const Index& at) {
      double acc = biases[at[3]];
      for (int k = 0; k < int(kTaps); ++k)
        acc += in.value({at[0] + k, at[1], at[2], at[3]}) * filter.value({k, 0, 0, at[3]});
      codes.push_back(clamped(out_type, c.out.offset + scales[at[3]] * acc / c.out.step));
    });
    return codes;
  }
};

HostTensor channel_reals(const std::vector<double>& values) {
  return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

std::string batch_filter_floats(const Variant& variant) {
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const int32_t filter_zero : {0, 128, 255}) {
      const BatchFilterCase f(variant.types.at(1), c, filter_zero);
      const OpRun run = run_op(variant.signature, {variant.operand(0, f.out_dims, c.out)},
                               {f.in, f.filter, channel_reals(f.biases), channel_reals(f.scales)});
      if (run.status != 0) return "status " + std::to_string(run.status);
      wrong += misses(run.output().codes(), f.expected(variant.types.at(0), c), 1);
    }
    return wrong;
  });
}

// The chain of the fixed-point form: each tap less the filter's zero, twice, and a record of a bias word and a scale
// word for each channel. The host folds the output's zero into the biases, over each channel's scale, passes them in
// the accumulator's units, and chooses the final right shift; the record's scale words hold T3 times each scale, T3 =
// input step times filter step over output step, times 2 to that shift. Its bias words, in the accumulator's units of
// input step times filter step, take the input's zero times the taps' sums away (T4) and, for 16-bit codes that enter
// less 32768, give those back (T7).
constexpr int32_t kFilterShift = 8;

// Whether some codes give a channel an accumulator beyond 32 bits: its bias in the accumulator's units, less the
// input's zero times the taps, plus the taps times codes from 0 to the highest.
bool filter_accumulators_leave_32_bits(const BatchFilterCase& f, const std::vector<double>& biases, const Case& c,
                                       bool wide) {
  const std::vector<double> taps = f.filter.codes();
  const double zero = f.filter.spec().quant.offset, highest = wide ? 65535 : 255;
  for (uint32_t d = 0; d < kChannels; ++d) {
    double lowest_sum = std::nearbyint(biases[d]), highest_sum = lowest_sum;
    for (uint32_t k = 0; k < kTaps; ++k) {
      const double w = taps[k * kChannels + d] - zero;
      lowest_sum += std::min(-w * c.in.offset, w * (highest - c.in.offset));
      highest_sum += std::max(-w * c.in.offset, w * (highest - c.in.offset));
    }
    if (lowest_sum < INT32_MIN || highest_sum > INT32_MAX) return true;
  }
  return false;
}

// T3 of a case: input step times filter step over output step, times 2 to the final shift.
float filter_t3(const BatchFilterCase& f, const Case& c) {
  return static_cast<float>(double{c.in.step} * f.filter.spec().quant.step / c.out.step * (1 << kFilterShift));
}

// The chain's preparation of a case: its weights, and its record, of biases with the output's zero folded in.
struct FilterRecords {
  std::vector<double> folded;
  OpRun weights, record;
};

FilterRecords filter_records(const BatchFilterCase& f, const Case& c, bool wide) {
  const double unit = double{c.in.step} * f.filter.spec().quant.step;
  std::vector<double> folded;
  for (uint32_t d = 0; d < kChannels; ++d) {
    folded.push_back((f.biases[d] + c.out.offset * c.out.step / f.scales[d]) / unit);
  }
  const auto scalar = [](double value) { return HostTensor::scalar(static_cast<float>(value)); };
  OpRun weights = run_op("BatchFilter.weight_prepare@fh.fB", {{"fh", {kTaps, 1, 1, 2 * kChannels}}}, {f.filter});
  OpRun record = run_op("BatchFilter.bias_scale_prepare@fi.fB.t*7", {{"fi", {2, 1, 1, kChannels}}},
                        {f.filter, channel_reals(folded), channel_reals(f.scales), scalar(filter_t3(f, c)),
                         scalar(c.in.offset), scalar(0), scalar(0), scalar(wide ? 1 : 0)});
  return {std::move(folded), std::move(weights), std::move(record)};
}

// The filter of a case through its prepared records, against the filter in double.
template <typename Allowed>
std::string filter_misses(const Variant& variant, const Case& c, const BatchFilterCase& f, const FilterRecords& r,
                          Allowed allowed) {
  if (r.weights.status != 0 || r.record.status != 0) {
    return "preparation status " + std::to_string(r.weights.status) + ", " + std::to_string(r.record.status);
  }
  const OpRun run = run_op(variant.signature, {variant.operand(0, f.out_dims, c.out)},
                           {f.in, r.weights.output(), r.record.output().as({"fs", {2, 1, 1, kChannels}}),
                            HostTensor::scalar(static_cast<float>(kFilterShift))});
  if (run.status != 0) return "status " + std::to_string(run.status);
  return misses(run.output().codes(), f.expected(variant.types.at(0), c), allowed, f.in.codes());
}

std::string batch_filter_chain(const Variant& variant) {
  const std::string type = variant.types.at(1);
  const bool wide = type.back() == 'H';
  return over_the_grid(variant, {0x1p-20, 0.0173, 0x1p20}, [&](const Case& c) {
    std::string wrong;
    for (const auto& [filter_zero, signed_scales] : {std::pair{0, false}, {128, false}, {255, false}, {128, true}}) {
      const BatchFilterCase f(type, c, filter_zero, signed_scales);
      const LogCapture log;
      const FilterRecords r = filter_records(f, c, wide);
      const std::vector<double>& folded = r.folded;
      const OpRun& record = r.record;
      // A scale word holds a magnitude, and the kernel adds in 32 bits: a negative scale is refused, and so is a
      // bias that carries some accumulator past 32 bits.
      if (!signed_scales && filter_accumulators_leave_32_bits(f, folded, c, wide)) {
        if (record.status != kUnsupported || !log.contains("beyond 32 bits")) {
          wrong += "status " + std::to_string(record.status) + " where the accumulators leave 32 bits; ";
        }
        continue;
      }
      if (signed_scales) {
        if (record.status != kUnsupported || !log.contains("is negative")) {
          wrong += "status " + std::to_string(record.status) + " for negative scales; ";
        }
        continue;
      }
      wrong += filter_misses(variant, c, f, r, 1);
    }
    return wrong;
  });
}

// The scale nearest factor / T3 whose product with T3, as the preparation forms it in float, has the factor's 15-bit
// exponent: the scale word then holds the factor's side of each limit.
float scale_for_factor(float factor, float t3) {
  using kivra::Q15Factor;
  const int exponent = Q15Factor::of(factor).exponent;
  auto scale = static_cast<float>(double{factor} / t3);
  while (Q15Factor::of(t3 * scale).exponent > exponent) scale = std::nextafter(scale, 0.0f);
  while (Q15Factor::of(t3 * scale).exponent < exponent) scale = std::nextafter(scale, INFINITY);
  return scale;
}

// The chain at its scale word's limits: each channel's factor T3 times its scale at both sides of the carry into every
// exponent from -40 to 24, seven channels a run, so that its shift turns from right to left, passes the kernel's clamp
// of 31 and takes sums from beyond the codes to nothing. The output's zero is 0, which no bias need carry; the scale's
// 15-bit mantissa, rounded, moves a code by 2^-15 of its distance from the zero.
std::string batch_filter_at_the_limits(const Variant& variant) {
  const std::string type = variant.types.at(1);
  const bool wide = type.back() == 'H';
  const std::vector<float> factors = both_sides_of_carries(-40, 24);
  std::string wrong;
  for (const int32_t zero_in : {0, static_cast<int32_t>(highest_code(type))}) {
    const Case c{{zero_in, 0.37f}, {0, 0.0173f}};
    for (size_t first = 0; first < factors.size(); first += kChannels) {
      BatchFilterCase f(type, c, 128, false);
      const float t3 = filter_t3(f, c);
      for (uint32_t d = 0; d < kChannels; ++d) {
        f.scales[d] = scale_for_factor(factors[std::min(first + d, factors.size() - 1)], t3);
      }
      const std::string missed = filter_misses(variant, c, f, filter_records(f, c, wide),
                                               [](size_t, double code) { return 1 + code * 0x1p-15; });
      if (!missed.empty()) wrong += c.text() + "factors from " + std::to_string(factors[first]) + ": " + missed;
    }
  }
  return wrong;
}

const NormFamily kNormFamilies[] = {
    {"BatchnormInFloats", "Batchnorm\\.opt@.*", batchnorm_floats},
    {"BatchnormChain", "Batchnorm\\.w1x1x1xd\\.opt@.*", batchnorm_chain},
    {"BatchnormPerChannel", "Batchnorm\\.pcq\\.w1x1x1xd\\.opt@.*", batchnorm_per_channel},
    {"BatchnormBiases", "bn\\.preprocess_batchnorm_bias@.*", batchnorm_biases},
    {"BatchFilterInFloats", "BatchFilterLayer(\\.tcm)?@[cC].*", batch_filter_floats},
    {"BatchFilterChain", "BatchFilterLayer(\\.tcm)?\\.opt@.*", batch_filter_chain},
    {"BatchFilterAtTheLimits", "BatchFilterLayer(\\.tcm)?\\.opt@.*", batch_filter_at_the_limits},
    {"InstanceNorm", "InstanceNorm\\.Apply(\\.tcm)?@.*", instance_norm_chain},
    {"RmsNorm", "rmsnorm_(8|16)_normalize(\\.tcm)?@.*", rms_norm_chain},
    {"LayerNorm", "layernorm_(q16_)?2d_normalize.*", layer_norm_chain},
    {"LayerNormAtTheLimits", "layernorm_(q16_)?2d_normalize.*fixedpoint.*", layer_norm_at_the_limits},
    {"LayerNormFlatGamma", "layernorm_2d_adjust_gamma_q16\\.flat@fh\\*2", flat_gamma},
    {"LocalResponseNorm", "LRN\\.Apply(_q8|_q16)?@.*", lrn_chain},
    {"LocalResponseNormInFloats", "LRN@[cC]B\\*2\\.fi\\.ff\\*3\\.t", lrn_in_floats},
};

const TableRows kTableRows(kNormFamilies);
// The stages that the chains of the rows run.
const TableRows kChainStages{
    "bn\\.preprocess_batchnorm_weight@fh\\.fB",
    "BatchFilter\\.weight_prepare@fh\\.fB",
    "BatchFilter\\.bias_scale_prepare@fi\\.fB\\.t\\*7",
    "layernorm_2d_adjust_gamma_(fixedpoint|q16)@fh\\.fB",
    "layernorm_2d_adjust_gamma_q16@fh\\*2",
    "layernorm_(q16_)?2d_moments(_reshaped)?(@fi|\\.tcm@Fi)\\.[cC][BH]",
    "rmsnorm_(8_compute_mean_squared(@fi\\.cB|\\.tcm@Fi\\.CB)|16_compute_mean_squared(@fi\\.(cH|w1H)|"
    "\\.tcm@Fi\\.(CH|W1H)))"};

class Normalizations : public ::testing::TestWithParam<const NormFamily*> {};

TEST_P(Normalizations, FollowTheModelAtEveryStep) {
  const NormFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) EXPECT_EQ(family.check(variant), "") << variant.signature;
}

INSTANTIATE_TEST_SUITE_P(Families, Normalizations, ::testing::ValuesIn(each_row(kNormFamilies)), RowName());

}  // namespace norms
}  // namespace vrek::testing

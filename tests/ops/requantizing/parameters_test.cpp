// Ops that requantize and take real parameters besides their data: gates over their slopes and offsets of either sign,
// and softmax over its beta. Each row runs every registered variant at input-to-output step ratios from 2^-20 to 2^20,
// with the zero points at either end of the codes, for each of its sets of parameters, against a double-precision
// formula (ONNX's, where the op is ONNX's).
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/activation_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace with_parameters {

// The real value of element i of a row of real inputs, under one set of parameters.
using Function = double (*)(std::span<const double> row, size_t i, std::span<const double> parameters);

struct ParameterFamily {
  const char* name;
  const char* pattern;
  uint32_t depth;
  bool rows;  // whether the function takes the whole row, which then holds ties
  Quantization out;
  Function function;
  std::vector<std::vector<double>> parameter_sets;
  double codes = 1;     // what the op's stated rounding allows beyond the formula's code
  double relative = 0;  // and a share of the distance from the output's zero
  bool zero_out_used = true;
  // Operands that follow the parameters, made for the data and the output's quantization.
  std::vector<HostTensor> (*more)(const HostTensor& data, Quantization out) = nullptr;
  // The words that a host prepares hold input steps only below this.
  double largest_in_step = INFINITY;
};

const double kRatios[] = {0x1p-20, 0x1p-12, 0x1p-4, 0.77 * 0x1p-2, 1, 1.37, 0x1p3, 0x1p13, 0.77 * 0x1p18, 0x1p20};

// The codes of a type: unsigned from 0, signed about 0, which is then their only zero point.
struct CodeRange {
  double lowest, highest;

  static CodeRange of(const std::string& type) {
    const bool wide = std::toupper(type.back()) == 'H', is_signed = std::islower(type.back()) != 0;
    const double count = wide ? 65536 : 256;
    return is_signed ? CodeRange{-count / 2, count / 2 - 1} : CodeRange{0, count - 1};
  }
  std::vector<int32_t> zeros() const {
    return lowest < 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, static_cast<int32_t>(highest)};
  }
};

// Codes next to both ends and a spread between. Rows of more than one element hold a code, its mirror image in the
// range, the code again and the one below it, so that they hold ties and distances of every size.
std::vector<double> codes_for(CodeRange range, uint32_t depth, bool rows) {
  std::vector<double> codes;
  const int span = static_cast<int>(range.highest - range.lowest);
  for (int c = 0; c < 200 && c <= span; ++c) codes.push_back(range.lowest + c);
  for (int c = 200; c<span - 200; c += span> 255 ? 131 : 1) codes.push_back(range.lowest + c);
  for (int c = std::max(span - 200, 200); c <= span; ++c) codes.push_back(range.lowest + c);
  if (!rows) {
    codes.resize((codes.size() + depth - 1) / depth * depth, range.highest);
    return codes;
  }
  std::vector<double> laid;
  for (const double c : codes) {
    const double others[] = {c, range.lowest + range.highest - c, c, std::max(c - 1, range.lowest)};
    for (uint32_t i = 0; i < depth; ++i) laid.push_back(others[i % 4]);
  }
  return laid;
}

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

std::string misses(const ParameterFamily& family, const Variant& variant, std::span<const double> parameters,
                   double ratio, int32_t zero_in, int32_t zero_out) {
  const CodeRange range = CodeRange::of(variant.types.at(0));
  const std::vector<double> codes = codes_for(CodeRange::of(variant.types.at(1)), family.depth, family.rows);
  const auto rows = static_cast<uint32_t>(codes.size() / family.depth);
  const Quantization out{family.zero_out_used ? zero_out : family.out.offset, family.out.step};
  const TensorSpec in_spec =
      variant.operand(1, {1, 1, rows, family.depth}, {zero_in, static_cast<float>(ratio * out.step)});
  const HostTensor data = HostTensor::from_codes(in_spec, codes);
  std::vector<HostTensor> inputs{data};
  for (const double parameter : parameters) inputs.push_back(real(parameter));
  if (family.more != nullptr) std::ranges::move(family.more(data, out), std::back_inserter(inputs));
  const OpRun run = run_op(variant.signature, {variant.operand(0, in_spec.dims, out)}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes(), values = data.values();
  std::ostringstream wrong;
  int reported = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const std::span<const double> row(&values[size_t{r} * family.depth], family.depth);
    for (uint32_t i = 0; i < family.depth; ++i) {
      const size_t at = size_t{r} * family.depth + i;
      const double exact = out.offset + family.function(row, i, parameters) / out.step;
      const double code = std::clamp(std::isnan(exact) ? 0.0 : exact, range.lowest, range.highest);
      const double allowed = family.codes + family.relative * std::abs(code - out.offset);
      if (std::abs(got[at] - code) > allowed && reported++ < 4) {
        wrong << "code " << codes[at] << ": " << got[at] << " for " << code << "; ";
      }
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

double identity(std::span<const double> row, size_t i, std::span<const double>) { return row[i]; }
double exponential(std::span<const double> row, size_t i, std::span<const double>) { return std::exp(row[i]); }

// A window and a stride of one pixel, with no padding where the op takes it.
std::vector<HostTensor> one_pixel_windows(const HostTensor&, Quantization) {
  return {HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({1, 1, 1, 1})};
}
std::vector<HostTensor> unpadded_windows(const HostTensor& data, Quantization) {
  const auto shape = HostTensor::shape;
  return {shape({1, 1, 1, 1}), shape({1, 1, 1, 1}), shape({0, 0, 0, 0}), shape({0, 0, 0, 0}), shape(data.dims())};
}

double hyperbolic_tangent(std::span<const double> row, size_t i, std::span<const double>) { return std::tanh(row[i]); }
double logistic(std::span<const double> row, size_t i, std::span<const double>) { return 1 / (1 + std::exp(-row[i])); }

// The words that the host folds the steps into for the activations on a fixed-point tanh.
std::vector<HostTensor> tanh_words(const HostTensor& data, Quantization) {
  return {tanh16_words(data.spec().quant, false)};
}
std::vector<HostTensor> sigmoid_words(const HostTensor& data, Quantization) {
  return {tanh16_words(data.spec().quant, true)};
}

// x min(max(x + 3, 0), 6) / 6.
double hard_swish(std::span<const double> row, size_t i, std::span<const double>) {
  return row[i] * std::clamp(row[i] + 3, 0.0, 6.0) / 6;
}

// max(0, min(1, alpha x + beta)).
double hard_sigmoid(std::span<const double> row, size_t i, std::span<const double> p) {
  return std::clamp(p[0] * row[i] + p[1], 0.0, 1.0);
}

// x above 0, alpha (e^x - 1) below.
double elu(std::span<const double> row, size_t i, std::span<const double> p) {
  return row[i] > 0 ? row[i] : p[0] * std::expm1(row[i]);
}

// e^(beta x_i) over the sum of e^(beta x) along the row.
double softmax(std::span<const double> row, size_t i, std::span<const double> p) {
  const double largest = *std::ranges::max_element(row);
  double sum = 0;
  for (const double x : row) sum += std::exp(p[0] * (x - largest));
  return std::exp(p[0] * (row[i] - largest)) / sum;
}

const ParameterFamily kParameterFamilies[] = {
    // Written in 65536ths of 1, whatever the output's own encoding says.
    {"Hardsigmoid",
     "Hardsigmoid_16@[fFcC]H\\*2\\.t\\*2",
     32,
     false,
     {0, 1.0f / 65536},
     hard_sigmoid,
     {{1.0 / 6, 0.5}, {0.2, -0.1}, {0.01, -0.3}, {-0.2, 0.5}, {-3, -0.25}, {0, 0.75}},
     1,
     0,
     false},
    {"Elu", "Elu_16@[fFcC]H\\*2\\.t", 32, false, {0, 1.0f / 4096}, elu, {{1}, {0.25}, {3}}, 2, 0x1p-12},
    // The output's zero is taken to be 0. 8-bit probabilities are rounded; 16-bit ones are truncated from weights of
    // 15 bits that a quadratic gives for each fraction of a halving, and from the reciprocal of their sum.
    {"Softmax8",
     "Softmax(_Crouton)?@([fFcC]|[wW]1)B\\*2\\.t",
     4,
     true,
     {0, 0x1p-8f},
     softmax,
     {{0x1p-6}, {0.5}, {3}, {40}},
     2,
     0,
     false},
    {"Softmax16",
     "Softmax(_Crouton)?@([fFcC]|[wW]1)H\\*2\\.t",
     3,
     true,
     {0, 0x1p-16f},
     softmax,
     {{0x1p-6}, {0.5}, {3}, {40}},
     8,
     0,
     false},
    // Pools of one pixel, in the forms that the other table leaves out, and the exponential's variants: none takes a
    // parameter.
    {"MaxPool",
     "MaxPool_valid\\.tcm@C[BH]\\*2\\.s4\\*2",
     32,
     false,
     {0, 0.5f},
     identity,
     {{}},
     1,
     0,
     true,
     one_pixel_windows},
    {"AvgPool",
     "AvgPool_with_pad(\\.tcm|\\^010|\\.tcm\\^010)@[cC][BH]\\*2\\.s4\\*5",
     32,
     false,
     {0, 0.5f},
     identity,
     {{}},
     1,
     0,
     true,
     unpadded_windows},
    {"Exp", "Exp\\^010@[cC]H\\*2", 32, false, {0, 1.0f / 1024}, exponential, {{}}, 1, 0x1p-12},
    // tanh in steps of 2^-15 about 32768 and the sigmoid in steps of 2^-16 from 0, whatever the output says, from a
    // cubic good to some 4 parts in 2^15. The host's words hold the argument's 12288ths of a step in 16 bits.
    {"Tanh16",
     "tanh_16@([fFcC]|[wW]1)H\\*2\\.fi",
     32,
     false,
     {32768, 0x1p-15f},
     hyperbolic_tangent,
     {{}},
     5,
     0,
     false,
     tanh_words,
     65536.0 / 12288},
    {"Sigmoid16",
     "sigmoid_16@([fFcC]|[wW]1)H\\*2\\.fi",
     32,
     false,
     {0, 0x1p-16f},
     logistic,
     {{}},
     5,
     0,
     false,
     sigmoid_words,
     65536.0 / 12288},
    // Signed codes: tanh and the sigmoid in steps of 2^-15 about 0.
    {"SignedTanh16",
     "tanh_16@[fF]h\\*2\\.fi",
     32,
     false,
     {0, 0x1p-15f},
     hyperbolic_tangent,
     {{}},
     5,
     0,
     false,
     tanh_words,
     65536.0 / 12288},
    {"SignedSigmoid16",
     "sigmoid_16@[fF]h\\*2\\.fi",
     32,
     false,
     {0, 0x1p-15f},
     logistic,
     {{}},
     5,
     0,
     false,
     sigmoid_words,
     65536.0 / 12288},
    {"SignedHardSwish", "HardSwish@[fF]h\\*2", 32, false, {0, 1.0f / 4096}, hard_swish, {{}}, 2, 0x1p-12},
};

const TableRows kTableRows(kParameterFamilies);

class WithParameters : public ::testing::TestWithParam<const ParameterFamily*> {};

TEST_P(WithParameters, FollowsTheFormulaAtEveryStepRatio) {
  const ParameterFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const std::vector<int32_t> zeros_in = CodeRange::of(variant.types.at(1)).zeros();
    const std::vector<int32_t> zeros_out = CodeRange::of(variant.types.at(0)).zeros();
    for (const std::vector<double>& parameters : family.parameter_sets) {
      for (const double ratio : kRatios) {
        if (ratio * family.out.step >= family.largest_in_step) continue;
        for (const int32_t zero_in : zeros_in) {
          for (const int32_t zero_out : zeros_out) {
            if (zero_out != 0 && !family.zero_out_used) continue;
            EXPECT_EQ(misses(family, variant, parameters, ratio, zero_in, zero_out), "")
                << variant.signature << " parameters " << ::testing::PrintToString(parameters) << " ratio " << ratio
                << " zeros " << zero_in << ", " << zero_out;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, WithParameters, ::testing::ValuesIn(each_row(kParameterFamilies)), RowName());

}  // namespace with_parameters
}  // namespace vrek::testing

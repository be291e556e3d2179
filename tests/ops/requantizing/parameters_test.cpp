// Ops that requantize and take real parameters besides their data: gates over their slopes and offsets of either sign,
// and softmax over its beta. Each row runs every registered variant at input-to-output step ratios from 2^-20 to 2^20,
// with the zero points at either end of the codes, for each of its sets of parameters, against a double-precision
// formula (ONNX's, where the op is ONNX's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "ops/unary/exp_log16.h"
#include "testing/records/activation_records.h"
#include "tests/ops/requantizing/function_rows.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace with_parameters {

double identity(std::span<const double> row, size_t i, std::span<const double>) { return row[i]; }
double exponential(std::span<const double> row, size_t i, std::span<const double>) { return std::exp(row[i]); }

// A window and a stride of one pixel, with no padding where the op takes it.
std::vector<HostTensor> one_pixel_windows(const OneCase&) {
  return {HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({1, 1, 1, 1})};
}
std::vector<HostTensor> unpadded_windows(const OneCase& one) {
  const auto shape = HostTensor::shape;
  return {shape({1, 1, 1, 1}), shape({1, 1, 1, 1}), shape({0, 0, 0, 0}), shape({0, 0, 0, 0}), shape(one.data.dims())};
}

double hyperbolic_tangent(std::span<const double> row, size_t i, std::span<const double>) { return std::tanh(row[i]); }
double logistic(std::span<const double> row, size_t i, std::span<const double>) { return 1 / (1 + std::exp(-row[i])); }

// The words that the host folds the steps into for the activations on a fixed-point tanh.
std::vector<HostTensor> tanh_words(const OneCase& one) { return {tanh16_words(one.data.spec().quant, false)}; }
std::vector<HostTensor> sigmoid_words(const OneCase& one) { return {tanh16_words(one.data.spec().quant, true)}; }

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

// Alphas of either sign and 0, inside the fixed point's limit of |alpha| / s_out and beyond it, and of either sign the
// two next to that limit for the row's output step: the largest that it holds and the least beyond it.
std::vector<std::vector<double>> elu_alphas() {
  const float limit = kivra::unary::kMostFixedExponentialSteps, step = 1.0f / 4096;
  std::vector<std::vector<double>> alphas = {{1}, {0.25}, {3}, {1.5}, {-1}, {-0.25}, {40}, {81}, {-81}, {0}};
  for (const float steps : {limit, std::nextafter(limit, INFINITY)}) {
    alphas.push_back({steps * step});
    alphas.push_back({-steps * step});
  }
  return alphas;
}

// e^(beta x_i) over the sum of e^(beta x) along the row.
double softmax(std::span<const double> row, size_t i, std::span<const double> p) {
  double largest = -INFINITY;
  for (const double x : row) largest = std::max(largest, p[0] * x);
  double sum = 0;
  for (const double x : row) sum += std::exp(p[0] * x - largest);
  return std::exp(p[0] * row[i] - largest) / sum;
}

// beta (x_i - max beta x) less the logarithm of the sum of e^(beta x - max beta x) along the row.
double log_softmax(std::span<const double> row, size_t i, std::span<const double> p) {
  double largest = -INFINITY;
  for (const double x : row) largest = std::max(largest, p[0] * x);
  double sum = 0;
  for (const double x : row) sum += std::exp(p[0] * x - largest);
  return p[0] * row[i] - largest - std::log(sum);
}

// Outputs whose step cannot hold 1, and zeros inside the codes.
const std::vector<Quantization> kProbabilityOutputs8 = {{0, 0x1p-12f}, {129, 1.0f / 256}, {127, 1.0f / 16}};

const FunctionFamily kParameterFamilies[] = {
    // Written in 65536ths of 1, whatever the output's own encoding says.
    {.name = "Hardsigmoid",
     .pattern = "Hardsigmoid_16@[fFcC]H\\*2\\.t\\*2",
     .depth = 32,
     .rows = false,
     .out = {0, 1.0f / 65536},
     .function = hard_sigmoid,
     .parameter_sets = {{1.0 / 6, 0.5},
                        {0.2, -0.1},
                        {0.01, -0.3},
                        {-0.2, 0.5},
                        {-3, -0.25},
                        {0, 0.75},
                        {243, -1e6},
                        {-243, 1e6},
                        {3e4, 5e4},
                        {-1e5, -2e4}},
     .codes = 1,
     .zero_out_used = false,
     .domain = "alpha and beta of either sign, from 0 to slopes and offsets whose 65536ths pass 2^31"},
    // The cubic of the exponential is good to 2 units in 2^14 of |alpha| / s_out, which the fixed point holds up to
    // the op's own limit; alphas on either side of it at each output step, and far beyond, where the part below the
    // zero goes through double.
    {.name = "Elu",
     .pattern = "Elu_16@[fFcC]H\\*2\\.t",
     .depth = 32,
     .rows = false,
     .out = {0, 1.0f / 4096},
     .function = elu,
     .parameter_sets = elu_alphas(),
     .codes = 2,
     .relative = 0x1p-12,
     .other_outputs = {{32769, 0x1p-12f}, {32768, 0x1p-15f}, {1, 0.77f}, {0, 0x1p-16f}, {32768, 2.44e-4f}},
     .domain = "alpha of either sign and of 0, at the fixed point's limit of |alpha| / s_out for the row's output "
               "step and beyond the output's codes; outputs with zeros inside the codes"},
    // The output's zero is taken to be 0. 8-bit probabilities are rounded; 16-bit ones are truncated from weights of
    // 15 bits that a quadratic gives for each fraction of a halving, and from the reciprocal of their sum.
    {.name = "Softmax8",
     .pattern = "Softmax(_Crouton)?@([fFcC]|[wW]1)B\\*2\\.t",
     .depth = 4,
     .rows = true,
     .out = {0, 0x1p-8f},
     .function = softmax,
     .parameter_sets = {{0x1p-6}, {0.5}, {3}, {40}, {-0.5}, {-3}},
     .codes = 2,
     .zero_out_used = false,
     .domain = "beta of either sign, from 2^-6 to 40"},
    {.name = "Softmax16",
     .pattern = "Softmax(_Crouton)?@([fFcC]|[wW]1)H\\*2\\.t",
     .depth = 3,
     .rows = true,
     .out = {0, 0x1p-16f},
     .function = softmax,
     .parameter_sets = {{0x1p-6}, {0.5}, {3}, {40}, {-3}, {-40}},
     .codes = 8,
     .zero_out_used = false,
     .domain = "beta of either sign, from 2^-6 to 40"},
    // Across two depth blocks, each weight within its 3 units of 2^-15: 2 codes for each channel and 2 for the
    // truncations, as the masked forms allow.
    {.name = "Softmax16Deep",
     .pattern = "Softmax(_Crouton)?@([fFcC]|[wW]1)H\\*2\\.t",
     .depth = 33,
     .rows = true,
     .out = {0, 0x1p-16f},
     .function = softmax,
     .parameter_sets = {{0.5}, {3}, {-3}},
     .codes = 2 * 33 + 2,
     .zero_out_used = false,
     .domain = "beta of either sign, at a depth past one block"},
    // The reference rounds each probability once, in the output's own encoding, whatever that holds.
    {.name = "ReferenceSoftmax",
     .pattern = "Softmax@([fF]B\\*2\\.t|t\\*3)",
     .depth = 4,
     .rows = true,
     .out = {0, 0x1p-8f},
     .function = softmax,
     .parameter_sets = {{0x1p-6}, {3}, {40}, {-1}, {-3}},
     .codes = 1,
     .other_outputs = kProbabilityOutputs8,
     .domain = "beta of either sign, from 2^-6 to 40; outputs whose step cannot hold 1 and zeros inside the codes"},
    // The fixed-point forms carry ln S to a few bits past the output's step, and beta s_in to 8 or 16 bits.
    {.name = "LogSoftmax",
     .pattern = "LogSoftmax@([fFcC][BH]\\*2\\.t|t\\*3)",
     .depth = 4,
     .rows = true,
     .out = {0, 1.0f / 16},
     .function = log_softmax,
     .parameter_sets = {{1}, {0.3}, {-1}, {-3}, {-0.05}},
     .codes = 2,
     .relative = 0x1p-7,
     .other_outputs = {{254, 1.0f / 16}, {127, 0.6f}},
     .domain = "beta of either sign, from 0.05 to 3; outputs with zeros inside the codes"},
    // Steps of beta s_in from 2^16 to 2^116, where the multiplier of the exponent in the weights has turned its shift
    // negative and then would take a distance's exponent past 64 bits: every code but the row's extremes weighs
    // nothing.
    {.name = "LogSoftmaxAtCoarseSteps",
     .pattern = "LogSoftmax@([fFcC][BH]\\*2\\.t|t\\*3)",
     .depth = 4,
     .rows = true,
     .out = {0, 1.0f / 16},
     .function = log_softmax,
     .parameter_sets = {{0x1p40}, {-0x1p40}, {0x1p100}, {-0x1p100}},
     .codes = 2,
     .relative = 0x1p-7,
     .other_outputs = {{254, 1.0f / 16}, {127, 0.6f}},
     .domain = "beta of either sign, 2^40 and 2^100; outputs with zeros inside the codes"},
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

class WithParameters : public ::testing::TestWithParam<const FunctionFamily*> {};

TEST_P(WithParameters, FollowsTheFormulaAtEveryStepRatio) { expect_every_variant_follows(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, WithParameters, ::testing::ValuesIn(each_row(kParameterFamilies)), RowName());

}  // namespace with_parameters
}  // namespace vrek::testing

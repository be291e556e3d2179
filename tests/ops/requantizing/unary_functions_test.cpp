// Ops that requantize one input through a function of its real values, with the words that the host or a chain of ops
// prepares for them where they take some: the sign, the signed waves, the floor of blocks in VTCM, the logit, PRelu in
// its float, slope-word and twelve-word forms, swish and SwiGLU, a stage of a Hadamard transform, and lookups in the
// tables of a division. Each row runs every registered variant at input-to-output step ratios from 2^-20 to 2^20, with
// the zero points at either end of the codes, against the function in double precision (ONNX's, where the op is
// ONNX's).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <stdexcept>
#include <vector>

#include "testing/records/activation_records.h"
#include "testing/records/host_records.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/function_rows.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace unary_functions {

double sign(std::span<const double> row, size_t i, std::span<const double>) {
  return row[i] > 0 ? 1 : row[i] < 0 ? -1 : 0;
}
double sine(std::span<const double> row, size_t i, std::span<const double>) { return std::sin(row[i]); }
double cosine(std::span<const double> row, size_t i, std::span<const double>) { return std::cos(row[i]); }
double floor_of(std::span<const double> row, size_t i, std::span<const double>) { return std::floor(row[i]); }

// ln(p / (1 - p)) of p clamped to [eps, 1 - eps], both ends as floats, as eps and the probabilities are.
double logit(std::span<const double> row, size_t i, std::span<const double> p) {
  const auto eps = static_cast<float>(p[0]);
  const double x = std::clamp(row[i], double{eps}, double{static_cast<float>(1 - double{eps})});
  return std::log(x / (1 - x));
}

// x at and above 0, alpha x below, alpha taken along the channels from the parameters in turn.
double prelu(std::span<const double> row, size_t i, std::span<const double> alphas) {
  return row[i] < 0 ? alphas[i % alphas.size()] * row[i] : row[i];
}

double swish(std::span<const double> row, size_t i, std::span<const double>) {
  return row[i] / (1 + std::exp(-row[i]));
}

// x / a; and (x / a) / b, where x / a is first stored in codes about 128 whose steps are as many output steps as b.
double quotient(std::span<const double> row, size_t i, std::span<const double> p) { return row[i] / p[0]; }

constexpr float kTableOutStep = 0x1p-4f;

Quantization between_tables(double b) { return {128, static_cast<float>(kTableOutStep * std::abs(b))}; }

double two_quotients(std::span<const double> row, size_t i, std::span<const double> p) {
  const Quantization between = between_tables(p[1]);
  const double code = std::clamp(std::nearbyint(row[i] / p[0] / between.step) + between.offset, 0.0, 255.0);
  return (code - between.offset) * between.step / p[1];
}

// The table of x / divisor that Div_TableGen_Divisor makes for codes of `in`, in the encoding `table`.
HostTensor division_table(Quantization in, Quantization table, double divisor) {
  const OpRun run = run_op("Div_TableGen_Divisor@fB.t*3", {{"fB", {1, 1, 1, 256}, table}},
                           {real_scalar(divisor), real_scalar(in.step), real_scalar(in.offset)});
  if (run.status != 0) throw std::logic_error("the table generator refused");
  return run.output();
}

std::vector<HostTensor> quotient_table(const OneCase& one) {
  return {division_table(one.data.spec().quant, one.out, one.parameters[0])};
}

// The tables of x / a into an encoding in between and of that over b, merged into one.
std::vector<HostTensor> merged_quotient_tables(const OneCase& one) {
  const Quantization in = one.data.spec().quant, between = between_tables(one.parameters[1]);
  const HostTensor first = division_table(in, between, one.parameters[0]);
  const HostTensor second = division_table(between, one.out, one.parameters[1]);
  const OpRun merged = run_op("Merge_TableGen@fB*3", {{"fB", {1, 1, 1, 256}, one.out}}, {first, second});
  if (merged.status != 0) throw std::logic_error("the tables were not merged");
  return {merged.output()};
}

// The exponent k that the host gives FastPRelu's slope words: the least for which the ratio of the steps, over 2^k,
// lies below 2 and alpha times it below 1 in magnitude.
int slope_exponent(double ratio, std::span<const double> alphas) {
  double largest = 0.5;
  for (const double alpha : alphas) largest = std::max(largest, std::abs(alpha));
  int k = 0;
  while (ratio * largest * std::ldexp(1.0, -k) >= 1) ++k;
  return k;
}

HostTensor integer(int32_t value) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(value)}); }

HostTensor channel_alphas(const HostTensor& data, std::span<const double> alphas) {
  const uint32_t depth = data.dims()[3];
  std::vector<double> values(depth);
  for (uint32_t d = 0; d < depth; ++d) values[d] = alphas[d % alphas.size()];
  return HostTensor::from_values({"ff", {1, 1, 1, depth}}, values);
}

// The exponent, the words that FastPRelu_ScaleGen makes of alpha and the steps, and alpha as floats.
std::vector<HostTensor> slope_words(const OneCase& one) {
  const HostTensor& data = one.data;
  const std::span<const double> alphas = one.parameters;
  const Quantization in = data.spec().quant, out = one.out;
  const int k = slope_exponent(in.step / out.step, alphas);
  const HostTensor alpha = channel_alphas(data, alphas);
  const OpRun words = run_op("FastPRelu_ScaleGen@fi.t*4", {{"fi", {1, 1, 1, data.dims()[3]}}},
                             {alpha, real_scalar(in.step), real_scalar(out.step), real_scalar(k)});
  if (words.status != 0) throw std::logic_error("the slope generator refused");
  return {integer(k), words.output(), alpha};
}

std::vector<HostTensor> float_alphas(const OneCase& one) { return {channel_alphas(one.data, one.parameters)}; }

// alpha for each channel as codes whose zero lies at the low end where no alpha is negative, at the high end where
// none is positive, and in the middle otherwise. 8-bit codes take the coarsest step of a power of two that holds every
// alpha exactly; 16-bit codes the finest that keeps every alpha within the codes, so that alphas of one sign lie more
// than 2^15 codes from their zero. Throws std::invalid_argument where the codes cannot hold the alphas.
Quantization alpha_encoding(std::span<const double> alphas, bool halfwords) {
  const double top = halfwords ? 65535 : 255;
  const bool none_negative = std::ranges::none_of(alphas, [](double a) { return a < 0; });
  const bool none_positive = std::ranges::none_of(alphas, [](double a) { return a > 0; });
  const int32_t zero = none_negative ? 0 : none_positive ? static_cast<int32_t>(top) : halfwords ? 32768 : 128;
  const auto code = [&](double alpha, int exponent) { return zero + std::ldexp(alpha, -exponent); };
  const auto exact = [&](int exponent) {
    return std::ranges::all_of(alphas, [&](double a) { return code(a, exponent) == std::round(code(a, exponent)); });
  };
  const auto within = [&](int exponent) {
    return std::ranges::all_of(alphas, [&](double a) { return code(a, exponent) >= 0 && code(a, exponent) <= top; });
  };
  constexpr int kFinest = -60;
  int exponent = 4;
  if (halfwords) {
    while (exponent > kFinest && within(exponent - 1)) --exponent;
  } else {
    while (exponent > kFinest && !exact(exponent)) --exponent;
  }
  if (!exact(exponent) || !within(exponent)) throw std::invalid_argument("the codes cannot hold alpha");
  return {zero, std::ldexp(1.0f, exponent)};
}

HostTensor alpha_codes(const TensorSpec& spec, std::span<const double> alphas) {
  std::vector<double> codes(spec.dims[3]);
  for (size_t d = 0; d < codes.size(); ++d) codes[d] = spec.quant.offset + alphas[d % alphas.size()] / spec.quant.step;
  return HostTensor::from_codes(spec, codes);
}

// alpha's codes and the twelve words of prelu.opt.
std::vector<HostTensor> prelu_operands(const OneCase& one) {
  const bool halfwords = one.variant.element_bytes(2) == 2;
  const Quantization alpha = alpha_encoding(one.parameters, halfwords);
  return {alpha_codes(one.variant.operand(2, {1, 1, 1, one.data.dims()[3]}, alpha), one.parameters),
          prelu_words(one.data.spec().quant, alpha, one.out, halfwords)};
}

constexpr float kPrescaledStep = 0x1p-13f;

// alpha itself, in the 16-bit factors of prescale_alpha_ref, whose complement stands for values at and below 0.
double prescaled(std::span<const double> row, size_t i, std::span<const double>) {
  return row[i] > 0 ? row[i] : row[i] - kPrescaledStep;
}

std::vector<HostTensor> prescale_record(const OneCase& one) {
  return {prescale_words(one.data.spec().quant, 1 / one.out.step)};
}

// alpha's codes prescaled by prescale_alpha_ref for the steps of x and of the output, and the words of
// prelu.opt.scaled.
std::vector<HostTensor> scaled_prelu_operands(const OneCase& one) {
  const Quantization alpha = alpha_encoding(one.parameters, false);
  const auto [prescale, words] = scaled_prelu_words(one.data.spec().quant, alpha, one.out);
  const TensorSpec slopes{"fh", {1, 1, 1, one.data.dims()[3]}};
  const OpRun run = run_op("prescale_alpha_ref@fh.fB.fi", {slopes},
                           {alpha_codes({"fB", slopes.dims, alpha}, one.parameters), prescale});
  if (run.status != 0) throw std::logic_error("alpha was not prescaled");
  return {HostTensor::from_codes(one.variant.operand(2, slopes.dims), run.output().codes()), words};
}

std::vector<HostTensor> swish_words(const OneCase& one) { return {swish16_words(one.data.spec().quant, one.out)}; }

// SwiGLU of x with itself: swish(x), floored to codes of kSwish, times x.
constexpr Quantization kSwish{20000, 0x1p-10f};

double swiglu_of_itself(std::span<const double> row, size_t i, std::span<const double>) {
  const double code = std::clamp(std::floor(kSwish.offset + swish(row, i, {}) / kSwish.step), 0.0, 65535.0);
  return (code - kSwish.offset) * kSwish.step * row[i];
}

std::vector<HostTensor> swiglu_operands(const OneCase& one) {
  const Quantization in = one.data.spec().quant;
  return {one.data, swiglu16_words(in, kSwish, in, one.out)};
}

// The halved 4-point Walsh-Hadamard transform across the four channel blocks of 128 channels: output j of each
// position within the blocks is the sum of input i, negated where i & j has an odd number of ones, over 2.
double hadamard_across_blocks(std::span<const double> row, size_t i, std::span<const double>) {
  double sum = 0;
  for (size_t m = 0; m < 4; ++m) sum += (std::popcount(m & (i / 32)) % 2 != 0 ? -1 : 1) * row[32 * m + i % 32];
  return sum / 2;
}

// One pass with partners a block apart, and a word that the op does not read.
std::vector<HostTensor> one_pass(const OneCase&) { return {RecordWords().word(0), RecordWords().word(2).word(5)}; }

bool step_changes(Quantization in, Quantization out) { return in.step != out.step; }

// Alphas of either sign, above 1 and of few bits, each a whole number of 2^-6 within what 8-bit codes about 128 hold;
// and for the words, alphas whose codes are quarters, so that the ratio times alpha's step reaches 2^18.
const std::vector<std::vector<double>> kAlphas = {{0.25, -0.5, 1.5, 0, -2, 0.015625}};
const std::vector<std::vector<double>> kAlphasOfEverySize = {kAlphas[0], {8, -32, 0.25, 0, -0.5, 2}};
// And alphas of one sign, whose codes lie at the far end from their zero, where 16-bit distances of x and of alpha from
// their zeros multiply to nearly 2^32.
const std::vector<std::vector<double>> kAlphasAtTheEnds = {kAlphasOfEverySize[0],
                                                           kAlphasOfEverySize[1],
                                                           {255.0 / 256, 0, 0.5, 0x1p-8, 0.75, 0.125},
                                                           {-255.0 / 256, 0, -0.5, -0x1p-8, -0.75, -0.125}};

const FunctionFamily kUnaryFamilies[] = {
    // The codes of +1, -1 and 0, rounded, at an output step that is no power of two.
    {"Sign", "ElementWiseSign@[fFcC][BH]\\*2", 32, false, {0, 0.01f}, sign, {{}}, 0.5},
    // Signed codes about 0: as the unsigned forms, cubics good to 3 and 4 units of 2^-14 and the phase to 2^-16 of a
    // turn.
    {"SignedSine", "Sin_16@[fF]h\\*2", 32, false, {0, 0x1p-15f}, sine, {{}}, 10},
    {"SignedCosine", "Cos_16@[fF]h\\*2", 32, false, {0, 0x1p-15f}, cosine, {{}}, 12},
    // A real value within 2^-6 of an integer, or 2^-12 of its own size, counts as that integer.
    {.name = "FloorInVtcm",
     .pattern = "FloorQ16\\.tcm@[FC]H\\*2",
     .depth = 32,
     .rows = false,
     .out = {0, 0.5f},
     .function = floor_of,
     .parameter_sets = {{}},
     .input_relative = 0x1p-12,
     .input_absolute = 0x1p-6},
    // The float form, and the fixed point that serves an input step of 2^-16 and an output zero at one half (a ratio
    // of 2^-4 here), good to 2 codes; the probability is taken as a float.
    {.name = "Logit",
     .pattern = "Logit(_qu16_opt)?@fH\\*2\\.t",
     .depth = 32,
     .rows = false,
     .out = {0, 0x1p-12f},
     .function = logit,
     .parameter_sets = {{1e-4}, {0.01}},
     .input_relative = 0x1p-23},
    {.name = "LogitAboutOneHalf",
     .pattern = "Logit(_qu16_opt)?@fH\\*2\\.t",
     .depth = 32,
     .rows = false,
     .out = {32768, 0x1p-12f},
     .function = logit,
     .parameter_sets = {{1e-4}, {0.01}},
     .codes = 2,
     .zero_out_used = false,
     .input_relative = 0x1p-23},
    // The same at output steps of 2 and more, where the fixed point's rounding right shifts take 16 places and more:
    // its input step over each output step at which its factor 2^-15 / s_out lies at those shifts' limits.
    {.name = "LogitAboutOneHalfAtCoarseOutputSteps",
     .pattern = "Logit(_qu16_opt)?@fH\\*2\\.t",
     .depth = 32,
     .rows = false,
     .out = {32768, 1},
     .function = logit,
     .parameter_sets = {{1e-4}, {0.01}},
     .codes = 2,
     .zero_out_used = false,
     .input_relative = 0x1p-23,
     .ratios =
         [] {
           std::vector<double> ratios;
           for (const float factor : factors_of_long_right_shifts()) {
             ratios.push_back(0x1p-16 / out_step_for_factor(factor, log_output_factor));
           }
           return ratios;
         }(),
     .in_step = 0x1p-16f},
    // In floats, alpha broadcast over the channels.
    {.name = "PRelu",
     .pattern = "PRelu(\\.tcm)?@[cC]H\\*2\\.(t|ff)",
     .depth = 6,
     .rows = false,
     .out = {0, 0x1p-8f},
     .function = prelu,
     .parameter_sets = kAlphas,
     .relative = 0x1p-22,
     .more = float_alphas,
     .parameters_are_operands = false},
    // One word a channel: the slopes truncated to 15 - k fraction bits, which an input code's distance from its zero
    // multiplies; with the least k, that is up to 2 codes where k is 0 and 2^-14 times the largest alpha of the input's
    // real value in output steps elsewhere. Flat tensors take the float form.
    {.name = "FastPRelu",
     .pattern = "FastPRelu(\\.tcm)?@[fFcC]H\\*2\\.fi\\*2\\.t",
     .depth = 6,
     .rows = false,
     .out = {0, 0x1p-8f},
     .function = prelu,
     .parameter_sets = kAlphas,
     .codes = 2.5,
     .more = slope_words,
     .parameters_are_operands = false,
     .input_share = 2 * 0x1p-14},
    // Q31 multipliers of the ratio and of the ratio times alpha's step; the host's 16-bit words hold the second only
    // below 1, in eighths of a code.
    {.name = "PReluWords",
     .pattern = "prelu\\.opt@.*",
     .depth = 6,
     .rows = false,
     .out = {0, 0x1p-8f},
     .function = prelu,
     .parameter_sets = kAlphasAtTheEnds,
     .more = prelu_operands,
     .parameters_are_operands = false},
    // The 16-bit words at their 31-bit factors' limits: ratios at which the positive side's multiplier keeps a bit
    // fewer, halves at a shift or holds 1 a place short, and, alpha's step being a power of two, the negative side's
    // ratio times that step in eighths at the same points, up to just below 1, its last; with the alphas of one sign.
    {.name = "PReluWordsAtTheFactorsLimits",
     .pattern = "prelu\\.opt@(fH\\*3|[cC]H\\*2\\.[cCf]H)\\.fi",
     .depth = 6,
     .rows = false,
     .out = {0, 0x1p-8f},
     .function = prelu,
     .parameter_sets = {kAlphasAtTheEnds[2], kAlphasAtTheEnds[3]},
     .more = prelu_operands,
     .parameters_are_operands = false,
     .ratios =
         [] {
           const std::vector<float> ratios = q31_ratios_at_the_limits(24, 1);
           return std::vector<double>(ratios.begin(), ratios.end());
         }()},
    // alpha as a Q15 factor times the ratio of the steps in 2^-(8 + shift), made by prescale_alpha_ref, and the
    // ratio alone as the other side's factor: both truncated or rounded to 15 bits, and the slope of an alpha of 0 is
    // -1, so that a code may lie 2 off. The host's words hold the factors only where the ratio, and alpha times it, lie
    // below 128.
    {.name = "ScaledPReluWords",
     .pattern = "prelu\\.opt\\.scaled@.*",
     .depth = 6,
     .rows = false,
     .out = {0, 0x1p-8f},
     .function = prelu,
     .parameter_sets = kAlphasOfEverySize,
     .codes = 2,
     .more = scaled_prelu_operands,
     .parameters_are_operands = false},
    // 16-bit factors whose unit is a step of 2^-13, the magnitude truncated.
    {.name = "PrescaledAlpha",
     .pattern = "prescale_alpha_ref@.*",
     .depth = 32,
     .rows = false,
     .out = {0, kPrescaledStep},
     .function = prescaled,
     .parameter_sets = {{}},
     .relative = 0x1p-14,
     .more = prescale_record},
    // The output keeps the input's step and is refused any other; each average rounds half up.
    {.name = "Hadamard",
     .pattern = "hadamard_inter_crt@.*",
     .depth = 128,
     .rows = false,
     .out = {0, 0x1p-6f},
     .function = hadamard_across_blocks,
     .parameter_sets = {{}},
     .more = one_pass,
     .parameters_are_operands = false,
     .refused = step_changes},
    // Tables that Div_TableGen_Divisor makes, stored to nearest in floats, looked up; and two of them merged by
    // Merge_TableGen, which runs here only to make the table of the lookup.
    {.name = "DivisionTables",
     .pattern = "TableLookup(_aligned|_ref)?@.*",
     .depth = 32,
     .rows = false,
     .out = {0, kTableOutStep},
     .function = quotient,
     .parameter_sets = {{-0.37}, {1e-3}},
     .more = quotient_table,
     .parameters_are_operands = false,
     .input_relative = 0x1p-23},
    {.name = "MergedTables",
     .pattern = "TableLookup@fB\\*3",
     .depth = 32,
     .rows = false,
     .out = {0, kTableOutStep},
     .function = two_quotients,
     .parameter_sets = {{3, -0.5}, {-1e-3, 7}},
     .more = merged_quotient_tables,
     .parameters_are_operands = false,
     .input_relative = 0x1p-23},
    // The sigmoid in 2^-16 steps from the cubic on tanh, good to some 4 parts in 2^15, times the distance from the
    // zero.
    {.name = "Swish",
     .pattern = "Swish_16@([fFcC]|[wW]1)H\\*2\\.fi",
     .depth = 32,
     .rows = false,
     .out = {0, 0x1p-12f},
     .function = swish,
     .parameter_sets = {{}},
     .codes = 2,
     .relative = 0x1p-12,
     .more = swish_words,
     .largest_in_step = 65536.0 / 12288},
    // The same swish, cut to 16-bit codes in between, times a second input, here the first again.
    {.name = "SwiGLU",
     .pattern = "SwiGLU_16@[cC]H\\*3\\.fi",
     .depth = 32,
     .rows = false,
     .out = {0, 0x1p-4f},
     .function = swiglu_of_itself,
     .parameter_sets = {{}},
     .codes = 2,
     .relative = 0x1p-12,
     .more = swiglu_operands,
     .largest_in_step = 65536.0 / 12288},
};

const TableRows kTableRows(kUnaryFamilies);
const TableRows kChainRows{"Merge_TableGen@fB\\*3",             // run by MergedTables
                           "Div_TableGen_Divisor@fB\\.t\\*3"};  // run by DivisionTables and MergedTables

class UnaryFunctions : public ::testing::TestWithParam<const FunctionFamily*> {};

TEST_P(UnaryFunctions, FollowTheFunctionAtEveryStepRatio) { expect_every_variant_follows(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, UnaryFunctions, ::testing::ValuesIn(each_row(kUnaryFamilies)), RowName());

}  // namespace unary_functions
}  // namespace vrek::testing

// Ops that requantize, over the whole range of their encodings: every registered 8- and 16-bit variant of each family
// below runs at input-to-output step ratios from 2^-20 to 2^20, with the zero points of its input and output at either
// end of the codes, against a double-precision formula. The multipliers and shifts that such ratios need lie far from
// the usual ones, and a stage that was worked out for those alone saturates or loses its scale there.
//
// Each row names its variants, the shape of the data (rows run along the depth), the output's step (the input's is
// that times the ratio), the real function of a row, the operands that follow the data, and what the op's stated
// rounding allows: some codes, and a share of the distance from the output's zero for multipliers of few bits.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ops/unary/root_shifts.h"
#include "testing/harness/inspector.h"
#include "testing/records/reduction_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/function_rows.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace {

// The real value of element i of a row of real inputs.
using RowFunction = std::function<double(std::span<const double> row, size_t i)>;
// The inputs of the op, the data first.
using Operands = std::function<std::vector<HostTensor>(const HostTensor& data)>;

std::vector<HostTensor> data_alone(const HostTensor& data) { return {data}; }

// What the op's stated rounding allows, beyond the formula's code for the row.
struct Allowed {
  double codes = 1;
  double relative = 0;        // a share of the distance from the output's zero
  double input_relative = 0;  // a share by which the op's multiplier of the input may move its real values
  double input_share = 0;     // a share of the element's own input, in output steps
  double input_absolute = 0;  // how far the op's fixed point may move an input's real value
  double absolute = 0;        // a real amount by which the op's value may miss, before the output's codes clamp it
};

struct Family {
  const char* name;
  const char* pattern;
  uint32_t depth;
  bool rows;  // whether the function takes the whole row, which then holds ties
  float out_step;
  RowFunction function;
  Operands operands = data_alone;
  Allowed allowed = {};
  bool zero_out_used = true;  // softmax takes the output's zero to be 0
};

RowFunction each(double (*f)(double)) {
  return [f](std::span<const double> row, size_t i) { return f(row[i]); };
}

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// Input-to-output step ratios: both ends, powers of two between them, and a few that are not powers of two.
const double kRatios[] = {0x1p-20, 0x1p-12,       0x1p-4, 0.77 * 0x1p-2, 1,     1.37, 0x1p3, 0.77 * 0x1p7,
                          0x1p13,  1.37 * 0x1p13, 0x1p16, 0.77 * 0x1p18, 0x1p20};

// The codes that a family sees: every 8-bit code; for 16 bits, the codes next to both ends and a spread between. Rows
// of more than one element hold a code twice, the code below it and one further off, so that they hold ties.
std::vector<double> codes_for(bool wide, uint32_t depth, bool rows) {
  std::vector<double> codes;
  if (!wide) {
    for (int c = 0; c < 256; ++c) codes.push_back(c);
  } else {
    for (int c = 0; c < 300; ++c) codes.push_back(c);
    for (int c = 301; c < 65235; c += 97) codes.push_back(c);
    for (int c = 65235; c < 65536; ++c) codes.push_back(c);
  }
  if (!rows) {
    codes.resize((codes.size() + depth - 1) / depth * depth, wide ? 65535 : 255);
    return codes;
  }
  std::vector<double> laid;
  for (const double c : codes) {
    const double others[] = {c, c, std::max(c - 1, 0.0), std::max(c - 7, 0.0)};
    for (uint32_t i = 0; i < depth; ++i) laid.push_back(others[i % 4]);
  }
  return laid;
}

// The elements of the output that lie further from the formula than the family allows, for one ratio and one pair of
// zero points.
std::string misses(const Family& family, const Variant& variant, double ratio, int32_t zero_in, int32_t zero_out) {
  const double largest = variant.types.at(0).back() == 'H' ? 65535 : 255;
  const std::vector<double> codes = codes_for(variant.types.at(1).back() == 'H', family.depth, family.rows);
  const auto rows = static_cast<uint32_t>(codes.size() / family.depth);
  const Quantization in_quant{zero_in, static_cast<float>(ratio * family.out_step)};
  const Quantization out_quant{zero_out, family.out_step};
  const TensorSpec in_spec = variant.operand(1, {1, 1, rows, family.depth}, in_quant);
  const HostTensor data = HostTensor::from_codes(in_spec, codes);
  const OpRun run = run_op(variant.signature, {variant.operand(0, in_spec.dims, out_quant)}, family.operands(data));
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes();
  const std::vector<double> values = data.values();
  std::ostringstream wrong;
  int reported = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const std::span<const double> row(&values[size_t{r} * family.depth], family.depth);
    for (uint32_t i = 0; i < family.depth; ++i) {
      const size_t at = size_t{r} * family.depth + i;
      const auto value = [&](std::span<const double> moved) { return family.function(moved, i); };
      const FormulaCodes formula = formula_codes(row, value, out_quant, {-INFINITY, INFINITY},
                                                 family.allowed.input_relative, family.allowed.input_absolute);
      const double beyond = family.allowed.absolute / out_quant.step;
      const double low = std::clamp(formula.low - beyond, 0.0, largest);
      const double high = std::clamp(formula.high + beyond, 0.0, largest);
      const double allowed = family.allowed.codes +
                             family.allowed.relative * std::max(std::abs(low - zero_out), std::abs(high - zero_out)) +
                             family.allowed.input_share * std::abs(row[i]) / out_quant.step;
      if ((got[at] < low - allowed || got[at] > high + allowed) && reported++ < 4) {
        wrong << "code " << codes[at] << ": " << got[at] << " for " << (low + high) / 2 << "; ";
      }
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

double identity(double x) { return x; }
double magnitude(double x) { return std::abs(x); }
// A negative value has no root, and gives the lowest code.
double root(double x) { return x < 0 ? -INFINITY : std::sqrt(x); }
double logistic(double x) { return 1 / (1 + std::exp(-x)); }
double exponential(double x) { return std::exp(x); }
// The 16-bit logarithm takes inputs in whole steps of 2^-15 below 2^17, and counts those below one step as 2^-16.
double logarithm(double x) {
  const double steps = std::floor(std::min(x, 0x1p17) * 0x1p15);
  return std::log(steps < 1 ? 0x1p-16 : steps * 0x1p-15);
}
double hard_swish(double x) { return x * std::clamp(x + 3, 0.0, 6.0) / 6; }
double relu_six(double x) { return std::clamp(x, -1.0, 6.0); }

double exponential2(double x) { return std::exp2(x); }
double elu(double x) { return x > 0 ? x : std::expm1(x); }
double gelu(double x) { return x / 2 * (1 + std::erf(x / std::sqrt(2.0))); }
double twice(double x) { return 2 * x; }
double reciprocal_root(double x) { return x < 0 ? -INFINITY : 1 / std::sqrt(x); }
double softplus(double x) { return x > 20 ? x : std::log1p(std::exp(x)); }
// Beyond 1 the arcsine is that of 1.
double arcsine(double x) { return std::asin(std::clamp(x, -1.0, 1.0)); }
double square(double x) { return x * x; }

double softmax(std::span<const double> row, size_t i) {
  const double largest = *std::ranges::max_element(row);
  double sum = 0;
  for (const double x : row) sum += std::exp(x - largest);
  return std::exp(row[i] - largest) / sum;
}

double l2_norm(std::span<const double> row, size_t i) {
  double squares = 0;
  for (const double x : row) squares += x * x;
  return squares == 0 ? 0 : row[i] / std::sqrt(squares);
}

double log_softmax(std::span<const double> row, size_t i, double beta) {
  const double largest = *std::ranges::max_element(row);
  double sum = 0;
  for (const double x : row) sum += std::exp(beta * (x - largest));
  return beta * (row[i] - largest) - std::log(sum);
}

// The operands that follow the data.
std::vector<HostTensor> with_beta(const HostTensor& data) { return {data, real(1)}; }
std::vector<HostTensor> clamped(const HostTensor& data) { return {data, real(-1), real(6)}; }
std::vector<HostTensor> softplus_slope(const HostTensor& data) { return {data, real(1), real(20)}; }
std::vector<HostTensor> along_depth(const HostTensor& data) {
  return {data, ReductionView{data.dims(), 8}.record(), real(0)};
}
std::vector<HostTensor> twice_over(const HostTensor& data) { return {data, data}; }
std::vector<HostTensor> one_by_one(const HostTensor& data) {
  return {data, HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({1, 1, 1, 1})};
}
std::vector<HostTensor> one_by_one_padded(const HostTensor& data) {
  const auto shape = HostTensor::shape;
  return {data, shape({1, 1, 1, 1}), shape({1, 1, 1, 1}), shape({0, 0, 0, 0}), shape({0, 0, 0, 0}), shape(data.dims())};
}

const Family kFamilies[] = {
    {"Abs", "Abs@[fFcC]H\\*2", 32, false, 0.5f, each(magnitude)},
    {"Requantize", "Requantize@[fFcC]H\\*2", 32, false, 0.5f, each(identity)},
    {"Cast", "Cast@[fFcC][BH]\\.[fFcC][BH]", 32, false, 0.5f, each(identity)},
    {"Sqrt", "Sqrt@[fFcC]H\\*2", 32, false, 1.0f / 256, each(root), data_alone, {.relative = 2e-3}},
    {"RSqrt", "RSqrt@[fFcC]H\\*2", 32, false, 1.0f / 256, each(reciprocal_root), data_alone, {.relative = 2e-3}},
    {"Tanh", "Tanh@[fFcC]H\\*2", 32, false, 1.0f / 32768, each(std::tanh), data_alone, {.codes = 2}},
    {"Sigmoid", "Sigmoid@[fFcC]H\\*2", 32, false, 1.0f / 65536, each(logistic), data_alone, {.codes = 2}},
    {"Exp16", "Exp@([fFcC]|[wW]1)H\\*2", 32, false, 1.0f / 1024, each(exponential), data_alone, {.relative = 0x1p-12}},
    {"Exp2", "Exp2@[fFcC]H\\*2", 32, false, 1.0f / 1024, each(exponential2), data_alone, {.relative = 0x1p-12}},
    {"Exp8", "Exp@[fc]B\\*2", 32, false, 1.0f / 16, each(exponential)},
    // The input is taken in 15-bit mantissas and whole steps of 2^-15.
    {"Log16",
     "Log_16@[fFcC]H\\*2",
     32,
     false,
     1.0f / 2048,
     each(logarithm),
     data_alone,
     {.codes = 2, .relative = 0x1p-12, .input_relative = 0x1p-15}},
    {"Elu", "Elu_16@[fFcC]H\\*2\\.t", 32, false, 1.0f / 4096, each(elu), with_beta, {.codes = 2, .relative = 0x1p-12}},
    // The erf is good to 4 parts in 2048 of the input's magnitude.
    {"Gelu",
     "gelu_16(_crt|_tile|tile)?@[fFcC]H\\*2",
     32,
     false,
     1.0f / 4096,
     each(gelu),
     data_alone,
     {.codes = 2, .relative = 0x1p-12, .input_share = 4.0 / 2048}},
    {"HardSwish",
     "HardSwish@[fFcC]H\\*2",
     32,
     false,
     1.0f / 4096,
     each(hard_swish),
     data_alone,
     {.codes = 2, .relative = 0x1p-12}},
    // The quartic is within 0.0125 of ln(1 + e^x) between -2 and 5, and x is taken as it is above that.
    {"Softplus",
     "Softplus_16@([fFcC]|[wW]1)H\\*2\\.t\\*2",
     32,
     false,
     1.0f / 4096,
     each(softplus),
     softplus_slope,
     {.codes = 1 + 0.0125 * 4096}},
    // The cubics are good to 3 and 4 units of 2^-14, and the phase to 2^-16 of a turn; the float forms take the input
    // as a float.
    {"Sin",
     "Sin(_16)?@[fFcC]H\\*2",
     32,
     false,
     1.0f / 32768,
     each(std::sin),
     data_alone,
     {.codes = 10, .input_share = 0x1p-24}},
    {"Cos",
     "Cos(_16)?@[fFcC]H\\*2",
     32,
     false,
     1.0f / 32768,
     each(std::cos),
     data_alone,
     {.codes = 12, .input_share = 0x1p-24}},
    // The polynomials are good to some 2.5e-4 radian, and the arcsine takes its input in steps of 2^-16.
    {"Asin",
     "Asin_16@[fFcC]H\\*2",
     32,
     false,
     1.0f / 16384,
     each(arcsine),
     data_alone,
     {.codes = 5, .input_absolute = 0x1p-16}},
    {"Atan", "Atan_16@[fFcC]H\\*2", 32, false, 1.0f / 16384, each(std::atan), data_alone, {.codes = 5}},
    // A real value within 2^-6 of an integer, or 2^-12 of its own size, counts as that integer.
    {"Round",
     "Round16@[fFcC]H\\*2",
     32,
     false,
     0.5f,
     each(std::nearbyint),
     data_alone,
     {.input_relative = 0x1p-12, .input_absolute = 0x1p-6}},
    {"Floor",
     "FloorQ16@[fFcC]H\\*2",
     32,
     false,
     0.5f,
     each(std::floor),
     data_alone,
     {.input_relative = 0x1p-12, .input_absolute = 0x1p-6}},
    {"Ceil",
     "Ceil@[fFcC]H\\*2",
     32,
     false,
     0.5f,
     each(std::ceil),
     data_alone,
     {.input_relative = 0x1p-12, .input_absolute = 0x1p-6}},
    {"ReluMinMax", "ReluMinMax@[fFcC][BH]\\*2\\.t\\*2", 32, false, 0.05f, each(relu_six), clamped},
    {"LogSoftmax",
     "LogSoftmax@[fFcC][BH]\\*2\\.t",
     4,
     true,
     1.0f / 16,
     [](std::span<const double> row, size_t i) { return log_softmax(row, i, 1); },
     with_beta,
     {.codes = 2, .relative = 0x1p-7}},
    {"Softmax",
     "Softmax(_Crouton)?@([fFcC]|[wW]1)[BH]\\*2\\.t",
     4,
     true,
     0x1p-8f,
     softmax,
     with_beta,
     {.codes = 2},
     false},
    // Codes are truncated, and two Newton steps leave a relative error of some 1e-5.
    {"L2Norm",
     "L2Norm_opt(_flat)?@[fFcC][BH]\\*2\\.fi\\.ff",
     4,
     true,
     1.0f / 128,
     l2_norm,
     along_depth,
     {.codes = 1, .relative = 2e-5}},
    {"MaxPool", "MaxPool_valid@[cC][BH]\\*2\\.s4\\*2", 32, false, 0.5f, each(identity), one_by_one},
    {"AvgPool", "AvgPool_with_pad@[cC][BH]\\*2\\.s4\\*5", 32, false, 0.5f, each(identity), one_by_one_padded},
    {"Add", "Add@([cC]B|[fF]H)\\*3", 32, false, 0.5f, each(twice), twice_over},
    {"Mul", "Mul@[fFcC]H\\*3", 32, false, 0.5f, each(square), twice_over, {.relative = 0x1p-14}},
};
const TableRows kTableRows(kFamilies);

class Requantizing : public ::testing::TestWithParam<const Family*> {};

TEST_P(Requantizing, FollowsTheFormulaAtEveryStepRatio) {
  const Family& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const int32_t top = variant.types.at(0).back() == 'H' ? 65535 : 255;
    for (const double ratio : kRatios) {
      for (const int32_t zero_in : {0, top}) {
        for (const int32_t zero_out : {0, top}) {
          if (zero_out != 0 && !family.zero_out_used) continue;
          EXPECT_EQ(misses(family, variant, ratio, zero_in, zero_out), "")
              << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", " << zero_out;
        }
      }
    }
  }
}

// Rows at the limits of the factor that an op folds both encodings into, from the 15-bit factor's own limits: with an
// input step of 1, the output steps that give the op each factor at the ends of the exponents that its shifts hold;
// or, where the factor is the step ratio, ratios at the carry into every third exponent from -40 to 40; or output steps
// at the carry into exponents from -40 to 40, where the factor is 1 / s_out.
struct FactorRow {
  const char* name;  // the row of kFamilies whose function and allowance hold there, unless `family` names another
  std::vector<float> factors;
  bool of_ratio = false;  // the factor is the input's step over the output's, at the family's output step
  // The op's factor of the output's step, where it is not 1 / s_out; the op's stated error then lies in real values,
  // which the family's codes beyond the rounding's stand for at its own output step.
  float (*factor_of_step)(float out_step) = nullptr;
  const char* family = nullptr;
};

// The waves' factor, 2^-14 / s_out, which the op takes a little below so that a peak stays within its codes.
float wave_factor(float out_step) {
  return static_cast<float>(0x1p-14 / double{out_step} * double{kivra::kOutputFactorBelow});
}

// The factors of the waves at both sides of the carries where their one shift turns from right to left and where the
// left one passes 32 bits, and at the carry into every third exponent from -40 to 40.
std::vector<float> wave_factors() {
  std::vector<float> factors = both_sides_of_carries(-1, 1);
  for (const auto& more : {both_sides_of_carries(31, 33), carries_of_exponents(-40, 40, 3)}) {
    factors.insert(factors.end(), more.begin(), more.end());
  }
  return factors;
}

const FactorRow kFactorRows[] = {
    // sqrt(s_in) / s_out and 1 / (sqrt(s_in) s_out).
    {"Sqrt", factors_at_the_ends(kivra::unary::kLeastRootShift, kivra::unary::kMostRootShift)},
    {"RSqrt", factors_at_the_ends(kivra::unary::kLeastRootShift, kivra::unary::kMostRootShift)},
    {"Abs", carries_of_exponents(-40, 40, 3), true},
    {"Requantize", carries_of_exponents(-40, 40, 3), true},
    {"Cast", carries_of_exponents(-40, 40, 3), true},
    {"Asin", carries_of_exponents(-40, 40, 3), true},
    {"LogSoftmax", carries_of_exponents(-40, 40, 3), true},
    // s_in / s_out, the factor that their outputs and pools take.
    {"Gelu", carries_of_exponents(-40, 40, 6)},
    {"HardSwish", carries_of_exponents(-40, 40, 6)},
    {"AvgPool", carries_of_exponents(-40, 40, 3)},
    {"MaxPool", carries_of_exponents(-40, 40, 3)},
    // The 16-bit exponential's factor on 2^x in output steps, 1 / s_out; the base-two exponential's on the input, s_in;
    // the logarithm's on the input, 2^15 s_in; and the ratio s_in / s_out above Elu's zero.
    {"Exp16", carries_of_exponents(-40, 40, 3)},
    {"Exp2", carries_of_exponents(-40, 40, 3), true},
    {"Log16", carries_of_exponents(-40, 40, 3), true},
    {"Elu", carries_of_exponents(-40, 40, 3), true},
    {"Sin", wave_factors(), false, wave_factor},
    {"Cos", wave_factors(), false, wave_factor},
    // The logarithm's factor on its output, 2^-15 / s_out, at output steps of 2 and more, where its rounding right
    // shift takes 16 places and more.
    {"Log16AtCoarseOutputSteps", factors_of_long_right_shifts(), false, log_output_factor, "Log16"},
};

class AtTheFactorsLimits : public ::testing::TestWithParam<const FactorRow*> {};

TEST_P(AtTheFactorsLimits, FollowsTheFormula) {
  const FactorRow& row = *GetParam();
  const std::string name = row.family != nullptr ? row.family : row.name;
  const Family& family = *std::ranges::find_if(kFamilies, [&](const Family& f) { return f.name == name; });
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const int32_t top = variant.types.at(0).back() == 'H' ? 65535 : 255;
    for (const float factor : row.factors) {
      Family at = family;
      if (row.factor_of_step != nullptr) {
        at.out_step = out_step_for_factor(factor, row.factor_of_step);
        at.allowed.absolute = (family.allowed.codes - 1) * family.out_step;
        at.allowed.codes = 1;
      } else if (!row.of_ratio) {
        at.out_step = out_step_for_factor(factor);
      }
      const double ratio = row.of_ratio ? factor : 1.0 / at.out_step;
      for (const int32_t zero_in : {0, top}) {
        for (const int32_t zero_out : {0, top / 2, top}) {
          if (zero_out != 0 && !family.zero_out_used) continue;
          EXPECT_EQ(misses(at, variant, ratio, zero_in, zero_out), "")
              << variant.signature << " factor " << factor << " zeros " << zero_in << ", " << zero_out;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AtTheFactorsLimits, ::testing::ValuesIn(each_row(kFactorRows)), RowName());

INSTANTIATE_TEST_SUITE_P(Families, Requantizing, ::testing::ValuesIn([] {
                           std::vector<const Family*> all;
                           for (const Family& family : kFamilies) all.push_back(&family);
                           return all;
                         }()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace vrek::testing

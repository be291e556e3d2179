// Softmaxes over numbers or tables that the host works out for their beta and steps, and the forms with a scratch
// output: the crouton forms on the host's factors, the small-depth form on its tables of weights, and pairs on a table
// of the larger one's share. Each row runs every registered variant at input steps from 2^-28 to 2^12 and at betas from
// 2^-6 to 40, and -3 where beta is an operand, against the softmax in double precision. The output's zero is taken to
// be 0, and its step is 2^-8 or 2^-16 (which the host's numbers say as well).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/layers/masked_softmax.h"
#include "tests/ops/requantizing/function_rows.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace host_softmaxes {

// e^(beta x_i) over the sum of e^(beta x) along the row, each taken less the largest beta x.
double softmax(std::span<const double> row, size_t i, std::span<const double> p) {
  double largest = -INFINITY;
  for (const double x : row) largest = std::max(largest, p[0] * x);
  double sum = 0;
  for (const double x : row) sum += std::exp(p[0] * x - largest);
  return std::exp(p[0] * row[i] - largest) / sum;
}

bool is_wide(const OneCase& one) { return CodeRange::of(one.data.spec().type).highest > 255; }

double beta_times_step(const OneCase& one) { return one.parameters[0] * one.data.spec().quant.step; }

// The operands that follow the data, from the variant's own types.
std::vector<HostTensor> numbers(const OneCase& one, const std::array<double, 3>& values) {
  const size_t first = one.variant.types.size() - values.size();
  std::vector<HostTensor> operands;
  for (size_t n = 0; n < values.size(); ++n) {
    operands.push_back(HostTensor::from_values(one.variant.operand(first + n, {1, 1, 1, 1}), {values[n]}));
  }
  return operands;
}

// beta * step * log2(e) as m / 2^r, m with as many bits as the codes unless r would leave [0, 14] for 8-bit codes or
// [0, 47] for 16-bit ones; then the output's step times 2^20 or 2^32.
std::array<double, 3> host_factors(const OneCase& one) {
  const bool wide = is_wide(one);
  const double factor = beta_times_step(one) * std::numbers::log2e;
  // The numbers are magnitudes, as the kernels take them.
  if (!(factor > 0)) throw std::invalid_argument("the host's numbers hold no negative beta");
  const int bits = wide ? 16 : 8;
  const int shift = std::clamp(bits - 1 - static_cast<int>(std::floor(std::log2(factor))), 0, wide ? 47 : 14);
  const double multiplier = std::min(std::floor(std::ldexp(factor, shift)), 4294967295.0);
  return {multiplier, double(shift), std::ldexp(one.out.step, wide ? 32 : 20)};
}

std::vector<HostTensor> factors(const OneCase& one) { return numbers(one, host_factors(one)); }

// The compiled form reads beta from the first number and works out the rest itself.
std::vector<HostTensor> beta_first(const OneCase& one) {
  std::array<double, 3> values = host_factors(one);
  values[0] = one.parameters[0];
  return numbers(one, values);
}

// The weight of a code 16 i + j below the largest is the Q15 product of 32767 e^(-16 i beta step) and
// 4095 e^(-j beta step), so that sixteen weights fit 16 bits; the fourth channel's table starts with the gain of a
// step of 2^-8, 64 times 256.
std::vector<HostTensor> small_depth_tables(const OneCase& one) {
  const double factor = beta_times_step(one);
  std::array<int16_t, 64> halves{};
  for (int i = 0; i < 16; ++i) {
    halves[2 * i] = halves[32 + 2 * i] = static_cast<int16_t>(std::lround(32767 * std::exp(-16 * i * factor)));
    halves[2 * i + 1] = static_cast<int16_t>(std::lround(4095 * std::exp(-i * factor)));
  }
  halves[32] = 16384;
  return {HostTensor::from_record("fi", halves)};
}

// For pairs: beta, which the op does not read, and the larger code's probability, in 256ths up to 255, at each
// difference from the other.
std::vector<HostTensor> pair_table(const OneCase& one) {
  const double factor = beta_times_step(one);
  std::vector<double> entries(256);
  for (size_t d = 0; d < entries.size(); ++d) {
    entries[d] = std::min(255.0, std::round(256 / (1 + std::exp(-factor * static_cast<double>(d)))));
  }
  return {real_scalar(one.parameters[0]), HostTensor::from_codes({"fB", {1, 1, 1, 256}}, entries)};
}

// The masked forms: channels 1, 4, 7, ... take no part, and become 0.
bool takes_part(size_t channel) { return channel % 3 != 1; }

double masked_softmax(std::span<const double> row, size_t i, std::span<const double> p) {
  if (!takes_part(i)) return 0;
  double largest = -INFINITY, sum = 0;
  for (size_t d = 0; d < row.size(); ++d) {
    if (takes_part(d)) largest = std::max(largest, p[0] * row[d]);
  }
  for (size_t d = 0; d < row.size(); ++d) {
    if (takes_part(d)) sum += std::exp(p[0] * row[d] - largest);
  }
  return std::exp(p[0] * row[i] - largest) / sum;
}

// The mask translated and listed by the mask ops, then beta, or for the fixed form the host's factors in one tensor.
std::vector<HostTensor> masks_and_beta(const OneCase& one) {
  const std::string& signature = one.variant.signature;
  const std::vector<std::string>& types = one.variant.types;
  const bool cached = signature.find(".cache") != std::string::npos;
  const MaskedSoftmaxForm form{signature.c_str(),
                               types[0].c_str(),
                               types[types.size() - 2].c_str(),
                               cached,
                               signature.find("fixed") != std::string::npos,
                               signature.find("Scratch") != std::string::npos};
  std::vector<HostTensor> operands =
      mask_operands(form, one.data, [](const Index& at) { return takes_part(static_cast<size_t>(at[3])); });
  if (operands.empty()) throw std::logic_error("the mask ops refused");
  if (form.fixed) {
    const std::array<double, 3> values = host_factors(one);
    operands.push_back(HostTensor::from_values({"ff", {1, 1, 1, 3}}, {values[0], values[1], values[2]}));
  } else {
    operands.push_back(real_scalar(one.parameters[0]));
  }
  return operands;
}

const std::vector<std::vector<double>> kBetas = {{0x1p-6}, {0.5}, {3}, {40}};

// 8-bit probabilities are rounded; 16-bit ones are truncated from weights of 15 bits that a quadratic gives for each
// fraction of a halving, and from the reciprocal of their sum.
FunctionFamily softmax8(const char* name, const char* pattern, uint32_t scratch_words = 0,
                        std::vector<HostTensor> (*more)(const OneCase&) = nullptr, uint32_t depth = 4) {
  return {.name = name,
          .pattern = pattern,
          .depth = depth,
          .rows = true,
          .out = {0, 0x1p-8f},
          .function = softmax,
          .parameter_sets = kBetas,
          .codes = 2,
          .zero_out_used = false,
          .more = more,
          .parameters_are_operands = more == nullptr,
          .scratch_words = scratch_words};
}

FunctionFamily softmax16(const char* name, const char* pattern, uint32_t scratch_words = 0,
                         std::vector<HostTensor> (*more)(const OneCase&) = nullptr) {
  FunctionFamily family = softmax8(name, pattern, scratch_words, more, 3);
  family.out = {0, 0x1p-16f};
  family.codes = 8;
  return family;
}

// Six channels, of which 1 and 4 take no part. Each 16-bit weight lies within a unit of 2^-15 of the largest, so a
// probability within 2 codes for each channel that takes part and 2 more for its own truncation.
FunctionFamily masked(FunctionFamily family) {
  family.function = masked_softmax;
  family.depth = 6;
  if (family.out.step < 0x1p-8f) family.codes = 10;
  return family;
}

FunctionFamily at_betas(FunctionFamily family, std::vector<std::vector<double>> betas) {
  family.parameter_sets = std::move(betas);
  return family;
}

// The forms with a scratch output run the kernels of those without, whose rows take every beta: they take the betas
// at the ends of the range or, on the host's factors, those between. The masked forms, on the same kernels, take
// fewer: over the steps of the rows, beta times the step spans 2^40 at any one beta.
// The compiled form's first number is beta, which its integer word holds only whole.
const FunctionFamily kHostSoftmaxes[] = {
    at_betas(softmax8("Scratch8", "Softmax_Crouton_Scratch(_Smalld)?@[cC]B\\.[fF]i\\.[cC]B\\.t", 64),
             {{0x1p-6}, {40}, {-3}}),
    at_betas(softmax16("Scratch16", "Softmax_Crouton_Scratch@[cC]H\\.[fF]i\\.[cC]H\\.t", 64), {{0x1p-6}, {40}, {-3}}),
    softmax8("Factors8", "Softmax_Crouton@[cC]B\\*2\\.(ni|fi)\\*3", 0, factors),
    at_betas(softmax8("ScratchFactors8", "Softmax_Crouton_Scratch@[cC]B\\.[fF]i\\.[cC]B\\.(ni|fi)\\*3", 64, factors),
             {{0.5}, {3}}),
    softmax16("Factors16", "Softmax_Crouton@(cH\\*2\\.(ni|fi)|CH\\*2\\.ni)\\*3", 0, factors),
    at_betas(softmax16("ScratchFactors16", "Softmax_Crouton_Scratch@[cC]H\\.[fF]i\\.[cC]H\\.(ni|fi)\\*3", 64, factors),
             {{0.5}, {3}}),
    at_betas(softmax16("BetaFirst16", "Softmax_Crouton@CH\\*2\\.fi\\*3", 0, beta_first), {{1}, {3}, {40}}),
    at_betas(masked(softmax8("Masked8", "MaskedSoftmax_Crouton_(fixed_)?Scratch(\\^010)?@.*", 64, masks_and_beta)),
             {{0x1p-6}, {3}, {-3}}),
    at_betas(masked(softmax16("Masked16", "MaskedSoftmax_Crouton(\\.cache)?(\\^010)?@.*", 0, masks_and_beta)),
             {{3}, {-3}}),
    softmax8("SmallDepth", "Softmax_Crouton_smalld@[cC]B\\*2\\.fi", 0, small_depth_tables),
    softmax8("Pairs", "Softmax\\.d2@[fF]B\\*2\\.t\\.fB", 0, pair_table, 2),
};

const TableRows kTableRows(kHostSoftmaxes);

class HostSoftmaxes : public ::testing::TestWithParam<const FunctionFamily*> {};

TEST_P(HostSoftmaxes, FollowTheSoftmaxAtEveryBetaAndStep) { expect_every_variant_follows(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, HostSoftmaxes, ::testing::ValuesIn(each_row(kHostSoftmaxes)), RowName());

}  // namespace host_softmaxes
}  // namespace vrek::testing

// Quotients of two quantized inputs, rounded (Div) and floored (FloorDiv, as ONNX floors), over scales of the quotient
// from 2^-20 to 2^20 and zero points at either end of the codes, against a double-precision formula. The divisor's
// reciprocal is good to 2^-10, so a quotient may be off by that share, and a floored one that is nearly whole may land
// on its neighbour. A zero divisor gives the highest code, or the lowest for a negative dividend.
#include <gmock/gmock.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/ops/requantizing/code_pairs.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace quotients {

using code_pairs::Allowed;
using code_pairs::PairCase;

constexpr double kReciprocalShare = 0x1p-10;

Allowed by_zero(double x) { return {x < 0 ? -INFINITY : INFINITY, 0}; }

Allowed rounded(double x, double y, Quantization out) {
  if (y == 0) return by_zero(x);
  const double steps = x / y / out.step;
  return {out.offset + steps, 1 + kReciprocalShare * std::abs(steps)};
}

// Any whole number that a quotient within the reciprocal's share of the true one floors to.
Allowed floored(double x, double y, Quantization out) {
  if (y == 0) return by_zero(x);
  const double quotient = x / y, slack = kReciprocalShare * std::abs(quotient);
  const double low = std::floor(quotient - slack) / out.step, high = std::floor(quotient + slack) / out.step;
  return {out.offset + (low + high) / 2, 1 + (high - low) / 2 + 0x1p-14 * std::abs(high)};
}

struct QuotientFamily {
  const char* name;
  const char* pattern;
  Allowed (*model)(double x, double y, Quantization out);
};

const QuotientFamily kQuotientFamilies[] = {
    {"Quotients", "Div\\.exe(_flat)?@.*", rounded},
    {"FlooredQuotients", "FloorDiv\\.exe(_flat)?@.*", floored},
};
const TableRows kTableRows(kQuotientFamilies);

// The steps of the dividend, the divisor and the output: scales of the quotient (the dividend's step over the
// divisor's and the output's) from 2^-20 to 2^20, and some where the output's step alone is far from 1; then, with
// steps of 1 for both inputs, output steps whose reciprocal is the least 15-bit factor of each fourth exponent from
// -40 to 40, where the rounding carries into it: beyond the others, the shift of a code (and of a quotient of 0) passes
// the headroom of its lane at one end or the other.
struct Steps {
  float a, b, out;
};
const std::vector<Steps> kSteps = [] {
  std::vector<Steps> steps = {
      {0x1p-23f, 0.5f, 0.25f},     {0.1925f / 8, 0.5f, 0.25f},
      {1.37f / 8, 0.5f, 0.25f},    {63.0f / 8, 0.5f, 0.25f},
      {0x1p17f, 0.5f, 0.25f},      {0.37f, 0.01f, 0x1p-10f},
      {0x1p-3f, 0x1p-4f, 0x1p10f}, {1.37f * 0x1p9f, 0.75f, 0x1p-10f},
  };
  for (const float factor : carries_of_exponents(-40, 40, 4)) steps.push_back({1, 1, out_step_for_factor(factor)});
  return steps;
}();

class Quotients : public ::testing::TestWithParam<const QuotientFamily*> {};

TEST_P(Quotients, FollowTheFormulaAtEveryScale) {
  const QuotientFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const int32_t top = static_cast<int32_t>(code_pairs::CodeRange::of(variant.types.at(0)).highest);
    const auto record = [](const TensorSpec&, const TensorSpec&, const TensorSpec&) {
      return std::vector<HostTensor>{HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0})};
    };
    for (const Steps steps : kSteps) {
      for (const auto [a_zero, b_zero, out_zero] :
           {std::array{0, 0, 0}, std::array{top, 0, top}, std::array{0, top, top}, std::array{top, top, 0}}) {
        const PairCase pair{{a_zero, steps.a}, {b_zero, steps.b}, {out_zero, steps.out}};
        const auto model = [&](double x, double y) { return family.model(x, y, pair.out); };
        EXPECT_EQ(code_pairs::pair_misses(variant, pair, model, record), "") << code_pairs::case_text(variant, pair);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Quotients, ::testing::ValuesIn(each_row(kQuotientFamilies)), RowName());

}  // namespace quotients
}  // namespace vrek::testing

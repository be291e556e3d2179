// Powers of quantized codes, (scale x + shift)^exponent as ONNX's Pow takes them, over input steps from 2^-20 to 2^7,
// output steps that fit the powers, saturate most of them or leave them a few codes, zero points at either end, and
// exponents of either sign, whole and not. The reference computes in floats and writes the nearest code, or 0 for a
// power that is not a number; the fixed-point form of 16-bit exponents is good to 2^-9 of a power's size.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/q15_factor.h"
#include "tests/ops/requantizing/code_pairs.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace powers {

using code_pairs::CodeRange;

struct Parameters {
  double exponent, scale, shift;
};

// The power of one element, for the largest |x| of the input.
using PowerModel = double (*)(double x, const Parameters& p, double largest);

double power_of(double x, const Parameters& p, double) { return std::pow(p.scale * x + p.shift, p.exponent); }

// With a 16-bit exponent the op works in fixed point where scale and shift are 1 and 0, the exponent lies in [0, 128)
// and |x| below 2^15: there it raises |x| to the exponent in 256ths, and keeps the sign of x for an odd exponent.
double fixed_point_power_of(double x, const Parameters& p, double largest) {
  const bool fixed = p.scale == 1 && p.shift == 0 && p.exponent >= 0 && p.exponent < 128 && largest < 32768;
  if (!fixed) return power_of(x, p, largest);
  const double in_256ths = std::floor(256 * p.exponent + 0.5);
  const double magnitude = std::pow(std::abs(x), in_256ths / 256);
  return std::fmod(in_256ths, 512) == 256 && x < 0 ? -magnitude : magnitude;
}

struct PowerFamily {
  const char* name;
  const char* pattern;
  PowerModel model;
  // A share of a power's size, beyond the code of rounding, by which it may move.
  double relative;
};

const PowerFamily kPowerFamilies[] = {
    {"Powers", "Power@(([fFcC]B(\\*[23])?\\.)+ff\\*[23]|[fFcC]H\\*2\\.(ff\\*3|t.*))", power_of, 0x1p-20},
    {"FixedPointPowers16", "Power@([fFcC]H(\\*[23])?\\.)+ff\\*2", fixed_point_power_of, 0x1p-9},
};
const TableRows kTableRows(kPowerFamilies);

// Exponents of either sign, whole and not, and one whose powers leave the range of floats; some with a scale and shift
// that are not 1 and 0.
const Parameters kParameters[] = {
    {2, 1, 0},  {0.5, 1, 0}, {1.37, 1, 0}, {3, -0.5, 0.75}, {0, 1, 0},    {-0.5, 2, 0.25},
    {30, 1, 0}, {127, 1, 0}, {64.5, 1, 0}, {17, 1, 0},      {15.5, 1, 0}, {9, 1, 0},
};
// 1.6e-5 holds |x| near 1, where a large exponent's powers spread over the codes.
const float kInputSteps[] = {0x1p-20f, 1.6e-5f, 0.37f, 0x1p7f};

// A parameter of the op, of whatever type its signature names: a real, or a code that stands for the value exactly.
HostTensor parameter(const Variant& variant, size_t index, double value) {
  const TensorSpec any = variant.operand(index, {1, 1, 1, 1});
  if (any.type.back() == 'f') return HostTensor::from_values(any, {value});
  const auto middle = static_cast<int32_t>(std::ceil(CodeRange::of(any.type).highest / 2));
  const float step = value == 0 ? 1.0f : static_cast<float>(std::abs(value) / 64);
  return HostTensor::from_values(variant.operand(index, {1, 1, 1, 1}, {middle, step}), {value});
}

// The codes of a variant's input, at an encoding.
HostTensor input_codes(const Variant& variant, Quantization in_quant) {
  const std::vector<double> codes =
      code_pairs::spread_codes(CodeRange::of(variant.types.at(1)), variant.types.at(1).back() == 'B' ? 250 : 600);
  return HostTensor::from_codes(variant.operand(1, {1, 1, 1, static_cast<uint32_t>(codes.size())}, in_quant), codes);
}

double largest_magnitude(const std::vector<double>& values) {
  double largest = 0;
  for (const double each : values) largest = std::max(largest, std::abs(each));
  return largest;
}

// The largest finite power's size over the values of an input.
double largest_power(const PowerFamily& family, const Parameters& p, const std::vector<double>& x) {
  const double largest_in = largest_magnitude(x);
  double largest = 0;
  for (const double each : x) {
    const double power = std::abs(family.model(each, p, largest_in));
    if (std::isfinite(power)) largest = std::max(largest, power);
  }
  return largest;
}

std::string misses(const Variant& variant, const PowerFamily& family, const Parameters& p, const HostTensor& in,
                   Quantization out) {
  const CodeRange range = CodeRange::of(variant.types.at(0));
  const std::vector<double> x = in.values(), codes = in.codes();
  const double largest_in = largest_magnitude(x);
  const Dims dims = in.dims();
  const std::vector<HostTensor> inputs{in, parameter(variant, 2, p.exponent), parameter(variant, 3, p.scale),
                                       parameter(variant, 4, p.shift)};
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims, out)}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);

  const std::vector<double> got = run.output().codes();
  code_pairs::Misses misses(range);
  for (size_t i = 0; i < got.size(); ++i) {
    const double power = family.model(x[i], p, largest_in);
    const double code = std::isnan(power) ? 0 : out.offset + power / out.step;
    const double allowed = std::isfinite(power) ? 1 + family.relative * std::abs(power / out.step) : 0;
    misses.check(got[i], {code, allowed}, [&] { return "code " + code_pairs::code_text(codes[i]); });
  }
  return misses.text();
}

// The same, the output's step fitting the largest finite power into the codes on the side of its sign, times a share.
std::string misses(const Variant& variant, const PowerFamily& family, const Parameters& p, float in_step,
                   int32_t in_zero, int32_t out_zero, double out_share) {
  const CodeRange range = CodeRange::of(variant.types.at(0));
  const HostTensor in = input_codes(variant, {in_zero, in_step});
  const double room = std::max<double>(out_zero - range.lowest, range.highest - out_zero);
  const double largest = largest_power(family, p, in.values());
  return misses(variant, family, p, in,
                {out_zero, static_cast<float>(std::clamp(largest / room * out_share, 1e-30, 1e30))});
}

class Powers : public ::testing::TestWithParam<const PowerFamily*> {};

TEST_P(Powers, FollowTheFormulaAtEveryStep) {
  const PowerFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const auto top = static_cast<int32_t>(CodeRange::of(variant.types.at(0)).highest);
    for (const Parameters& p : kParameters) {
      for (const float in_step : kInputSteps) {
        for (const auto& [in_zero, out_zero, out_share] :
             {std::tuple{0, top, 1.37}, std::tuple{top, 0, 0x1p-8}, std::tuple{top / 2, top / 2, 1.37},
              std::tuple{0, 0, 0x1p12}}) {
          EXPECT_EQ(misses(variant, family, p, in_step, in_zero, out_zero, out_share), "")
              << variant.signature << " exponent " << p.exponent << " scale " << p.scale << " shift " << p.shift
              << " input step " << in_step << " zeros " << in_zero << ", " << out_zero << " share " << out_share;
        }
      }
    }
  }
}

// The fixed point at its 15-bit factors' limits. The input's step, brought to at least 2^10 in units of 2^-15, carries
// into its next exponent at both sides of where it leaves that room, at the largest step that the fixed point takes,
// and at every twelfth exponent down to where the extra bits run out; the output's factor 1 / s_out carries into every
// third exponent from where the largest power saturates the codes 2^3 times over to where it leaves it 2^-18 of them,
// so that the shift of 2 to a power steps through its range and its clamps, at both sides of each carry.
TEST(Powers, FixedPointFollowsTheFormulaAtTheFactorsLimits) {
  const PowerFamily& family = kPowerFamilies[1];
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  std::vector<float> in_steps = both_sides_of_carries(-4, -4);
  for (const auto& more : {both_sides_of_carries(0, 0), carries_of_exponents(-58, -10, 24)}) {
    in_steps.insert(in_steps.end(), more.begin(), more.end());
  }
  for (const Variant& variant : variants) {
    const auto top = static_cast<int32_t>(CodeRange::of(variant.types.at(0)).highest);
    for (const Parameters p : {Parameters{3, 1, 0}, Parameters{15.5, 1, 0}}) {
      for (const float in_step : in_steps) {
        for (const int32_t zero : {0, top / 2}) {
          const HostTensor in = input_codes(variant, {zero, in_step});
          const int fits =
              kivra::Q15Factor::of(static_cast<float>(top / 2 / largest_power(family, p, in.values()))).exponent;
          // Output steps from 2^-124 to 2^124, normal floats whose reciprocals are too.
          for (int exponent = std::max(fits - 18, -124); exponent <= std::min(fits + 3, 124); exponent += 3) {
            for (const float factor : both_sides_of_carries(exponent, exponent)) {
              const float out_step = out_step_for_factor(factor);
              EXPECT_EQ(misses(variant, family, p, in, {zero, out_step}), "")
                  << variant.signature << " exponent " << p.exponent << " input step " << in_step << " zeros " << zero
                  << " output step " << out_step;
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Powers, ::testing::ValuesIn(each_row(kPowerFamilies)), RowName());

}  // namespace powers
}  // namespace vrek::testing

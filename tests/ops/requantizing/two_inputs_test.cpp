// Ops of two quantized inputs, over pairs of step ratios: each input's step is its own ratio times the output's, from
// 2^-20 to 2^20 and some not powers of two, with every input's and the output's zero point at either end of the codes,
// against a double-precision formula. A sum whose ratios lie far apart keeps the smaller term only if its multiplier
// has bits to spare for it.
//
// Each element pairs a code of the first input with one of the second: codes next to both ends and a spread between,
// every pair of them.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/layers/add.h"
#include "testing/layers/min_max.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace two_inputs {

// The real value of an element, and the sizes of the terms that make it, which bound what rounding may move it by.
struct Result {
  double value;
  double terms;
};

using PairFunction = Result (*)(double x, double y);

Result sum(double x, double y) { return {x + y, std::abs(x) + std::abs(y)}; }
Result difference(double x, double y) { return {x - y, std::abs(x) + std::abs(y)}; }
Result product(double x, double y) { return {x * y, std::abs(x * y)}; }
Result larger(double x, double y) { return {std::max(x, y), 0}; }
Result smaller(double x, double y) { return {std::min(x, y), 0}; }

// The record that a host prepares for the op, from the specs of its inputs and its output.
using Record = HostTensor (*)(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out);

HostTensor sum_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) { return add_record(a, b, out); }
HostTensor difference_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
  return add_record(a, b, out, true);
}
HostTensor larger_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
  return min_max_record(a, b, out, false);
}
HostTensor smaller_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
  return min_max_record(a, b, out, true);
}

struct PairFamily {
  const char* name;
  const char* pattern;
  float out_step;
  PairFunction function;
  // The codes of rounding allowed, and a share of the terms' sizes in output steps, which the multipliers' own
  // significant bits allow.
  double codes = 1;
  double relative = 0x1p-14;
  Record record = nullptr;
  // A record holds ratios, and their sum, only below this.
  double ratio_limit = INFINITY;
  // Its multipliers share the shift that the larger ratio sets: each holds half a unit of this share of the larger
  // ratio, and the rows take ratios within 2^9 of each other, where the smaller keeps some bits.
  double shared_unit = 0;
};

const double kPairRatios[] = {0x1p-20, 0.1925, 1, 1.37, 63, 0x1p12, 1.37 * 0x1p13, 0x1p20};

std::vector<double> spread_codes(bool wide) {
  const int top = wide ? 65535 : 255;
  std::vector<double> codes;
  for (int c = 0; c < 4; ++c) codes.push_back(c);
  for (int c = 5; c < top - 4; c += wide ? 2741 : 11) codes.push_back(c);
  for (int c = top - 3; c <= top; ++c) codes.push_back(c);
  return codes;
}

struct Zeros {
  int32_t a, b, out;
};

std::string misses(const PairFamily& family, const Variant& variant, double a_ratio, double b_ratio, Zeros zeros) {
  const bool wide = variant.types.at(0).back() == 'H';
  const double top = wide ? 65535 : 255;
  const std::vector<double> codes = spread_codes(wide);
  std::vector<double> a_codes, b_codes;
  for (const double a : codes) {
    for (const double b : codes) {
      a_codes.push_back(a);
      b_codes.push_back(b);
    }
  }
  const Dims dims{1, 1, static_cast<uint32_t>(codes.size()), static_cast<uint32_t>(codes.size())};
  const Quantization out_quant{zeros.out, family.out_step};
  const HostTensor a = HostTensor::from_codes(
      variant.operand(1, dims, {zeros.a, static_cast<float>(a_ratio * family.out_step)}), a_codes);
  const HostTensor b = HostTensor::from_codes(
      variant.operand(2, dims, {zeros.b, static_cast<float>(b_ratio * family.out_step)}), b_codes);
  const TensorSpec out_spec = variant.operand(0, dims, out_quant);
  std::vector<HostTensor> inputs{a, b};
  if (family.record != nullptr) inputs.push_back(family.record(a.spec(), b.spec(), out_spec));
  const OpRun run = run_op(variant.signature, {out_spec}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes(), x = a.values(), y = b.values();
  std::ostringstream wrong;
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Result exact = family.function(x[i], y[i]);
    const double code = zeros.out + exact.value / out_quant.step;
    const double distances = std::abs(x[i]) / a.spec().quant.step + std::abs(y[i]) / b.spec().quant.step;
    const double allowed = family.codes + family.relative * exact.terms / out_quant.step +
                           family.shared_unit * std::max(a_ratio, b_ratio) * distances;
    const double low = std::clamp(code - allowed, 0.0, top), high = std::clamp(code + allowed, 0.0, top);
    if ((got[i] < low || got[i] > high) && reported++ < 4) {
      wrong << "codes " << a_codes[i] << ", " << b_codes[i] << ": " << got[i] << " for " << std::clamp(code, 0.0, top)
            << "; ";
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

const PairFamily kPairFamilies[] = {
    // At the largest ratios the 8-bit multipliers hold 256ths of an output step, which may move a sum by half a code.
    {"Add8", "Add(\\.tcm)?@[cC]B\\*3", 0.5f, sum, 1.5},
    {"Add16", "Add(\\.tcm)?@[cCfF]H\\*3", 0.5f, sum},
    // The product is taken from multipliers of 15 significant bits.
    {"Mul", "Mul@[fFcC]H\\*3", 0.5f, product},
    // With the records of the host's sums and differences.
    {"AddRecord8", "addsub_op[^@]*@([fFcC]B(\\*[23])?\\.)+fi", 0.5f, sum, 1.5, 0x1p-14, sum_record, 64, 0x1p-14},
    {"SubtractRecord8", "addsub_op[^@]*@([fFcC]B(\\*[23])?\\.)+fi", 0.5f, difference, 1.5, 0x1p-14, difference_record,
     64, 0x1p-14},
    {"AddRecord16", "addsub_op[^@]*@([fFcC]H(\\*[23])?\\.)+fi", 0.5f, sum, 1, 0x1p-14, sum_record, 16384, 0x1p-15},
    {"SubtractRecord16", "addsub_op[^@]*@([fFcC]H(\\*[23])?\\.)+fi", 0.5f, difference, 1, 0x1p-14, difference_record,
     16384, 0x1p-15},
    {"MaxRecord", "minimax_op[^@]*@([fFcC][BH](\\*[23])?\\.)+fi", 0.5f, larger, 1, 0, larger_record, 64},
    {"MinRecord", "minimax_op[^@]*@([fFcC][BH](\\*[23])?\\.)+fi", 0.5f, smaller, 1, 0, smaller_record, 64},
};
const TableRows kTableRows(kPairFamilies);

class TwoInputs : public ::testing::TestWithParam<const PairFamily*> {};

TEST_P(TwoInputs, FollowsTheFormulaAtEveryPairOfRatios) {
  const PairFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const int32_t top = variant.types.at(0).back() == 'H' ? 65535 : 255;
    for (const double a_ratio : kPairRatios) {
      for (const double b_ratio : kPairRatios) {
        const bool held = std::max(a_ratio, b_ratio) < family.ratio_limit && a_ratio + b_ratio < family.ratio_limit &&
                          (family.shared_unit == 0 || std::max(a_ratio / b_ratio, b_ratio / a_ratio) <= 0x1p9);
        if (!held) continue;
        for (const Zeros zeros : {Zeros{0, 0, 0}, Zeros{top, 0, top}, Zeros{0, top, top}, Zeros{top, top, 0}}) {
          EXPECT_EQ(misses(family, variant, a_ratio, b_ratio, zeros), "")
              << variant.signature << " ratios " << a_ratio << ", " << b_ratio << " zeros " << zeros.a << ", "
              << zeros.b << ", " << zeros.out;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TwoInputs, ::testing::ValuesIn(each_row(kPairFamilies)), RowName());

// The 16-bit sum's multipliers share the shift that the larger ratio's 15-bit factor sets, from 15 down to 0 and no
// sum from there, where floats take it: the larger ratio at both sides of the carry into every exponent from -3 to 16,
// beside a smaller one, in both orders; and the 8-bit sum's, which its shift sets near the same powers of two.
TEST(TwoInputs, SumsFollowTheFormulaAtTheirFactorsLimits) {
  for (const char* name : {"Add8", "Add16"}) {
    const PairFamily& family =
        *std::ranges::find_if(kPairFamilies, [&](const PairFamily& f) { return f.name == std::string(name); });
    const std::vector<Variant> variants = variants_matching(family.pattern);
    ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
    for (const Variant& variant : variants) {
      const int32_t top = variant.types.at(0).back() == 'H' ? 65535 : 255;
      for (const float carry : carries_of_exponents(-3, 16, 1)) {
        for (const float larger : {carry, std::nextafter(carry, 0.0f)}) {
          const double smaller = larger * 0.37;
          for (const auto& [a_ratio, b_ratio] :
               {std::pair{double{larger}, smaller}, std::pair{smaller, double{larger}}}) {
            for (const Zeros zeros : {Zeros{top, 0, top}, Zeros{0, top, 0}}) {
              EXPECT_EQ(misses(family, variant, a_ratio, b_ratio, zeros), "")
                  << variant.signature << " ratios " << std::hexfloat << a_ratio << ", " << b_ratio << std::defaultfloat
                  << " zeros " << zeros.a << ", " << zeros.b << ", " << zeros.out;
            }
          }
        }
      }
    }
  }
}

}  // namespace two_inputs
}  // namespace vrek::testing

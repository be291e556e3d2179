// Sums and differences of signed 16-bit codes by the records that a host prepares for them, over pairs of step ratios
// from 2^-20 to what a record holds, against a double-precision formula. Signed codes have no zero points. Both
// multipliers share the shift that the larger ratio sets, at most 30, and a record holds ratios below 2^15; the sum is
// rounded down.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/layers/add.h"
#include "tests/ops/requantizing/code_pairs.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace signed_codes {

using code_pairs::Allowed;
using code_pairs::PairCase;

struct SignedSumFamily {
  const char* name;
  const char* pattern;
  bool subtracts;
};

const SignedSumFamily kSignedSumFamilies[] = {
    {"SignedSums16", "addsub_op@([fF]h(\\*[23])?\\.)+fi", false},
    {"SignedDifferences16", "addsub_op@([fF]h(\\*[23])?\\.)+fi", true},
};
const TableRows kTableRows(kSignedSumFamilies);

const double kSignedRatios[] = {0x1p-20, 0.1925, 1.37, 63, 1.37 * 0x1p13};

// Half a unit of the multipliers, in output steps for each unit of an input's code.
double multiplier_unit(double larger_ratio) {
  int shift = 30;
  while (shift > 0 && std::ldexp(larger_ratio, shift) > 32767) --shift;
  return std::ldexp(0.5, -shift);
}

class SignedSums : public ::testing::TestWithParam<const SignedSumFamily*> {};

TEST_P(SignedSums, FollowTheFormulaAtEveryPairOfRatios) {
  const SignedSumFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  const code_pairs::Trailing record = [&](const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
    return std::vector<HostTensor>{add_record(a, b, out, family.subtracts)};
  };
  const float out_step = 0.5f;
  for (const Variant& variant : variants) {
    for (const double a_ratio : kSignedRatios) {
      for (const double b_ratio : kSignedRatios) {
        const PairCase pair{
            {0, static_cast<float>(a_ratio * out_step)}, {0, static_cast<float>(b_ratio * out_step)}, {0, out_step}};
        const double unit = multiplier_unit(std::max(a_ratio, b_ratio));
        const auto model = [&](double x, double y) {
          const double codes = std::abs(x) / pair.a.step + std::abs(y) / pair.b.step;
          return Allowed{(family.subtracts ? x - y : x + y) / out_step, 1 + unit * codes};
        };
        EXPECT_EQ(code_pairs::pair_misses(variant, pair, model, record), "") << code_pairs::case_text(variant, pair);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SignedSums, ::testing::ValuesIn(each_row(kSignedSumFamilies)), RowName());

}  // namespace signed_codes
}  // namespace vrek::testing

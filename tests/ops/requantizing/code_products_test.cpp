// Products of two quantized inputs, by the records that a host prepares for them, over products of the two steps per
// output step (the factor) from 2^-20 up to what a record holds, with zero points at either end of the codes, against
// a double-precision formula. The factor is a fraction of 15 significant bits for 8-bit codes, with a right shift of
// up to 7, and of 31 bits for 16-bit ones: records hold factors below 1 (8-bit and signed 16-bit codes) and 1/8
// (unsigned 16-bit ones). The product of the distances from the zeros is whole before it is scaled.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "testing/layers/multiply.h"
#include "tests/ops/requantizing/code_pairs.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace code_products {

using code_pairs::Allowed;
using code_pairs::PairCase;

// Half a unit of a record's multiplier, in steps of the output for each unit of the product of the distances from the
// zeros, at a factor: with the shift that the host chooses for it, where the multiplier has one.
using MultiplierUnit = double (*)(double factor);

int largest_shift_within(double factor, double limit, int most) {
  while (most > 0 && std::ldexp(factor, most) > limit) --most;
  return most;
}
double byte_unit(double factor) {
  return std::ldexp(0.5, -15 - largest_shift_within(std::ldexp(factor, 15), 32767, 7));
}
double widening_unit(double factor) { return std::ldexp(0.5, -1 - largest_shift_within(2 * factor, 65535, 14)); }
double word_unit(double) { return 0x1p-35; }
double signed_unit(double) { return 0x1p-32; }
double float_unit(double factor) { return factor * 0x1p-22; }

struct ProductFamily {
  const char* name;
  const char* pattern;
  MultiplierUnit unit;
  // Records hold factors below this.
  double factor_limit;
  bool per_pixel = false;
  bool has_record = true;
};

const ProductFamily kProductFamilies[] = {
    {"Products8", "mul_op(_flat|_crt|_special)?@([fFcC]B(\\*[23])?\\.)+fi", byte_unit, 1},
    {"Products16", "(mul_op(_crt|_flat(\\.tile)?(\\^010)?)?|mul_opccf)@([fFcC]H(\\*[23])?\\.)+fi", word_unit, 0.125},
    {"ProductsPerPixel16", "mul_op_bcast_d@.*", word_unit, 0.125, true},
    // Rounded, and floored by the reference.
    {"SignedProducts16", "mul_op(_ref)?@([fF]h(\\*[23])?\\.)+fi", signed_unit, 1},
    {"WideningProducts", "mul_op(_crt)?@[cC]H\\.[cC]B\\*2\\.fi", widening_unit, 0x1p14},
    // In floats, with no record.
    {"FloatProducts16", "Mul@FH\\*2\\.fH", float_unit, INFINITY, false, false},
};
const TableRows kTableRows(kProductFamilies);

const double kFactors[] = {0x1p-20, 1.37 * 0x1p-13, 0x1p-8, 0.77 * 0x1p-5, 0.1, 0.77, 1.37, 63};

class Products : public ::testing::TestWithParam<const ProductFamily*> {};

TEST_P(Products, FollowTheFormulaAtEveryFactor) {
  const ProductFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  const code_pairs::Trailing record = [](const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
    return std::vector<HostTensor>{multiply_record(a, b, out)};
  };
  for (const Variant& variant : variants) {
    const auto top_of = [&](size_t operand) {
      const code_pairs::CodeRange range = code_pairs::CodeRange::of(variant.types.at(operand));
      return static_cast<int32_t>(range.lowest < 0 ? 0 : range.highest);
    };
    const int32_t a_top = top_of(1), b_top = top_of(2), out_top = top_of(0);
    for (const double factor : kFactors) {
      if (factor >= family.factor_limit) continue;
      const float out_step = 0.25f, a_step = 0.5f, b_step = static_cast<float>(factor * out_step / a_step);
      const double unit = family.unit(factor);
      for (const auto [a_zero, b_zero, out_zero] : {std::array{0, 0, 0}, std::array{a_top, 0, out_top},
                                                    std::array{0, b_top, out_top}, std::array{a_top, b_top, 0}}) {
        const PairCase pair{{a_zero, a_step}, {b_zero, b_step}, {out_zero, out_step}, family.per_pixel};
        const auto model = [&](double x, double y) {
          const double distances = std::abs(x / a_step * y / b_step);
          return Allowed{out_zero + x * y / out_step, 1 + unit * distances};
        };
        EXPECT_EQ(code_pairs::pair_misses(variant, pair, model, family.has_record ? record : nullptr), "")
            << code_pairs::case_text(variant, pair);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Products, ::testing::ValuesIn(each_row(kProductFamilies)), RowName());

// Every channel of a pixel times one of its channels. Pixels of four channels, by the last, are done in fixed point
// where the factor (the input's step squared over the output's) is below 1/4: both distances from the zero are halved
// first, which may move a product by the factor times the two distances and one, and the factor has 15 significant
// bits. Other pixels and factors take floats.
struct MaskFamily {
  const char* name;
  const char* pattern;
  uint32_t depth;
  uint32_t mask_channel;
};

const MaskFamily kMaskFamilies[] = {
    {"MaskedProducts", "MaskingMul@[fF][BH]\\*2\\.s4", 4, 3},
    {"MaskedProductsByAnotherChannel", "MaskingMul@[fF][BH]\\*2\\.s4", 6, 2},
};
const TableRows kMaskRows(kMaskFamilies);

const double kMaskFactors[] = {0x1p-20, 1.37 * 0x1p-13, 0.77 * 0x1p-8, 0.1925, 0.77, 63};

// Each pixel holds one code of the spread in its mask channel and others in the rest, so that every code meets every
// mask.
std::string mask_misses(const Variant& variant, const MaskFamily& family, double factor, int32_t in_zero,
                        int32_t out_zero) {
  const std::vector<double> spread = code_pairs::spread_codes(code_pairs::CodeRange::of(variant.types.at(1)));
  std::vector<double> codes;
  uint32_t pixels = 0;
  for (const double mask : spread) {
    for (size_t first = 0; first < spread.size(); first += family.depth - 1, ++pixels) {
      for (uint32_t channel = 0, next = 0; channel < family.depth; ++channel) {
        codes.push_back(channel == family.mask_channel ? mask : spread[(first + next++) % spread.size()]);
      }
    }
  }
  const float in_step = 0.5f, out_step = static_cast<float>(in_step * in_step / factor);
  const Dims dims{1, 1, pixels, family.depth};
  const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, {in_zero, in_step}), codes);
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {out_zero, out_step})},
                           {in, HostTensor::shape({1, 1, 1, family.mask_channel})});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const bool halves = family.depth == 4 && family.mask_channel == 3 && 4 * factor < 1;
  const std::vector<double> got = run.output().codes(), x = in.values();
  code_pairs::Misses misses(code_pairs::CodeRange::of(variant.types.at(0)));
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t mask = i - i % family.depth + family.mask_channel;
    const double product = x[i] * x[mask] / out_step, distances = (std::abs(x[i]) + std::abs(x[mask])) / in_step;
    const double allowed = 1 + (halves ? factor * (distances + 1) : 0) + 0x1p-14 * std::abs(product);
    misses.check(got[i], {out_zero + product, allowed}, [&] {
      return "codes " + code_pairs::code_text(codes[i]) + ", " + code_pairs::code_text(codes[mask]);
    });
  }
  return misses.text();
}

class MaskedProducts : public ::testing::TestWithParam<const MaskFamily*> {};

TEST_P(MaskedProducts, FollowTheFormulaAtEveryFactor) {
  const MaskFamily& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const auto top = static_cast<int32_t>(code_pairs::CodeRange::of(variant.types.at(0)).highest);
    for (const double factor : kMaskFactors) {
      for (const auto& [in_zero, out_zero] :
           {std::pair{0, 0}, std::pair{top, 0}, std::pair{0, top}, std::pair{top, top}}) {
        EXPECT_EQ(mask_misses(variant, family, factor, in_zero, out_zero), "")
            << variant.signature << " factor " << factor << " zeros " << in_zero << ", " << out_zero;
      }
    }
  }
}

// The fixed-point road's 15-bit factor is four times the input's step squared over the output's, and its exponent
// becomes a right shift from 0 to one less than the code's bits: with an input step of 1/2 it is the output step's
// reciprocal, so the output steps that give each factor at both ends of those shifts, where the rounding carries out
// of them and beyond.
TEST(MaskedProducts, FollowTheFormulaAtTheFactorsLimits) {
  const MaskFamily& family = kMaskFamilies[0];
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const auto top = static_cast<int32_t>(code_pairs::CodeRange::of(variant.types.at(0)).highest);
    const int bits = variant.types.at(0).back() == 'H' ? 16 : 8;
    for (const float shifted : factors_at_the_ends(1 - bits, 0)) {
      const double factor = 0.25 / out_step_for_factor(shifted);
      for (const auto& [in_zero, out_zero] :
           {std::pair{0, 0}, std::pair{top, 0}, std::pair{0, top}, std::pair{top, top}}) {
        EXPECT_EQ(mask_misses(variant, family, factor, in_zero, out_zero), "")
            << variant.signature << " factor " << shifted << " zeros " << in_zero << ", " << out_zero;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MaskedProducts, ::testing::ValuesIn(each_row(kMaskFamilies)), RowName());

}  // namespace code_products
}  // namespace vrek::testing

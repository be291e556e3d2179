// The elementwise steps between an expert's projections, on the records that the host prepares: the product of two
// 16-bit tensors and swish, over step ratios from 2^-20 to the largest that the records' multipliers hold, zero points
// at both ends and codes over the whole range, against the formula in double precision.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/layers/expert.h"
#include "testing/layers/multiply.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace expert_steps {

// All the tokens of an image of 64 pixels.
const Dims kDims = {1, 8, 8, 32};
constexpr int32_t kTokens = 64;
constexpr size_t kCount = 8 * 8 * 32;

HostTensor count_of(int32_t count) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(count)}); }

// Codes from the lowest to the highest, and then mixed; `turn` mixes them another way.
std::vector<double> codes_over_the_range(int turn) {
  std::vector<double> codes;
  for (size_t i = 0; i < kCount; ++i) {
    codes.push_back(i < kCount / 2 ? std::round(65535.0 * i / (kCount / 2 - 1))
                                   : std::fmod(std::round(65535 * (0.37 + 0.2 * turn) * i), 65536));
  }
  if (turn != 0) std::reverse(codes.begin(), codes.begin() + kCount / 2);
  return codes;
}

// The first few codes further than `allowed(exact)` from the exact ones, which are limited to the codes after the
// allowance is taken.
template <typename Allowed>
std::string codes_off(const std::vector<double>& got, const std::vector<double>& exact, Allowed allowed) {
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double low = std::clamp(exact[i] - allowed(i), 0.0, 65535.0);
    const double high = std::clamp(exact[i] + allowed(i), 0.0, 65535.0);
    if ((got[i] < low || got[i] > high) && count++ < 4)
      wrong << "element " << i << ": " << got[i] << " for " << exact[i] << "; ";
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

// ---- The product: out = a * b

struct ProductZeros {
  int32_t a, b, out;
};

// The record's multiplier holds 8 times the ratio of the steps (a's times b's over the output's) in Q31, so ratios
// below 1/8; the product of the two distances from the zeros must fit 32 bits, which these zeros keep to.
const double kProductRatios[] = {0x1p-20, 0.77 * 0x1p-12, 0x1p-6, 0.1};
const ProductZeros kProductZeros[] = {{0, 32768, 65535}, {32768, 0, 0}, {65535, 32768, 0}, {32768, 32768, 32768}};

std::string product_misses(const Variant& variant, double ratio, ProductZeros zeros) {
  const TensorSpec a_spec = variant.operand(1, kDims, {zeros.a, 0x1p-8f});
  const TensorSpec b_spec = variant.operand(2, kDims, {zeros.b, 0x1p-10f});
  const TensorSpec out_spec = variant.operand(0, kDims, {zeros.out, static_cast<float>(0x1p-18 / ratio)});
  const HostTensor a = HostTensor::from_codes(a_spec, codes_over_the_range(0));
  const HostTensor b = HostTensor::from_codes(b_spec, codes_over_the_range(1));
  const OpRun run =
      run_op(variant.signature, {out_spec}, {a, b, multiply_record(a_spec, b_spec, out_spec), count_of(kTokens)});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> a_values = a.values(), b_values = b.values();
  std::vector<double> exact;
  for (size_t i = 0; i < kCount; ++i) exact.push_back(zeros.out + a_values[i] * b_values[i] / out_spec.quant.step);
  // A Q31 multiplier, and an output in eighths of a code.
  return codes_off(run.output().codes(), exact, [&](size_t i) { return 1 + 0x1p-28 * std::abs(exact[i]); });
}

TEST(ExpertProducts, FollowTheProductAtEveryRatio) {
  const std::vector<Variant> variants = variants_matching("MoeMul_16\\.qu16(\\.tcm)?@.*");
  ASSERT_EQ(variants.size(), 2u);
  for (const Variant& variant : variants) {
    for (const double ratio : kProductRatios) {
      for (const ProductZeros zeros : kProductZeros) {
        EXPECT_EQ(product_misses(variant, ratio, zeros), "")
            << variant.signature << " ratio " << ratio << " zeros " << zeros.a << ", " << zeros.b << ", " << zeros.out;
      }
    }
  }
}

// ---- Swish: out = x * sigmoid(x)

// The record's output multiplier holds the ratio of the steps (the input's over the output's) times 2^18 in 31 bits,
// so ratios below 2^13.
const double kSwishRatios[] = {0x1p-20, 0.77 * 0x1p-8, 1, 1.37, 0x1p12};
const float kSwishSteps[] = {0x1p-14f, 0.77f * 0x1p-10f, 0x1p-6f};

std::string swish_misses(const Variant& variant, float in_step, double ratio, int32_t in_zero, int32_t out_zero) {
  const TensorSpec in_spec = variant.operand(1, kDims, {in_zero, in_step});
  const TensorSpec out_spec = variant.operand(0, kDims, {out_zero, static_cast<float>(in_step / ratio)});
  const HostTensor in = HostTensor::from_codes(in_spec, codes_over_the_range(0));
  const OpRun run = run_op(variant.signature, {out_spec}, {in, swish_record(in_spec, out_spec), count_of(kTokens)});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> values = in.values();
  std::vector<double> exact;
  for (const double x : values) exact.push_back(out_zero + x / (1 + std::exp(-x)) / out_spec.quant.step);
  // The sigmoid comes from cubics in Q15 of an argument that stops at 32/3, and multiplies x.
  return codes_off(run.output().codes(), exact,
                   [&](size_t i) { return 1.5 + 0x1p-14 * std::abs(values[i]) / out_spec.quant.step; });
}

TEST(ExpertSwish, FollowsTheFormulaAtEveryRatio) {
  const std::vector<Variant> variants = variants_matching("MoeSwish_16\\.qu16(\\.tcm)?@.*");
  ASSERT_EQ(variants.size(), 2u);
  for (const Variant& variant : variants) {
    for (const float in_step : kSwishSteps) {
      for (const double ratio : kSwishRatios) {
        for (const auto& [in_zero, out_zero] : {std::pair{0, 65535}, std::pair{65535, 0}, std::pair{32768, 32768}}) {
          EXPECT_EQ(swish_misses(variant, in_step, ratio, in_zero, out_zero), "")
              << variant.signature << " input step " << in_step << " ratio " << ratio << " zeros " << in_zero << ", "
              << out_zero;
        }
      }
    }
  }
}

const TableRows kExpertRows{"MoeMul_16\\.qu16(\\.tcm)?@.*", "MoeSwish_16\\.qu16(\\.tcm)?@.*"};

}  // namespace expert_steps
}  // namespace vrek::testing

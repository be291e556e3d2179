// Stages of a convolution that rescale what its sums or its biases hold: the residual scaling of 16-bit results, from
// one image or from the two planes of their bytes and under a mask, by a multiplier of either sign, a gain of either
// sign for each channel and a shift, and the shift of the biases into the unit of the sums. Each runs its codes or
// words over their whole range against the product in double precision; what a word cannot hold is refused.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace conv_stages {

// ---- Residual scaling: y = x * m * S(c) / 2^(15 + s), rounded twice and limited to the codes

constexpr uint32_t kRows = 2, kColumns = 5, kDepth = 32;

// Gains at both ends of the signed words and between.
int32_t gain_of(uint32_t channel) {
  const int32_t gains[] = {-32768, -32767, -16384, -1000, -1, 0, 1, 2, 3, 100, 8191, 16384, 16385, 32767};
  return channel < std::size(gains) ? gains[channel] : static_cast<int32_t>(std::lround(32767 * std::sin(channel)));
}

// Codes from the lowest to the highest, element by element, and then mixed.
double value_code(size_t element, size_t count) {
  if (element < count / 2) return std::round(65535.0 * element / (count / 2 - 1));
  return std::fmod(std::round(65535 * 0.37 * element), 65536);
}

struct Residual {
  int32_t multiplier;
  uint32_t shift;
};

const Residual kResiduals[] = {{-128, 0}, {-1, 1}, {1, 0}, {1, 15}, {3, 7}, {127, 1}, {127, 15}, {-5, 15}, {64, 0}};

std::string residual_misses(const Variant& variant, Residual residual) {
  const Dims dims{1, kRows, kColumns, kDepth};
  const size_t count = size_t{kRows} * kColumns * kDepth;
  const bool planes = variant.types[1].size() == 3, masked = variant.types.size() == 5;
  std::vector<double> values, gains, plane_codes(2 * count), mask;
  for (size_t i = 0; i < count; ++i) {
    values.push_back(value_code(i, count));
    plane_codes[i] = std::fmod(values[i], 256);
    plane_codes[count + i] = std::floor(values[i] / 256);
    mask.push_back(i % 3 == 1 ? 0 : 1 + i % 200);
  }
  for (uint32_t c = 0; c < kDepth; ++c) gains.push_back(static_cast<uint16_t>(gain_of(c)));
  std::vector<HostTensor> inputs;
  if (planes) {
    inputs.push_back(HostTensor::from_codes(variant.operand(1, {2, kRows, kColumns, kDepth}), plane_codes));
  } else {
    inputs.push_back(HostTensor::from_codes(variant.operand(1, dims), values));
  }
  inputs.push_back(HostTensor::from_codes(variant.operand(2, {1, 1, 1, kDepth}), gains));
  if (masked) inputs.push_back(HostTensor::from_codes(variant.operand(3, dims), mask));
  inputs.push_back(HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {0, 1.0 * residual.multiplier, 1.0 * residual.shift}));
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims)}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);

  std::ostringstream wrong;
  int reported = 0;
  const std::vector<double> got = run.output().codes();
  for (size_t i = 0; i < count; ++i) {
    const double x = masked && mask[i] == 0 ? 0 : values[i];
    const double exact = x * residual.multiplier * gain_of(i % kDepth) / std::ldexp(1.0, 15 + residual.shift);
    const double low = std::clamp(exact - 1, 0.0, 65535.0), high = std::clamp(exact + 1, 0.0, 65535.0);
    if ((got[i] < low || got[i] > high) && reported++ < 4) {
      wrong << "x " << x << " gain " << gain_of(i % kDepth) << ": " << got[i] << " for " << exact << "; ";
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

const char kResidualPattern[] = "ConvLayer\\.opt\\.(apply_residual_scaling|convert_from_batch_and_scale(\\.mask)?)@.*";

TEST(ResidualScaling, FollowsTheProductForMultipliersAndGainsOfEitherSign) {
  const std::vector<Variant> variants = variants_matching(kResidualPattern);
  ASSERT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    for (const Residual residual : kResiduals) {
      EXPECT_EQ(residual_misses(variant, residual), "")
          << variant.signature << " multiplier " << residual.multiplier << " shift " << residual.shift;
    }
  }
}

// Its shift runs from 0 to 15: one beyond, which a shift modulo 16 would take for a small one, is refused.
TEST(ResidualScaling, RefusesAShiftBeyond15) {
  for (const Variant& variant : variants_matching(kResidualPattern)) {
    for (const uint32_t shift : {16u, 17u, 31u}) {
      EXPECT_EQ(residual_misses(variant, {1, shift}), "status " + std::to_string(kBadParameter))
          << variant.signature << " shift " << shift;
    }
  }
}

// ---- The shift of biases: b * 2^-k, refused where that leaves 32 bits

TEST(BiasShift, ShiftsEveryWordOrRefusesOneThatLeavesItsBits) {
  const double lowest = std::numeric_limits<int32_t>::min(), highest = std::numeric_limits<int32_t>::max();
  const std::vector<double> small = {-1024, -3, -1, 0, 1, 5, 777, 1023};
  const std::vector<double> whole = {lowest, lowest / 2, -65536, -1, 0, 1, 3, 0x1p20, 0x1p30 - 1, highest};
  for (const std::vector<double>& biases : {small, whole}) {
    std::vector<double> words(64);
    for (size_t c = 0; c < words.size(); ++c) words[c] = biases[c % biases.size()];
    for (const int32_t k : {0, -1, -4, -16, -21, -31, -32, -40, 3, 31}) {
      std::vector<double> exact;
      bool fits = true;
      for (const double word : words) {
        exact.push_back(std::floor(std::ldexp(word, -k)));
        fits = fits && exact.back() >= lowest && exact.back() <= highest;
      }
      const OpRun run = run_op("ConvLayer.opt.adjust_bias@fs*2.ni", {{"fs", {1, 1, 1, 64}}},
                               {HostTensor::from_codes({"fs", {1, 1, 1, 64}}, words), HostTensor::scalar(k)});
      if (!fits) {
        EXPECT_EQ(run.status, kUnsupported) << "shift " << k << " of " << biases.front();
        continue;
      }
      ASSERT_EQ(run.status, 0) << "shift " << k;
      EXPECT_EQ(run.output().codes(), exact) << "shift " << k << " of " << biases.front();
    }
  }
}

const TableRows kStageRows{kResidualPattern, "ConvLayer\\.opt\\.adjust_bias@.*"};

}  // namespace conv_stages
}  // namespace vrek::testing

// Weighted sums of two inputs, and the rescales of integer accumulators, over the whole range of their encodings:
// weights of either sign, zero points at both ends of the codes, step ratios from small fractions to the largest that
// the integer forms take, and accumulators from the lowest 32-bit value to the highest, against a double-precision
// formula. A difference of inputs with high zeros, or a ratio above 1 that the rescale shifts up, needs more room
// than the usual sums do.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/function_rows.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace {

// The first few codes that lie further from the exact ones than `allowed(i)` codes. The allowance is taken before the
// codes are limited to [lowest, highest], so an answer at the wrong end shows.
template <typename Allowed>
std::string codes_off(const std::vector<double>& got, const std::vector<double>& exact, double lowest, double highest,
                      Allowed allowed) {
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double low = std::clamp(exact[i] - allowed(i), lowest, highest);
    const double high = std::clamp(exact[i] + allowed(i), lowest, highest);
    if ((got[i] < low || got[i] > high) && count++ < 4) {
      wrong << "element " << i << ": " << got[i] << " for " << std::clamp(exact[i], lowest, highest) << "; ";
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

// ---- Weighted sums

struct Weighting {
  double a_weight, b_weight;
  double a_ratio, b_ratio;  // each input's step over the output's
};

// Differences and sums of every sign, at ratios of the terms (weight times step ratio) from 2^-8 to some 30.
const Weighting kWeightings[] = {
    {1, -1, 0.1, 0.1},       {-1, 1, 0.1, 0.1},    {1, -1, 1, 1},        {0.5, -2, 1.37, 0.77},
    {-0.3, -0.7, 1, 1},      {2, -1, 0x1p-8, 0.1}, {1, -1, 15, 14},      {-1, 0.25, 3, 20},
    {0.75, 0.7, 0.77, 1.37}, {1, 1, 30, 0x1p-8},   {-1, -1, 0.01, 0.01}, {1, -1, 4, 0.25},
};

struct SumZeros {
  int32_t a, b, out;
};
const SumZeros kSumZeros[] = {{0, 255, 255}, {255, 0, 0}, {255, 255, 128}, {0, 0, 255}};

TEST(WeightedSums, FollowTheFormulaWithWeightsOfEitherSign) {
  const std::vector<Variant> variants = variants_matching("WeightedSum@[fFcC]B\\*3\\.t\\*2");
  ASSERT_FALSE(variants.empty());
  // Every code of a against codes of b that run the other way, so that each pair of ends meets.
  std::vector<double> a_codes, b_codes;
  for (int c = 0; c < 256; ++c) {
    a_codes.push_back(c);
    b_codes.push_back(255 - c);
  }
  for (int c = 0; c < 256; c += 5) {
    a_codes.push_back(c);
    b_codes.push_back(c);
  }
  a_codes.resize(320, 255);
  b_codes.resize(320, 0);
  const Dims dims{1, 2, 5, 32};
  const float out_step = 0.01f;
  for (const Variant& variant : variants) {
    for (const Weighting& w : kWeightings) {
      // Zero points at the ends, in pairs that meet them in both orders.
      for (const auto [a_zero, b_zero, out_zero] : kSumZeros) {
        {
          {
            const auto a_step = static_cast<float>(w.a_ratio * out_step / std::abs(w.a_weight));
            const auto b_step = static_cast<float>(w.b_ratio * out_step / std::abs(w.b_weight));
            const HostTensor a = HostTensor::from_codes(variant.operand(1, dims, {a_zero, a_step}), a_codes);
            const HostTensor b = HostTensor::from_codes(variant.operand(2, dims, {b_zero, b_step}), b_codes);
            const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {out_zero, out_step})},
                                     {a, b, real_scalar(w.a_weight), real_scalar(w.b_weight)});
            ASSERT_EQ(run.status, 0) << variant.signature;
            std::vector<double> exact;
            const std::vector<double> a_values = a.values(), b_values = b.values();
            for (size_t i = 0; i < a_values.size(); ++i) {
              exact.push_back(out_zero + (w.a_weight * a_values[i] + w.b_weight * b_values[i]) / out_step);
            }
            // The multipliers keep the ratios to 2^-12 of the largest of them, the two together included.
            const double a_term = std::copysign(w.a_ratio, w.a_weight), b_term = std::copysign(w.b_ratio, w.b_weight);
            const double largest = std::max({w.a_ratio, w.b_ratio, std::abs(a_term + b_term)});
            const auto allowed = [&](size_t i) {
              return 1 + (std::abs(a_codes[i] - a_zero) + std::abs(b_codes[i] - b_zero)) * largest * 0x1p-12;
            };
            EXPECT_EQ(codes_off(run.output().codes(), exact, 0, 255, allowed), "")
                << variant.signature << " weights " << w.a_weight << ", " << w.b_weight << " ratios " << w.a_ratio
                << ", " << w.b_ratio << " zeros " << a_zero << ", " << b_zero << ", " << out_zero;
          }
        }
      }
    }
  }
}

// ---- Rescales of accumulators

// Accumulators over the whole 32-bit range: both ends, powers of two of either sign and their neighbours, and a few
// that are not.
std::vector<double> accumulators() {
  std::vector<double> values = {INT32_MIN, INT32_MAX, 0, 12345, -12345, 1000000, -999999, 3, -3};
  for (int bits = 0; bits < 31; ++bits) {
    const double power = std::ldexp(1.0, bits);
    for (const double value : {power, power + 1, power - 1, 1.37 * power}) {
      if (value < 0x1p31) values.insert(values.end(), {std::floor(value), -std::floor(value)});
    }
  }
  return values;
}

// Step ratios from 2^-20 to 2^20, some of them not powers of two.
const double kAccumulatorRatios[] = {0x1p-20, 0.77 * 0x1p-12, 0x1p-8, 0.1925,        0.77,   1,     1.37,
                                     2,       0.77 * 0x1p4,   0x1p7,  1.37 * 0x1p13, 0x1p16, 0x1p20};

struct RescaleOutput {
  const char* name;
  const char* type;
  double lowest, highest;
  std::vector<int32_t> zeros;  // the output's own zero points to try
  int32_t centre;              // -1 where the output's zero is the centre
};

const RescaleOutput kRescaleOutputs[] = {
    {"qu8", "fB", 0, 255, {0, 128, 255}, -1},
    // The signed output's zero is 0, and the unsigned 16-bit output is always centred on 32768.
    {"qi16", "fh", -32768, 32767, {0}, 0},
    {"qu16", "fH", 0, 65535, {0, 1000}, 32768},
};

// Every placement of a rescale's operands in the two memories, or only the first, where the rows that a placement
// runs are many: the memory changes nothing in the arithmetic.
std::vector<Variant> placements(const std::string& name, char output, bool every = true) {
  const std::string pattern = "MatMul_SORVIK_" + name + "@[fF]" + output + "\\.[fF]s(\\.fi\\.ff)?";
  std::vector<Variant> variants = variants_matching(pattern.c_str());
  EXPECT_EQ(variants.size(), 4u) << pattern;
  if (!every) variants.resize(std::min<size_t>(variants.size(), 1));
  return variants;
}

// Every rescale to 8 and 16 bits, at each of the step ratios, over the whole accumulator range.
void expect_rescales_follow_the_formula(std::span<const double> ratios, bool every_placement = true) {
  const std::vector<double> values = accumulators();
  const auto count = static_cast<uint32_t>(values.size());
  for (const RescaleOutput& output : kRescaleOutputs) {
    for (const Variant& variant : placements(std::string(output.name) + "_rescale", output.type[1], every_placement)) {
      const std::string& signature = variant.signature;
      for (const double ratio : ratios) {
        for (const int32_t zero : output.zeros) {
          const HostTensor in =
              HostTensor::from_codes(variant.operand(1, {1, 1, 1, count}, {0, static_cast<float>(ratio)}), values);
          const OpRun run = run_op(signature, {variant.operand(0, {1, 1, 1, count}, {zero, 1.0f})}, {in});
          ASSERT_EQ(run.status, 0) << signature;
          const int32_t centre = output.centre < 0 ? zero : output.centre;
          std::vector<double> exact;
          for (const double value : values) exact.push_back(centre + value * static_cast<float>(ratio));
          // A multiplier of 31 bits, whose last place is 2^-31 of the shifted accumulator.
          const auto allowed = [&](size_t i) { return 1 + std::abs(values[i]) * std::max(ratio, 1.0) * 0x1p-31; };
          EXPECT_EQ(codes_off(run.output().codes(), exact, output.lowest, output.highest, allowed), "")
              << signature << " ratio " << std::hexfloat << ratio << std::defaultfloat << " zero " << zero;
        }
      }
    }
  }
}

TEST(AccumulatorRescales, FollowTheFormulaOverTheWholeAccumulatorRange) {
  expect_rescales_follow_the_formula(kAccumulatorRatios);
}

// 64-bit accumulators, as 16-bit activations leave them: chunks of 32 low words and then 32 high words.
HostTensor split_accumulators(const TensorSpec& spec, const std::vector<int64_t>& values) {
  std::vector<double> words(2 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t chunk = i / 32, lane = i % 32;
    words[64 * chunk + lane] = static_cast<int32_t>(static_cast<uint32_t>(values[i]));
    words[64 * chunk + 32 + lane] = static_cast<int32_t>(values[i] >> 32);
  }
  return HostTensor::from_codes(spec, words);
}

void expect_wide_rescales_follow_the_formula(std::span<const double> ratios, bool every_placement = true) {
  std::vector<int64_t> values = {INT64_MIN, INT64_MAX, 0, 1, -1};
  for (int bits = 0; bits < 63; bits += 3) {
    for (const int64_t value : {int64_t{1} << bits, (int64_t{1} << bits) + 1, (int64_t{3} << bits) / 2}) {
      values.insert(values.end(), {value, -value});
    }
  }
  values.resize((values.size() + 31) / 32 * 32, 0);
  const auto count = static_cast<uint32_t>(values.size());
  for (const Variant& variant : placements("qu16_rescale_i64_acc", 'H', every_placement)) {
    for (const double ratio : ratios) {
      for (const int32_t zero : {0, 65535}) {
        const TensorSpec in = variant.operand(1, {1, 1, 1, 2 * count}, {0, static_cast<float>(ratio)});
        const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 1, count}, {zero, 1.0f})},
                                 {split_accumulators(in, values)});
        ASSERT_EQ(run.status, 0) << variant.signature;
        std::vector<double> exact;
        for (const int64_t value : values)
          exact.push_back(zero + static_cast<double>(value) * static_cast<float>(ratio));
        const auto allowed = [&](size_t i) {
          return 1 + std::abs(static_cast<double>(values[i])) * std::max(ratio, 1.0) * 0x1p-31;
        };
        EXPECT_EQ(codes_off(run.output().codes(), exact, 0, 65535, allowed), "")
            << variant.signature << " ratio " << std::hexfloat << ratio << std::defaultfloat << " zero " << zero;
      }
    }
  }
}

TEST(AccumulatorRescales, OfSixtyFourBitsFollowTheFormulaOverTheirWholeRange) {
  expect_wide_rescales_follow_the_formula(kAccumulatorRatios);
}

// Each channel takes its multiplier from a table, and only the shift from the ratio of steps: ratio = f * 2^shift with
// f from 1/2 up to 1.
void expect_channel_rescales_follow_the_formula(std::span<const double> ratios, bool every_placement = true) {
  const std::vector<double> values = accumulators();
  const std::vector<double> multipliers = {1 << 30, 3 << 29, INT32_MAX, 1 << 20};
  const auto channels = static_cast<uint32_t>(multipliers.size());
  const auto rows = static_cast<uint32_t>(values.size());
  std::vector<double> codes;
  for (const double value : values) codes.insert(codes.end(), channels, value);
  for (const Variant& variant : placements("qu8_per_channel_rescale", 'B', every_placement)) {
    for (const double ratio : ratios) {
      for (const int32_t zero : {0, 255}) {
        const HostTensor in = HostTensor::from_codes(variant.operand(1, {1, 1, rows, channels}, {0, 1.0f}), codes);
        const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, rows, channels}, {zero, 1.0f})},
                                 {in, HostTensor::from_codes({"fi", {1, 1, 1, channels}}, multipliers),
                                  real_scalar(static_cast<float>(ratio))});
        ASSERT_EQ(run.status, 0) << variant.signature;
        const double power = ratio <= 1 ? 1 : std::ldexp(1.0, std::ilogb(ratio) + 1);
        std::vector<double> exact;
        for (size_t i = 0; i < codes.size(); ++i)
          exact.push_back(zero + codes[i] * power * multipliers[i % channels] * 0x1p-31);
        EXPECT_EQ(codes_off(run.output().codes(), exact, 0, 255, [](size_t) { return 1.0; }), "")
            << variant.signature << " ratio " << std::hexfloat << ratio << std::defaultfloat << " zero " << zero;
      }
    }
  }
}

TEST(AccumulatorRescales, WithAMultiplierForEachChannelFollowTheFormula) {
  expect_channel_rescales_follow_the_formula(std::vector<double>{0x1p-20, 0.77, 1.0, 1.37, 0x1p7, 0x1p20});
}

// The step ratios at the 31-bit factor's own limits, from those whose multiplier keeps one place to the shift that
// takes every accumulator but 0 beyond the codes, and one beyond it: 32 bits for 32-bit accumulators, 64 for the
// 64-bit ones. One placement of each rescale runs them.
std::vector<double> ratios_at_the_factors_limits(int most_shift) {
  const std::vector<float> ratios = q31_ratios_at_the_limits(most_shift, 1);
  return {ratios.begin(), ratios.end()};
}

TEST(AccumulatorRescales, FollowTheFormulaAtTheFactorsLimits) {
  expect_rescales_follow_the_formula(ratios_at_the_factors_limits(33), false);
  expect_wide_rescales_follow_the_formula(ratios_at_the_factors_limits(65), false);
  expect_channel_rescales_follow_the_formula(ratios_at_the_factors_limits(33), false);
}

// A bias in its own step joins weight sums in the accumulators' step through the 31-bit factor of the ratio of steps,
// in 64 bits, and the sum is saturated once: weight sums at both ends and biases over the whole 32-bit range, at every
// ratio at the factor's limits up to the shift that takes every bias but 0 beyond 64 bits, and beyond it. The sums'
// step is large enough that each ratio but 1 differs from it by more than the op's tolerance of the same scale.
TEST(AccumulatorRescales, ABiasJoinsTheWeightSumsAtTheFactorsLimits) {
  std::vector<double> biases = accumulators(), sums;
  for (size_t i = 0; i < biases.size(); ++i) sums.push_back(i % 3 == 0 ? 0.0 : i % 3 == 1 ? INT32_MAX : INT32_MIN);
  const auto columns = static_cast<uint32_t>(biases.size());
  constexpr float kSumStep = 0x1p20f;
  std::vector<double> ratios = ratios_at_the_factors_limits(65);
  ratios.push_back(0x1p100);
  for (const Variant& variant : variants_matching("MatMul_add_bias_to_weight_sum@[fF]s\\*3")) {
    for (const double ratio : ratios) {
      const auto bias_step = static_cast<float>(ratio * kSumStep);
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, {1, 1, 1, columns}, {0, kSumStep})},
                 {HostTensor::from_codes(variant.operand(1, {1, 1, 1, columns}, {0, kSumStep}), sums),
                  HostTensor::from_codes(variant.operand(2, {1, 1, 1, columns}, {0, bias_step}), biases)});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> exact;
      for (size_t i = 0; i < biases.size(); ++i) exact.push_back(sums[i] + biases[i] * ratio);
      const auto allowed = [&](size_t i) { return 1 + std::abs(biases[i]) * std::max(ratio, 1.0) * 0x1p-31; };
      EXPECT_EQ(codes_off(run.output().codes(), exact, INT32_MIN, INT32_MAX, allowed), "")
          << variant.signature << " ratio " << std::hexfloat << ratio;
    }
  }
}

// The activations' zero corrects the accumulators of weights laid out as slices of 32 columns by -za times the sum of
// each column's stored weights: weights at both ends of their codes, zeros from 0 to 255 and one that is cut to a
// whole code.
TEST(AccumulatorRescales, TheCorrectionOfColumnSlicesFollowsTheFormula) {
  const std::vector<Variant> variants = variants_matching("MatMul_SORVIK_in_offset_vec_alt@[fF]s\\.[fF][bB]\\.t");
  EXPECT_EQ(variants.size(), 8u);
  constexpr uint32_t kSlices = 3, kRows = 5, kColumns = 32;
  for (const Variant& variant : variants) {
    const double lowest = variant.types[1].back() == 'b' ? -128 : 0;
    std::vector<double> codes;
    for (uint32_t i = 0; i < kSlices * kRows * kColumns; ++i) {
      const uint32_t column = i % kColumns, row = i / kColumns % kRows;
      const uint32_t kind = (column + row + i / (kRows * kColumns)) % 3;
      codes.push_back(lowest + (kind == 0 ? 0 : kind == 1 ? 255 : (7 * column + 13 * row) % 256));
    }
    const HostTensor weights = HostTensor::from_codes(variant.operand(1, {1, kSlices, kRows, kColumns}), codes);
    for (const double zero : {0.0, 1.0, 128.0, 255.0, 3.9}) {
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 1, kSlices * kColumns})},
                               {weights, HostTensor::scalar(static_cast<float>(zero))});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> exact(kSlices * kColumns, 0);
      for (size_t i = 0; i < codes.size(); ++i) {
        exact[i / (kRows * kColumns) * kColumns + i % kColumns] -= std::trunc(zero) * codes[i];
      }
      EXPECT_EQ(run.output().codes(), exact) << variant.signature << " zero " << zero;
    }
  }
}

// The signatures that these tests run, for the walk of the registry.
const TableRows kSumAndRescaleRows{
    "WeightedSum@[fFcC]B\\*3\\.t\\*2", "MatMul_SORVIK_(qu8|qi16|qu16)_rescale@[fF][BhH]\\.[fF]s",
    "MatMul_SORVIK_qu16_rescale_i64_acc@[fF]H\\.[fF]s", "MatMul_SORVIK_qu8_per_channel_rescale@[fF]B\\.[fF]s\\.fi\\.ff",
    "MatMul_SORVIK_in_offset_vec_alt@[fF]s\\.[fF][bB]\\.t"};

}  // namespace
}  // namespace vrek::testing

// The scatter of one expert's outputs, or two, back into token order, weighed by the routing weights: every variant,
// the per-contribution multipliers and the integer product, at expert-to-result step ratios from 2^-20 to 2^20, zeros
// of the expert, the result and the weights at both ends, expert codes over the whole range and weights of either sign,
// of 8 and 16 bits. Each contribution is (X - o_e) x s_e x s_w x (code - z) / s_out codes, rounded, and the result is
// the result's zero plus the contributions of its token, expert by expert in row order, clamped after each; so each
// contribution may be off by a code, and a share of its size for the single-precision scales. The integer product holds
// a combined scale 8 x s_e x s_w / s_out below 1 - 2^-12 only, and refuses one above.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/layers/expert.h"
#include "testing/log_capture.h"
#include "tests/ops/requantizing/encoding_grid.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace expert_scatters {

constexpr uint32_t kHeight = 3, kWidth = 4, kDepth = 5, kTopK = 2;
constexpr uint32_t kTokens = kHeight * kWidth;
constexpr double kLargestProductScale = 0.999755859375;

struct Entry {
  int32_t token, choice;
};
using Entries = std::vector<Entry>;

// The first expert takes every token once but token 7, in turn at the first or second choice, and token 5 again at
// its other choice; a second expert takes four tokens at their other choice, after the first in each token's sum.
const Entries kFirstEntries = [] {
  Entries entries;
  for (int32_t t = 0; t < int32_t(kTokens); ++t) {
    if (t != 7) entries.push_back({t, t % 2});
  }
  entries.push_back({5, 0});
  return entries;
}();
const Entries kSecondEntries = {{10, 1}, {0, 1}, {9, 0}, {3, 0}};

// Codes at both ends, next to them and between, of the expert (16 bits) or of the weights.
double spread_code(size_t at, double top) {
  constexpr double kShares[] = {0, 1, 0.5, 0.13, 0.77, 0.999, 0.31, 0.62, 0.001, 0.9};
  const double share = kShares[at % std::size(kShares)];
  if (at % 11 == 3) return top;
  return std::round(share * top);
}

HostTensor words_of(const std::vector<double>& words, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(words.size())}}, words);
}

// An expert's row: a header word that counts the entries, then each entry's choice and token.
HostTensor expert_row(const Entries& entries) {
  std::vector<double> words{-double((1 << 16) + int32_t(entries.size()) + 1)};
  for (const Entry& entry : entries) words.push_back(double(entry.choice << 16 | entry.token));
  return words_of(words);
}

struct Case {
  Quantization expert, result, weight;
  std::string weight_type;
};

std::string describe(const Case& c) {
  std::ostringstream text;
  text << "expert " << c.expert.offset << ", " << c.expert.step << " result " << c.result.offset << ", "
       << c.result.step << " weights " << c.weight_type << " " << c.weight.offset << ", " << c.weight.step;
  return text.str();
}

// The gathered outputs: entry i at row i / 4 and column i mod 4 of the first tile, with the codes 0 and 65535 in
// channels 0 and 1, so that the largest products of codes come about.
HostTensor expert_output(const Case& c, size_t number) {
  return HostTensor::from_formula({"cH", {1, 8, 8, kDepth}, c.expert}, [&](const Index& at) {
    const size_t i = size_t(at[1]) * 4 + size_t(at[2]);
    const double code = at[3] < 2 ? 65535 * at[3] : spread_code(i * 3 + size_t(at[3]) * 7 + number, 65535);
    return (code - c.expert.offset) * c.expert.step;
  });
}

// Weights at the lowest code, the highest, or between, in turn.
HostTensor routing_weights(const Case& c, size_t number) {
  const double top = c.weight_type == "fB" ? 255 : 65535;
  std::vector<double> codes;
  for (size_t j = 0; j < kTokens * kTopK; ++j)
    codes.push_back(j % 3 < 2 ? top * (j % 3) : spread_code(j + number, top));
  return HostTensor::from_codes({c.weight_type, {1, 1, kTokens, kTopK}, c.weight}, codes);
}

// What a run must give: the codes within `allowed`, or a refusal.
struct Expected {
  std::vector<double> codes, allowed;
  bool refused = false;
};

// The experts' outputs, each with its entries.
using Experts = std::vector<std::pair<HostTensor, const Entries*>>;

Expected model(const Case& c, bool integer_product, const Experts& experts, const HostTensor& weights) {
  Expected expected;
  const double product_scale = 8.0 * c.weight.step * c.expert.step / c.result.step;
  expected.refused = integer_product && product_scale > kLargestProductScale;
  for (uint32_t t = 0; t < kTokens; ++t) {
    for (int d = 0; d < int(kDepth); ++d) {
      double code = c.result.offset, allowed = 0;
      for (const auto& [down, entries] : experts) {
        for (size_t i = 0; i < entries->size(); ++i) {
          const Entry& entry = (*entries)[i];
          if (entry.token != int32_t(t)) continue;
          const double x = down.value({0, int(i / 4), int(i % 4), d});
          const double contribution = x * weights.value({0, 0, int(t), entry.choice}) / c.result.step;
          code = std::clamp(code + contribution, 0.0, 65535.0);
          allowed += 1 + std::abs(contribution) * 0x1p-20;
        }
      }
      expected.codes.push_back(code);
      expected.allowed.push_back(allowed);
    }
  }
  return expected;
}

// Runs one case of one variant, and tells what it gave outside the model.
std::string misses(const Variant& variant, const Case& c, size_t number) {
  const bool integer_product = variant.signature.find(".refmul") != std::string::npos;
  const bool two = variant.signature.find("Top") != std::string::npos;
  const TensorSpec result = variant.operand(0, {1, kHeight, kWidth, kDepth}, c.result);
  const HostTensor weights = routing_weights(c, number);
  Experts experts = {{expert_output(c, number), &kFirstEntries}};
  std::vector<HostTensor> inputs = {weights, token_layout(kTokens)};
  if (two) {
    experts.push_back({expert_output(c, number + 5), &kSecondEntries});
  } else {
    inputs.insert(inputs.begin(), HostTensor::random(result, 9));
  }
  for (const auto& [down, entries] : experts) {
    inputs.insert(inputs.end(), {down, expert_row(*entries), words_of({0}, "ff")});
  }
  const OpRun run =
      run_op(variant.signature, {result, {"fi", {1, 1, 1, kTokens / 4 * 32 * uint32_t(experts.size())}}}, inputs);
  const Expected expected = model(c, integer_product, experts, weights);
  if (expected.refused) return run.status != 0 ? "" : describe(c) + ": not refused";
  if (run.status != 0) return describe(c) + ": status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes();
  std::vector<double> low, high;
  for (size_t i = 0; i < got.size(); ++i) {
    low.push_back(expected.codes[i] - expected.allowed[i]);
    high.push_back(expected.codes[i] + expected.allowed[i]);
  }
  const std::string wrong = encoding_grid::codes_outside(got, low, high);
  return wrong.empty() ? "" : describe(c) + ": " + wrong;
}

// Weight steps that make weights of up to 1 (a step of one over the codes), of some tenths and of several units.
const double kWeightSteps[] = {1, 0.37, 5.5};

// Every ratio with each pair of zeros of the expert and the weights and each weight step; the result's zero takes
// either end in turn. A variant whose operands lie in VTCM runs a seventh of the cases, the arithmetic being its
// twin's.
void check_variant(const Variant& variant) {
  const LogCapture quiet;
  const bool twin = variant.signature.find(".tcm") != std::string::npos;
  size_t number = 0, failing = 0;
  std::string first;
  for (const char* weight_type : {"fH", "fB"}) {
    const double weight_top = std::string(weight_type) == "fB" ? 255 : 65535;
    for (const double ratio : encoding_grid::kStepRatios) {
      for (size_t zeros = 0; zeros < 4; ++zeros) {
        for (const double step : kWeightSteps) {
          if (twin && number % 7 != 0) {
            ++number;
            continue;
          }
          const double weight_step = step == 1 ? 1 / (weight_top + 1) : step;
          const Case c{{int32_t((zeros & 1) * 65535), float(ratio * 0.5)},
                       {int32_t(number % 2 * 65535), 0.5f},
                       {int32_t((zeros >> 1) * weight_top), float(weight_step)},
                       weight_type};
          const std::string missed = misses(variant, c, number++);
          if (!missed.empty() && failing++ == 0) first = missed;
        }
      }
    }
  }
  EXPECT_EQ(failing, 0u) << variant.signature << ", first " << first;
}

const VariantFamily kFamilies[] = {
    {"ExpertScatters", "MoeScatterAll\\.qu16(\\.tcm)?(\\.refmul)?@.*", check_variant},
    {"TwoExpertScatters", "MoeScatterAllTop\\.qu16(\\.tcm)?(\\.refmul)?@.*", check_variant},
};
const TableRows kTableRows(kFamilies);

class ExpertScatters : public ::testing::TestWithParam<const VariantFamily*> {};

TEST_P(ExpertScatters, WeighEachContributionAtEveryRatio) { check_every_variant(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, ExpertScatters, ::testing::ValuesIn(each_row(kFamilies)), RowName());

}  // namespace expert_scatters
}  // namespace vrek::testing

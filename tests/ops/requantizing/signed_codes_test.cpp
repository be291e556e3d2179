// Ops of signed 16-bit codes. Sums and differences by the records that a host prepares for them, over pairs of step
// ratios from 2^-20 to what a record holds, against a double-precision formula: signed codes have no zero points, both
// multipliers share the shift that the larger ratio sets, at most 30, a record holds ratios below 2^15, and the sum is
// rounded down. And the clamp between two real bounds.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "testing/layers/add.h"
#include "testing/op_statuses.h"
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

// The clamp of signed 16-bit codes between two real bounds that another op quantizes first, through the chain of the
// two, at input steps from 2^-20 to 2^7: it picks each code or a bound's, which keep the input's encoding, and
// refuses bounds or an output of another.
HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

struct ClampRun {
  int32_t status;
  std::vector<double> codes;
};

ClampRun clamp_by_chain(const std::string& memory, const HostTensor& in, double low, double high, Quantization bounds,
                        Quantization out) {
  GraphWriter graph;
  const TensorId limits =
      graph.op("Quantized_Clamp_qi16_compute@" + memory + "s.ff*2", {memory + "s", {1, 1, 1, 2}, bounds},
               {graph.constant(real(low)), graph.constant(real(high))});
  const TensorSpec out_spec{memory + "h", in.dims(), out};
  const TensorId clamped =
      graph.op("Quantized_Clamp_qi16_impl@" + memory + "h*2." + memory + "s", out_spec, {graph.preset(in), limits});
  const Inspection run = inspect(graph);
  return {run.status, run.status == 0 ? run[clamped].codes() : std::vector<double>{}};
}

// The chain quantizes its bounds with the compute op in the same memory, and its codes are checked at the end.
const TableRows kClampRows{"Quantized_Clamp_qi16_impl@[fF]h\\*2\\.[fF]s",
                           "Quantized_Clamp_qi16_compute@[fF]s\\.ff\\*2"};

TEST(SignedClamp, PicksCodesOrBoundsInTheInputsEncodingAndRefusesAnother) {
  const std::vector<double> codes = code_pairs::spread_codes(code_pairs::CodeRange::of("fh"));
  for (const std::string memory : {"f", "F"}) {
    for (const float step : {0x1p-20f, 0.37f, 0x1p7f}) {
      const Quantization encoding{0, step};
      const HostTensor in = HostTensor::from_codes({memory + "h", {1, 1, 1, uint32_t(codes.size())}, encoding}, codes);
      for (const auto& [low, high] : {std::pair{-1000.3, 20000.6}, std::pair{-40000.0, -3.5}, std::pair{7.2, 7.4}}) {
        const ClampRun run = clamp_by_chain(memory, in, low * step, high * step, encoding, encoding);
        ASSERT_EQ(run.status, 0) << memory << " step " << step;
        for (size_t i = 0; i < codes.size(); ++i) {
          const double exact = std::clamp(std::clamp(codes[i], low, high), -32768.0, 32767.0);
          EXPECT_NEAR(run.codes[i], exact, 0.5) << memory << " step " << step << " code " << codes[i];
        }
      }
      EXPECT_EQ(clamp_by_chain(memory, in, -step, step, {0, 2 * step}, encoding).status, kBadParameter);
      EXPECT_EQ(clamp_by_chain(memory, in, -step, step, {5, step}, encoding).status, kBadParameter);
      EXPECT_EQ(clamp_by_chain(memory, in, -step, step, encoding, {0, 0.5f * step}).status, kBadParameter);
    }
  }
}

}  // namespace signed_codes
}  // namespace vrek::testing

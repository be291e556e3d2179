// The first passes of the staged normalizations, which read codes into plain words for a later pass that applies the
// encoding: the sums and sums of squares of each channel's codes, the squares of the codes less their zero, and beta
// as words of the output's step. Each runs every variant at encodings drawn over the codes' range (zeros at both
// ends, next to them and inside the range; steps from 2^-20 to 243 that cannot hold 1), against integer arithmetic in
// double precision: the sums are those of the stored codes, from which the zero and the step give the moments of the
// values; the squares are those of the distances from the zero, in the values' step squared.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace statistics {

constexpr char kChannelSums[] = "InstanceNorm\\.SumAndSquares_Tile(\\.tcm)?@[fF]i\\.[fFcC][BH]";
constexpr char kSquares[] = "LRN\\.Square(_ref)?@[fF]i\\.[fFcC][BH]";
constexpr char kBetaWords[] = "layernorm_2d_adjust_beta_q16@fi\\.f[BHs]\\..*";
const TableRows kRows{kChannelSums, kSquares, kBetaWords};

// Both ends of the codes, the zero's code and a spread.
std::vector<double> spread_codes(size_t count, double top, int32_t zero) {
  std::vector<double> codes(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t k = i % 5;
    codes[i] = k == 0 ? top : k == 1 ? 0 : k == 2 ? zero : std::floor(std::fmod(i * 7919.0, top + 1));
  }
  return codes;
}

uint64_t word_pair(const std::vector<double>& words, size_t low) {
  return static_cast<uint32_t>(static_cast<int64_t>(words[low])) |
         uint64_t{static_cast<uint32_t>(static_cast<int64_t>(words[low + 1]))} << 32;
}

// ---- The sum and the sum of squares of each (batch, channel), in 64 bits as two words each: Σc and Σc², which the
// next pass turns into Σ(c - z) = Σc - n z and Σ(c - z)² = Σc² - 2 z Σc + n z².
TEST(ChannelSums, AreThoseOfTheStoredCodesUnderEveryEncoding) {
  const std::vector<Variant> variants = variants_matching(kChannelSums);
  ASSERT_EQ(variants.size(), 14u);
  const Dims dims{2, 3, 5, 37};
  for (const Variant& variant : variants) {
    const char element = variant.types.at(1).back();
    const double top = CodeRange::of(element).highest;
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor in =
          HostTensor::from_codes(variant.operand(1, dims, q), spread_codes(2 * 15 * 37, top, q.offset));
      const OpRun run = run_op(variant.signature, {variant.operand(0, {2, 1, 4, 37})}, {in});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> got = run.output().codes(), codes = in.codes(), values = in.values();
      for (size_t b = 0; b < 2; ++b) {
        for (size_t d = 0; d < 37; ++d) {
          double sum = 0, squares = 0, real = 0;
          for (size_t p = 0; p < 15; ++p) {
            const double c = codes[(b * 15 + p) * 37 + d];
            sum += c;
            squares += c * c;
            real += values[(b * 15 + p) * 37 + d];
          }
          const size_t at = b * 4 * 37 + d;
          EXPECT_EQ(word_pair({got[at], got[at + 37]}, 0), static_cast<uint64_t>(sum))
              << describe_case(variant.signature, q);
          EXPECT_EQ(word_pair({got[at + 74], got[at + 111]}, 0), static_cast<uint64_t>(squares))
              << describe_case(variant.signature, q);
          EXPECT_NEAR((sum - 15.0 * q.offset) * q.step, real, std::abs(real) * 1e-12 + 1e-9);
        }
      }
    }
  }
}

// ---- (c - z)² for every element: exact in 32 bits in the vector forms, to a float's 24 bits in the reference ones.
TEST(Squares, AreThoseOfTheDistancesFromTheZero) {
  const std::vector<Variant> variants = variants_matching(kSquares);
  ASSERT_EQ(variants.size(), 22u);
  const Dims dims{1, 3, 5, 37};
  for (const Variant& variant : variants) {
    const char element = variant.types.at(1).back();
    const bool reference = variant.signature.find("_ref") != std::string::npos;
    const double top = CodeRange::of(element).highest;
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, q), spread_codes(15 * 37, top, q.offset));
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims)}, {in});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> got = run.output().codes(), values = in.values();
      for (size_t i = 0; i < got.size(); ++i) {
        const double distance = values[i] / q.step;
        const double square = reference ? double{static_cast<float>(distance * distance)} : distance * distance;
        ASSERT_EQ(static_cast<uint32_t>(static_cast<int64_t>(got[i])), static_cast<uint32_t>(square))
            << describe_case(variant.signature, q) << " element " << i;
      }
    }
  }
}

// ---- Beta in words of the output's step about its zero: (b - z_b) s_b / s_out, halves away from zero, plus z_out.
TEST(BetaWords, AreTheValuesOfBetaInTheOutputsStep) {
  const std::vector<Variant> variants = variants_matching(kBetaWords);
  ASSERT_EQ(variants.size(), 6u);
  const float out_steps[] = {0x1p-12f, 0.6f, 1, 243};
  for (const Variant& variant : variants) {
    const char element = variant.types.at(1).back();
    const CodeRange range = CodeRange::of(element);
    const bool words = element == 's';
    for (const Quantization& q : drawn_encodings(element)) {
      std::vector<double> codes = words ? std::vector<double>{0, 1, -1, 70000, -70000, 12345, 1 << 20, -(1 << 20)}
                                        : spread_codes(8, range.highest, q.offset);
      const HostTensor beta = HostTensor::from_codes(variant.operand(1, {1, 1, 1, 8}, q), codes);
      for (const float out_step : out_steps) {
        for (const int32_t out_zero : {0, 1, 32768, 65535}) {
          const bool operands = variant.types.at(2) == "fi";
          const HostTensor zero = operands ? HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(out_zero)})
                                           : HostTensor::scalar(out_zero);
          const HostTensor step =
              operands ? HostTensor::from_values({"ff", {1, 1, 1, 1}}, {out_step}) : HostTensor::scalar(out_step);
          const OpRun run = run_op(variant.signature, {{"fi", {1, 1, 1, 8}}}, {beta, zero, step});
          ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
          const std::vector<double> got = run.output().codes(), values = beta.values();
          for (size_t d = 0; d < 8; ++d) {
            const double v = values[d] / out_step;
            const double exact =
                std::clamp(std::trunc(v + std::copysign(0.5, v)) + out_zero, double{INT32_MIN}, double{INT32_MAX});
            EXPECT_EQ(got[d], exact) << describe_case(variant.signature, q) << " out " << out_zero << ", " << out_step
                                     << " beta " << codes[d];
          }
        }
      }
    }
  }
}

}  // namespace statistics
}  // namespace vrek::testing

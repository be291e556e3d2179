// Ops between codes and floats: the quantizers, which write codes from float32 or float16 values, the dequantizers,
// which read codes into floats, and the softmax that reads codes and writes float probabilities. Each row runs every
// variant that its pattern matches over steps from 2^-20 to 2^20 (some not powers of two, some that cannot hold 1),
// zero points at both ends of the codes and inside them, and values over the whole range of the codes and past both
// ends, against the formula in double precision, within the rounding that the op's source states.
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
namespace float_conversions {

const float kSteps[] = {0x1p-20f, 0.77f * 0x1p-11f, 0.6f, 1, 243, 1.37f * 0x1p13f, 0x1p20f};

// Both ends of the codes, and zeros inside them: next to the ends and next to the middle.
std::vector<int32_t> zeros_of(const std::string& type) {
  const CodeRange range = CodeRange::of(type);
  const auto low = static_cast<int32_t>(range.lowest), high = static_cast<int32_t>(range.highest);
  const int32_t middle = low + (high - low) / 2;
  return {low, high, low + 1, middle, middle + 2, high - 1};
}

bool is_half(const std::string& type) { return type.back() == 'e'; }

// The largest finite float16.
constexpr double kLargestHalf = 65504;

struct Quantizer {
  const char* name;
  const char* pattern;
  // What the op's rounding allows beyond the nearest code: some codes, and a share of the value in steps.
  double codes;
  double relative;
  const char* domain;
};

// Quantize8 rounds the product to float16 and then to 1/64 before it rounds half up; the others round the product
// once, halves either way; the fixed-point form aligns the value with a 16-bit bound first.
const Quantizer kQuantizers[] = {
    {"QuantizeBytes", "Quantize(_direct|_good|_fallback|_uint8)?@[fFcC]B\\.[fFcC][fe]", 0.5 + 1.0 / 64, 0x1p-11,
     "steps 2^-20 to 2^20 and zeros inside the codes; values past both ends"},
    {"QuantizeWords", "Quantize(_direct|_tile|\\.crt)?@[fFcC][Hh]\\.[fFcC]f", 0.5, 0x1p-15,
     "steps 2^-20 to 2^20 and zeros inside the codes; values past both ends"},
    // From float16 the product is a float16 too.
    {"QuantizeWordsFromHalves", "Quantize(_direct|_good|_fallback)?@[fFcC][Hh]\\.[fFcC]e", 0.5, 0x1p-11,
     "steps 2^-20 to 2^20 and zeros inside the codes; values past both ends"},
};

// Values that stand for every code and the halves between, and some past both ends; float16 where the input is.
std::vector<double> values_for(const std::string& code_type, const std::string& value_type, Quantization out) {
  const CodeRange range = CodeRange::of(code_type);
  const double span = range.highest - range.lowest;
  const double stride = span > 255 ? 61.5 : 0.5;
  std::vector<double> codes;
  for (double c = range.lowest - 3; c <= range.highest + 3; c += stride) codes.push_back(c);
  codes.push_back(range.lowest - 1e6);
  codes.push_back(range.highest + 1e6);
  std::vector<double> values;
  for (const double c : codes) {
    double value = (c - out.offset) * out.step;
    if (is_half(value_type)) value = std::clamp(value, -kLargestHalf, kLargestHalf);
    values.push_back(value);
  }
  if (values.size() % 2 == 0) values.push_back(0);
  return values;
}

std::string quantize_misses(const Quantizer& row, const Variant& variant, Quantization out) {
  const std::string& to = variant.types.at(0);
  const std::string& from = variant.types.at(1);
  const std::vector<double> wanted = values_for(to, from, out);
  const Dims dims{1, 1, 1, static_cast<uint32_t>(wanted.size())};
  const HostTensor in = HostTensor::from_values(variant.operand(1, dims), wanted);
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims, out)}, {in});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes(), values = in.values();
  const CodeRange range = CodeRange::of(to);
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double exact = out.offset + values[i] / out.step;
    const double allowed = row.codes + row.relative * std::abs(values[i] / out.step);
    const double low = std::clamp(exact - allowed, range.lowest, range.highest);
    const double high = std::clamp(exact + allowed, range.lowest, range.highest);
    if ((got[i] < std::ceil(low - 1e-9) || got[i] > std::floor(high + 1e-9)) && count++ < 4) {
      wrong << "value " << values[i] << ": " << got[i] << " for " << exact << "; ";
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

class Quantizers : public ::testing::TestWithParam<const Quantizer*> {};

TEST_P(Quantizers, WriteTheNearestCodeAtEveryEncoding) {
  const Quantizer& row = *GetParam();
  const std::vector<Variant> variants = variants_matching(row.pattern);
  ASSERT_FALSE(variants.empty()) << row.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    for (const float step : kSteps) {
      for (const int32_t zero : zeros_of(variant.types.at(0))) {
        EXPECT_EQ(quantize_misses(row, variant, {zero, step}), "")
            << variant.signature << " step " << step << " zero " << zero << " (" << row.domain << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Quantizers, ::testing::ValuesIn(each_row(kQuantizers)), RowName{});
const TableRows kQuantizerRows(kQuantizers);

struct Dequantizer {
  const char* name;
  const char* pattern;
  // A share of the value by which the op's float arithmetic may miss it: its product's rounding, and a step rounded
  // to float16 where the op says so.
  double relative;
  const char* domain;
};

const Dequantizer kDequantizers[] = {
    {"InFloats", "Dequantize(_better)?@[fF]f\\.([fF]B|[fFcC]H|t)", 0x1p-23,
     "steps 2^-20 to 2^20 and zeros inside the codes; every 8-bit code, 16-bit ones over the range"},
    // Signed or blocked bytes at steps below 1 take the step as a float16.
    {"StepsAsHalves", "Dequantize@[fF]f\\.([cC]B|[fFcC]b)", 0x1p-11 + 0x1p-23,
     "steps 2^-20 to 2^20 and zeros inside the codes; every 8-bit code"},
    {"ToHalves", "Dequantize(_good|_fallback)?@[fFcC]e\\.[fFcC][BH]", 0x1p-10,
     "steps 2^-20 to 2^20 and zeros inside the codes; values past the largest float16"},
};

std::vector<double> codes_of(const std::string& type) {
  const CodeRange range = CodeRange::of(type);
  std::vector<double> codes;
  const double stride = range.highest - range.lowest > 255 ? 97 : 1;
  for (double c = range.lowest; c <= range.highest; c += stride) codes.push_back(c);
  codes.push_back(range.highest);
  if (codes.size() % 2 == 0) codes.push_back(range.lowest + 1);
  return codes;
}

std::string dequantize_misses(const Dequantizer& row, const Variant& variant, Quantization in) {
  const std::string& to = variant.types.at(0);
  const std::vector<double> codes = codes_of(variant.types.at(1) == "t" ? "cB" : variant.types.at(1));
  const Dims dims{1, 1, 1, static_cast<uint32_t>(codes.size())};
  const HostTensor data = HostTensor::from_codes(variant.operand(1, dims, in), codes);
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims)}, {data});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().values();
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    const double exact = (codes[i] - in.offset) * static_cast<double>(in.step);
    // Below the normal float16s their spacing, 2^-24, is the precision; from 65,520 up a float16 is infinite.
    const double absolute = is_half(to) ? 0x1p-24 : 0;
    const bool overflows = is_half(to) && std::abs(exact) * (1 + row.relative) >= 65520 &&
                           std::abs(got[i]) >= kLargestHalf && std::signbit(got[i]) == std::signbit(exact);
    const bool right = overflows || std::abs(got[i] - exact) <= row.relative * std::abs(exact) + absolute;
    if (!right && count++ < 4) wrong << "code " << codes[i] << ": " << got[i] << " for " << exact << "; ";
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

class Dequantizers : public ::testing::TestWithParam<const Dequantizer*> {};

TEST_P(Dequantizers, ReadTheValueOfEveryCodeAtEveryEncoding) {
  const Dequantizer& row = *GetParam();
  const std::vector<Variant> variants = variants_matching(row.pattern);
  ASSERT_FALSE(variants.empty()) << row.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    const std::string& from = variant.types.at(1) == "t" ? std::string("cB") : variant.types.at(1);
    for (const float step : kSteps) {
      for (const int32_t zero : zeros_of(from)) {
        EXPECT_EQ(dequantize_misses(row, variant, {zero, step}), "")
            << variant.signature << " step " << step << " zero " << zero << " (" << row.domain << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Dequantizers, ::testing::ValuesIn(each_row(kDequantizers)), RowName{});
const TableRows kDequantizerRows(kDequantizers);

// ---- Float probabilities of codes

// e^(beta x_i) over the sum of e^(beta x) along the row.
double softmax(const std::vector<double>& row, size_t i, double beta) {
  double largest = -INFINITY;
  for (const double x : row) largest = std::max(largest, beta * x);
  double sum = 0;
  for (const double x : row) sum += std::exp(beta * x - largest);
  return std::exp(beta * row[i] - largest) / sum;
}

// The kernels are good to about one part in 2000 of each probability; a probability below 2^-20 may come out 0.
constexpr double kSoftmaxRelative = 1.0 / 2000;
constexpr char kFloatSoftmaxes[] = "Softmax@[fF]f\\.[fF][BH]\\.t";
const TableRows kSoftmaxRows{kFloatSoftmaxes};

TEST(FloatProbabilities, FollowTheSoftmaxOfCodesAtEveryBetaAndStep) {
  // Beta of either sign, from 2^-6 to 40; depths 2 (the pair kernel of 16-bit codes), 3, 33 and 70, over the rows
  // kernel and the short one.
  const std::vector<Variant> variants = variants_matching(kFloatSoftmaxes);
  ASSERT_FALSE(variants.empty());
  for (const Variant& variant : variants) {
    const CodeRange range = CodeRange::of(variant.types.at(1));
    for (const uint32_t depth : {2u, 3u, 33u, 70u}) {
      std::vector<double> codes;
      for (uint32_t i = 0; i < 4 * depth; ++i) {
        codes.push_back(std::fmod(i * 7919.0 + (i % 3) * (range.highest - 40), range.highest + 1));
      }
      const Dims dims{1, 1, 4, depth};
      for (const float step : {0x1p-20f, 0.77f * 0x1p-7f, 0.6f}) {
        for (const double beta : {0x1p-6, 0.5, 3.0, 40.0, -1.0, -3.0}) {
          const HostTensor data =
              HostTensor::from_codes(variant.operand(1, dims, {static_cast<int32_t>(range.highest), step}), codes);
          const OpRun run = run_op(variant.signature, {variant.operand(0, dims)},
                                   {data, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {beta})});
          ASSERT_EQ(run.status, 0) << variant.signature;
          const std::vector<double> got = run.output().values(), x = data.values();
          int wrong = 0;
          for (uint32_t r = 0; r < 4; ++r) {
            const std::vector<double> row(x.begin() + r * depth, x.begin() + (r + 1) * depth);
            for (uint32_t i = 0; i < depth; ++i) {
              const double p = softmax(row, i, beta);
              if (std::abs(got[r * depth + i] - p) > kSoftmaxRelative * p + 0x1p-20) ++wrong;
            }
          }
          EXPECT_EQ(wrong, 0) << variant.signature << " depth " << depth << " step " << step << " beta " << beta;
        }
      }
    }
  }
}

}  // namespace float_conversions
}  // namespace vrek::testing

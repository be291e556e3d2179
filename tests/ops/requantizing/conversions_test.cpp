// Conversions between encodings of other widths and signs: casts between signed and unsigned codes and to and from
// 32-bit codes, the complement that negates, the requantizations to and from 32 bits and from signed 16 bits, and
// quantization between 8-bit encodings. Those that read the encodings run over step ratios from 2^-20 to 2^20, zero
// points at both ends of the codes and codes over their whole range, against a double-precision formula. The casts
// and the complement convert codes by a fixed rule and read neither encoding: the graph gives their output the
// encoding under which the converted codes stand for the input's values, and there they must be exact.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace conversions {

// The zero points to try: both ends of the codes, and for 32-bit codes 0 and one far below it.
std::vector<int32_t> zeros_of(char element) {
  if (element == 's') return {0, -70000};
  const CodeRange range = CodeRange::of(element);
  return {static_cast<int32_t>(range.lowest), static_cast<int32_t>(range.highest)};
}

// Every 8-bit code; for wider codes, those next to both ends, a spread between, and for 32 bits the powers of two of
// either sign and their neighbours. An odd count, so that no vector is whole.
std::vector<double> codes_of(char element) {
  const CodeRange range = CodeRange::of(element);
  std::vector<double> codes;
  if (range.highest - range.lowest < 256) {
    for (double c = range.lowest; c <= range.highest; ++c) codes.push_back(c);
  } else if (element != 's') {
    for (double c = range.lowest; c < range.lowest + 40; ++c) codes.push_back(c);
    for (double c = range.lowest + 40; c < range.highest - 40; c += 397) codes.push_back(c);
    for (double c = range.highest - 40; c <= range.highest; ++c) codes.push_back(c);
  } else {
    codes = {INT32_MIN, INT32_MAX, 0, 1, -1, 70000, -70000, 12345};
    for (int bits = 1; bits < 31; bits += 2) {
      const double power = std::ldexp(1.0, bits);
      codes.insert(codes.end(), {power, -power, power + 1, -power - 1, std::floor(1.37 * power)});
    }
  }
  if (codes.size() % 2 == 0) codes.push_back(range.lowest);
  return codes;
}

// Input-to-output step ratios: both ends, and some between that are not powers of two.
const double kRatios[] = {0x1p-20, 0.77 * 0x1p-11, 0.77 * 0x1p-2, 0.5, 1, 1.37, 1.37 * 0x1p13, 0x1p20};

struct Conversion {
  const char* name;
  const char* pattern;
  // Whether the op reads the encodings, or converts codes by a fixed rule whatever they are.
  bool reads_encodings;
  double sign;  // 1, or -1 for a conversion that negates
  // What the op's stated arithmetic allows beyond the formula's code: some codes, and a share of the code's distance
  // from the output's zero.
  double codes;
  double relative;
  bool truncates;  // towards zero, where the others round
  // The ratios at which the op refuses, and the input zeros that it refuses.
  double lowest_ratio = 0, highest_ratio = HUGE_VAL;
  bool takes_input_zero = true;
  // What the op's rule adds to every code where it keeps the values, for the rows whose types do not say it.
  std::optional<int32_t> kept_shift = std::nullopt;
  // The record that the host prepares for the op, where it takes one.
  HostTensor (*record)(const TensorSpec& in, const TensorSpec& out) = nullptr;
};

// The record of the sliced requantization from signed 16 bits, as the host writes it: the ratio as a multiplier of
// 15 bits and a shift, the largest up to 7 that leaves the multiplier and the output's zero in 16 bits.
HostTensor signed_words_record(const TensorSpec& in, const TensorSpec& out) {
  const double ratio = double{in.quant.step} / out.quant.step;
  int shift = 7;
  while (shift > 0 && (std::ldexp(ratio, 15 + shift) > INT16_MAX || (out.quant.offset << shift) > INT16_MAX)) --shift;
  return HostTensor::from_record(
      "fi", std::array<int32_t, 3>{static_cast<int32_t>(std::lround(std::ldexp(ratio, 15 + shift))), shift,
                                   out.quant.offset << shift});
}

constexpr double kFloatCodes = 0.51, kFloatRelative = 0x1p-21;

const Conversion kConversions[] = {
    {"SignFlips8", "Cast(_flat)?@[fFcC](B\\.[fFcC]b|b\\.[fFcC]B)", false, 1, kFloatCodes, kFloatRelative, false},
    {"SignFlips16", "Cast(_flat)?@[fFcC](H\\.[fFcC]h|h\\.[fFcC]H)", false, 1, kFloatCodes, kFloatRelative, false},
    {"CastsOf32BitCodes", "Cast(_flat)?@[fF]([BH]\\.[fF]s|s\\.[fF]B)", false, 1, kFloatCodes, kFloatRelative, false, 0,
     HUGE_VAL, true, 0},
    {"Complements", "NullRequant_negative_b@[fFcC][BH]\\*2", false, -1, kFloatCodes, kFloatRelative, false},
    {"Quantize", "Quantize@[fF]B\\*2", true, 1, kFloatCodes, kFloatRelative, false},
    // The float product is cut towards zero, after a nudge of the ratio by 10^-7.
    {"RequantizeTo32Bits",
     "Requantize_(q16_to_int32|qu8_to_qi32)@[fF][si]\\.[fF][BHh]|Requantize_qu8_to_int32@[cC]i\\.[cC]B", true, 1, 1,
     0x1p-20, true},
    // A 16-bit multiplier of at least 11 bits; ratios above 1/2 or below 2^-11 are refused, as is a zero of the input.
    {"RequantizeFromSigned16", "Requantize_qi16_to_qu8@[fF]B\\.[fF]h", true, 1, 1, 0x1p-10, false, 0x1p-11, 0.5, false},
    // The record holds ratios below 1, and its words carry the zero of the input.
    {"RequantizeFromSigned16BySlices", "requantize_qi16_qu8_slice@[cC]B\\.[cC]h\\.fi", true, 1, 1, 0x1p-10, false, 0, 1,
     false, std::nullopt, signed_words_record},
};

// The rule's shift of the codes for the variants that have one: half the codes' range between signs, nothing between
// widths, and the complement for the negation.
std::optional<int32_t> kept_shift(const Conversion& conversion, char to, char from) {
  if (conversion.kept_shift) return conversion.kept_shift;
  if (conversion.sign < 0) return CodeRange::of(to).highest;  // the complement of the input's zero
  const bool flips = std::string_view("bBhH").find(to) != std::string_view::npos && to != from &&
                     std::tolower(to) == std::tolower(from);
  if (!flips) return std::nullopt;
  const int32_t half = to == 'b' || to == 'B' ? 128 : 32768;
  return std::islower(to) ? -half : half;
}

// The first elements that lie further from the formula than the conversion allows.
std::string misses(const Conversion& conversion, const std::vector<double>& got, const std::vector<double>& values,
                   Quantization out, CodeRange range, double allowed_codes, double relative) {
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double real = conversion.sign * values[i] / out.step;
    const double exact = out.offset + (conversion.truncates ? std::trunc(real) : real);
    const double allowed = allowed_codes + std::abs(real) * relative;
    const double low = std::clamp(exact - allowed, range.lowest, range.highest);
    const double high = std::clamp(exact + allowed, range.lowest, range.highest);
    if ((got[i] < low || got[i] > high) && count++ < 4) {
      wrong << "value " << values[i] << ": " << got[i] << " for " << std::clamp(exact, range.lowest, range.highest)
            << "; ";
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

struct Converted {
  int32_t status;
  std::string misses;
};

Converted convert(const Conversion& conversion, const Variant& variant, Quantization in, Quantization out,
                  double allowed_codes, double relative) {
  const char to = variant.types.at(0).back(), from = variant.types.at(1).back();
  // Plain 32-bit words hold the integer part of the value itself.
  if (to == 'i') out = {0, 1};
  const std::vector<double> codes = codes_of(from);
  const Dims dims{1, 1, 1, static_cast<uint32_t>(codes.size())};
  const HostTensor data = HostTensor::from_codes(variant.operand(1, dims, in), codes);
  const TensorSpec out_spec = variant.operand(0, dims, out);
  std::vector<HostTensor> inputs = {data};
  if (conversion.record) inputs.push_back(conversion.record(data.spec(), out_spec));
  const OpRun run = run_op(variant.signature, {out_spec}, inputs);
  if (run.status != 0) return {run.status, ""};
  return {0, misses(conversion, run.output().codes(), data.values(), out, CodeRange::of(to), allowed_codes, relative)};
}

class Conversions : public ::testing::TestWithParam<const Conversion*> {};

TEST_P(Conversions, FollowTheFormulaAtEveryStepRatio) {
  const Conversion& conversion = *GetParam();
  const std::vector<Variant> variants = variants_matching(conversion.pattern);
  ASSERT_FALSE(variants.empty()) << conversion.pattern << " matches nothing";
  const float out_step = 0.5f;
  for (const Variant& variant : variants) {
    const char to = variant.types.at(0).back(), from = variant.types.at(1).back();
    for (const double ratio : conversion.reads_encodings ? std::span(kRatios) : std::span<const double>()) {
      const std::vector<int32_t> zeros_in =
          conversion.takes_input_zero ? zeros_of(from) : std::vector<int32_t>{0, 32767};
      for (const int32_t zero_in : zeros_in) {
        for (const int32_t zero_out : zeros_of(to)) {
          const Quantization in{zero_in, static_cast<float>(ratio * out_step)}, out{zero_out, out_step};
          // Beyond what the record holds; and its words, not the input's encoding, say the zero, which the host
          // writes for signed codes whose zero is 0.
          if (conversion.record && (ratio >= conversion.highest_ratio || zero_in != 0)) continue;
          const bool refused = ratio < conversion.lowest_ratio || ratio > conversion.highest_ratio ||
                               (zero_in != 0 && !conversion.takes_input_zero);
          const Converted run = convert(conversion, variant, in, out, conversion.codes, conversion.relative);
          EXPECT_EQ(run.status, refused ? kUnsupported : 0)
              << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", " << zero_out;
          EXPECT_EQ(run.misses, "") << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", "
                                    << zero_out;
        }
      }
    }
    // Where the output's encoding is the one that the rule keeps the values in, the codes are exact.
    const std::optional<int32_t> shift = kept_shift(conversion, to, from);
    if (!shift) continue;
    for (const int32_t zero_out : zeros_of(to)) {
      const int64_t zero_in = conversion.sign < 0 ? *shift - int64_t{zero_out} : int64_t{zero_out} - *shift;
      if (zero_in < CodeRange::of(from).lowest || zero_in > CodeRange::of(from).highest) continue;
      for (const float step : {0x1p-20f, 0.77f, 0x1p20f}) {
        const Converted run =
            convert(conversion, variant, {static_cast<int32_t>(zero_in), step}, {zero_out, step}, 0, 0);
        EXPECT_EQ(run.status, 0) << variant.signature;
        EXPECT_EQ(run.misses, "") << variant.signature << " kept encoding, zero " << zero_out << " step " << step;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Conversions, ::testing::ValuesIn(each_row(kConversions)), RowName{});
const TableRows kConversionRows(kConversions);

// ---- 8-bit codes to 16-bit ones with a multiplier for each column or pixel

// The words that the host prepares for a scaled conversion: the ratio of each position as k m / 2^(n + 1), with a
// byte factor k, 16-bit multipliers m and the largest shift n that leaves them and the bias, the output's zero times
// 2^(n + 1), in their words. Codes count from 0, or from 128 on the signed path.
struct ScaledWords {
  uint32_t bias = 0;
  int32_t factor = 1, shift = 0;
  std::vector<double> multipliers;
};

std::optional<ScaledWords> scaled_words(const std::vector<double>& ratios, int32_t out_zero, bool is_signed) {
  const double largest = *std::ranges::max_element(ratios);
  const double bias_limit = is_signed ? INT32_MAX : UINT32_MAX;
  for (int shift = 62; shift >= 0; --shift) {
    const double scale = std::ldexp(1.0, shift + 1);
    const double factor = std::ceil(largest * scale / UINT16_MAX);
    if (factor > INT8_MAX || out_zero * scale > bias_limit) continue;
    ScaledWords words{static_cast<uint32_t>(out_zero * scale), static_cast<int32_t>(factor), shift, {}};
    for (const double ratio : ratios) words.multipliers.push_back(std::round(ratio * scale / factor));
    return words;
  }
  return std::nullopt;
}

struct Scaling {
  const char* name;
  const char* pattern;
  std::vector<int32_t> input_zeros;  // those that the op's paths serve
  bool per_pixel;                    // a multiplier for each row and column, not for each column alone
};

const Scaling kScalings[] = {
    {"ByColumn", "convert_w_scale@[cC]H\\.[cC]B\\.fi\\*2", {0}, false},
    {"ByColumnCentred", "convert_w_scale\\^010@[cC]H\\.[cC]B\\.fi\\*2", {0, 128}, false},
    {"ByPixel", "convert_hw_scale@[cC]H\\.[cC]B\\.fH\\.fi", {0, 128}, true},
};

// Each position's gain on the ratio of steps.
const double kGains[] = {1, 0.77, 1.37, 0x1p-3, 3, 1.01};

class ScaledConversions : public ::testing::TestWithParam<const Scaling*> {};

TEST_P(ScaledConversions, FollowTheFormulaAtEveryStepRatioTheirWordsHold) {
  const Scaling& scaling = *GetParam();
  const std::vector<Variant> variants = variants_matching(scaling.pattern);
  ASSERT_FALSE(variants.empty()) << scaling.pattern << " matches nothing";
  // Two rows of six columns, each pixel with every code along its depth.
  constexpr uint32_t kHeight = 2, kWidth = 6;
  const uint32_t positions = scaling.per_pixel ? kHeight * kWidth : kWidth;
  const Dims dims{1, kHeight, kWidth, 256};
  std::vector<double> codes(size_t{kHeight} * kWidth * 256);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = i % 256;
  const float out_step = 0.5f;
  for (const Variant& variant : variants) {
    for (const double ratio : kRatios) {
      for (const int32_t zero_in : scaling.input_zeros) {
        for (const int32_t zero_out : {0, 65535}) {
          std::vector<double> ratios;
          for (uint32_t p = 0; p < positions; ++p) ratios.push_back(ratio * kGains[p % std::size(kGains)]);
          const std::optional<ScaledWords> words = scaled_words(ratios, zero_out, zero_in != 0);
          if (!words) continue;  // beyond what the words hold
          const double largest = *std::ranges::max_element(ratios);
          const Quantization in{zero_in, static_cast<float>(ratio * out_step)};
          const HostTensor data = HostTensor::from_codes(variant.operand(1, dims, in), codes);
          std::vector<double> stored = words->multipliers;
          if (!scaling.per_pixel) stored.resize((kWidth + 3) / 4 * 4, 0);
          const HostTensor multipliers = HostTensor::from_codes(
              {scaling.per_pixel ? "fH" : "fi", {1, 1, 1, static_cast<uint32_t>(stored.size())}}, stored);
          const HostTensor constants = HostTensor::from_record(
              "fi", std::array<int32_t, 3>{static_cast<int32_t>(words->bias), words->factor, words->shift});
          const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {zero_out, out_step})},
                                   {data, multipliers, constants});
          ASSERT_EQ(run.status, 0) << variant.signature;
          const std::vector<double> got = run.output().codes();
          std::ostringstream wrong;
          int count = 0;
          for (size_t i = 0; i < codes.size(); ++i) {
            const size_t pixel = i / 256, position = scaling.per_pixel ? pixel : pixel % kWidth;
            const double exact = zero_out + ratios[position] * (codes[i] - zero_in);
            // The byte factor is shared, so each multiplier keeps the bits that the largest ratio leaves it.
            const double allowed =
                1 + std::abs(exact - zero_out) * 0x1p-14 + std::abs(codes[i] - zero_in) * largest * 0x1p-16;
            if ((got[i] < std::clamp(exact - allowed, 0.0, 65535.0) ||
                 got[i] > std::clamp(exact + allowed, 0.0, 65535.0)) &&
                count++ < 4) {
              wrong << "code " << codes[i] << " at " << position << ": " << got[i] << " for "
                    << std::clamp(exact, 0.0, 65535.0) << "; ";
            }
          }
          EXPECT_EQ(wrong.str(), "") << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", "
                                     << zero_out << " (" << count << ")";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ScaledConversions, ::testing::ValuesIn(each_row(kScalings)), RowName{});
const TableRows kScalingRows(kScalings);

}  // namespace conversions
}  // namespace vrek::testing

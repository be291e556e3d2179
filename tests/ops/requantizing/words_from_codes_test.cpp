// Ops whose codes decide or feed plain 32-bit words, and the draws of normal codes: words chosen by a condition or a
// mask, running sums of codes or words into words, and codes drawn from a normal law with a mean and a deviation in
// real values. Conditions and masks are truth values stored as codes (0 is false, whatever the encoding): rows run
// them under encodings over the codes' range and show that the words chosen stay the same. A running sum into words
// adds the integer nearest each element's value, with flags read as values; and the draws' codes, read through the
// output's encoding, have the mean and the deviation asked for. Encodings: zeros at both ends, next to them and inside
// the range, steps from 2^-20 to 243 that cannot hold 1.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace words_from_codes {

constexpr char kChosenWords[] = "Select@[fF]i\\.[fF]B\\.[fF]i\\*2";
constexpr char kMaskedIndices[] = "TopK_postprocess@[fF]i\\*2\\.[fF]B\\.[fF]i";
constexpr char kWordSums[] =
    "CumSum(\\.tcm)?@([cC]i\\*2|[cC]i\\.[cC]B|t\\*2)\\.fi\\.fB\\*2|CumSum_5d_batch_opt@f5i\\.f5B\\.fi\\.fB\\*2";
constexpr char kNormalDraws[] = "RandomNormalLike@[fF][BH]\\.[fF]i\\.t\\*3\\.fi";
const TableRows kRows{kChosenWords, kMaskedIndices, kWordSums, kNormalDraws};

HostTensor words(const std::vector<double>& values, Dims dims = {}, const char* type = "fi") {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(values.size())};
  return HostTensor::from_codes({type, dims}, values);
}

// ---- x where the condition's code is not 0, else y; the same words under every encoding of the condition.
TEST(ChosenWords, FollowTheConditionsCodesUnderEveryEncoding) {
  const std::vector<Variant> variants = variants_matching(kChosenWords);
  ASSERT_EQ(variants.size(), 8u);
  const Dims dims{1, 2, 3, 11};
  std::vector<double> conditions(66), x(66), y(66);
  for (size_t i = 0; i < 66; ++i) {
    conditions[i] = i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : double(i * 37 % 256);
    x[i] = 1000.0 * i - 30000;
    y[i] = -7.0 * i * i + INT32_MAX / 2;
  }
  for (const Variant& variant : variants) {
    for (const Quantization& q : drawn_encodings('B')) {
      const OpRun run = run_op(
          variant.signature, {variant.operand(0, dims)},
          {HostTensor::from_codes(variant.operand(1, dims, q), conditions),
           HostTensor::from_codes(variant.operand(2, dims), x), HostTensor::from_codes(variant.operand(3, dims), y)});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      std::vector<double> expected(66);
      for (size_t i = 0; i < 66; ++i) expected[i] = conditions[i] != 0 ? x[i] : y[i];
      EXPECT_EQ(run.output().codes(), expected) << describe_case(variant.signature, q);
    }
  }
}

// ---- The selected indices up to the first position whose mask code is 0, then the ties, largest first.
TEST(MaskedIndices, FollowTheMasksCodesUnderEveryEncoding) {
  const std::vector<Variant> variants = variants_matching(kMaskedIndices);
  ASSERT_EQ(variants.size(), 4u);
  struct Case {
    std::vector<double> ties, mask, expected;
  };
  const Case cases[] = {{{7, 8, 9, -1, -1}, {5, 4, 3, 0, 0}, {10, 11, 12, 9, 8}},
                        {{7, 8, 9, -1, -1}, {5, 4, 3, 2, 1}, {10, 11, 12, 13, 14}},
                        {{7, 8, 9, 6, 5}, {0, 0, 0, 0, 0}, {5, 6, 9, 8, 7}},
                        {{7, -1, -1, -1, -1}, {255, 0, 0, 0, 0}, {10, 7, -1, -1, -1}}};
  for (const Variant& variant : variants) {
    for (const Quantization& q : drawn_encodings('B')) {
      for (const Case& c : cases) {
        const Dims dims{1, 1, 1, 5};
        const OpRun run = run_op(variant.signature, {variant.operand(0, dims)},
                                 {HostTensor::from_codes(variant.operand(1, dims), c.ties),
                                  HostTensor::from_codes(variant.operand(2, dims, q), c.mask),
                                  HostTensor::from_codes(variant.operand(3, dims), {10, 11, 12, 13, 14})});
        ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
        EXPECT_EQ(run.output().codes(), c.expected) << describe_case(variant.signature, q);
      }
    }
  }
}

// ---- Running sums into words: each element adds the integer nearest its value (a word's value is itself); the
// flags are values, truncated, so a code that stands for 0 under its encoding is false.
TEST(WordSums, AddTheNearestIntegerOfEachValue) {
  const std::vector<Variant> variants = variants_matching(kWordSums);
  ASSERT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    const bool batch = variant.signature.starts_with("CumSum_5d_batch_opt");
    const std::string in_type = variant.types.at(1) == "t" ? "fB" : variant.types.at(1);
    const std::string out_type = variant.types.at(0) == "t" ? "fi" : variant.types.at(0);
    const bool from_codes = in_type.back() == 'B';
    const Dims dims = batch ? Dims{4, 1, 2, 3, 5} : Dims{1, 4, 3, 5};
    const size_t count = 4 * 3 * 5 * (batch ? 2 : 1), axis = batch ? 0 : 1;
    std::vector<double> codes(count);
    for (size_t i = 0; i < count; ++i) codes[i] = from_codes ? double(i * 97 % 256) : 1000.0 * i - 70000;
    // An exclusive flag that stands for 0 and a reverse flag that stands for 1 under the flags' encoding (1, 1/2).
    const Quantization flags{1, 0.5f};
    const bool reverse = !batch;
    const HostTensor exclusive_flag = HostTensor::from_codes({"fB", {1, 1, 1, 1}, flags}, {1});
    const HostTensor reverse_flag = HostTensor::from_codes({"fB", {1, 1, 1, 1}, flags}, {reverse ? 3.0 : 1.0});
    for (const Quantization& q : from_codes ? drawn_encodings('B') : std::vector<Quantization>{{0, 1}}) {
      // Steps whose multiples lie a tenth or more from the middle between integers.
      if (q.step != 1 && q.step != 0.6f && q.step != 243) continue;
      const HostTensor in =
          HostTensor::from_codes(from_codes ? TensorSpec{in_type, dims, q} : variant.operand(1, dims), codes);
      const OpRun run =
          run_op(variant.signature, {TensorSpec{out_type, dims}},
                 {in, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(axis)}), exclusive_flag, reverse_flag});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> got = run.output().codes(), values = in.values();
      // Lines along the axis: dims[axis] elements, `inner` apart.
      const size_t length = dims[axis];
      size_t inner = 1;
      for (size_t a = axis + 1; a < dims.size(); ++a) inner *= dims[a];
      for (size_t outer = 0; outer < count / (inner * length); ++outer) {
        for (size_t j = 0; j < inner; ++j) {
          double sum = 0;
          for (size_t step = 0; step < length; ++step) {
            const size_t k = reverse ? length - 1 - step : step;
            const size_t at = (outer * length + k) * inner + j;
            sum += std::nearbyint(values[at]);
            ASSERT_EQ(got[at], std::clamp(sum, double{INT32_MIN}, double{INT32_MAX}))
                << describe_case(variant.signature, q) << " element " << at;
          }
        }
      }
    }
  }
}

// ---- Normal codes: the draws, read through the output's encoding, have the requested mean and deviation.
TEST(NormalDraws, HaveTheMeanAndDeviationOfTheirValues) {
  const std::vector<Variant> variants = variants_matching(kNormalDraws);
  ASSERT_EQ(variants.size(), 8u);
  const auto number = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  const HostTensor seeds = RecordWords().word(21).word(0).word(3);
  constexpr uint32_t kCount = 1 << 15;
  for (const Variant& variant : variants) {
    const bool wide = variant.types.at(0).back() == 'H';
    const double top = wide ? 65535 : 255;
    for (const Quantization& q : drawn_encodings(wide ? 'H' : 'B')) {
      // A deviation of a twelfth of the codes (a sixth in bytes), about a mean that keeps six deviations inside them.
      const double deviation = q.step * top / (wide ? 24 : 12);
      const double room_below = q.offset - 0, room_above = top - q.offset;
      const double mean_codes = room_above >= room_below ? std::min(top / 2, q.offset + room_above / 2)
                                                         : std::max(top / 2, q.offset - room_below / 2);
      const double mean =
          (std::clamp(mean_codes, 6 * deviation / q.step, top - 6 * deviation / q.step) - q.offset) * q.step;
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 128, kCount / 128}, q)},
                               {HostTensor::from_codes(variant.operand(1, {1, 1, 1, 1}), {0}), number(0), number(mean),
                                number(deviation), seeds});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> values = run.output().values();
      const double got_mean = std::accumulate(values.begin(), values.end(), 0.0) / kCount;
      double squares = 0;
      for (const double v : values) squares += (v - got_mean) * (v - got_mean);
      const double got_deviation = std::sqrt(squares / kCount);
      // Codes round half up, so the mean lies within half a step, or within four standard errors.
      EXPECT_NEAR(got_mean, mean, std::max(0.5 * q.step, 4 * deviation / std::sqrt(double{kCount})))
          << describe_case(variant.signature, q);
      EXPECT_NEAR(got_deviation, deviation, 0.03 * deviation + 0.3 * q.step) << describe_case(variant.signature, q);
    }
  }
}

}  // namespace words_from_codes
}  // namespace vrek::testing

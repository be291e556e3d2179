// Stages that write the words of a later op from floats or codes, and the ops that read such words or predicates:
// biases in the sums of a convolution's output step, the quantization of a bias and its return to floats, the factors
// that fit a later product's key tokens to signed bytes about their zero, the last step of a global average, and the
// add that a predicate's value decides. Each runs every variant of its signatures over steps from 2^-20 to 2^10 (some
// that cannot hold 1), zeros at 0, inside the range and past it, and values of either sign past the words' reach,
// against the formula in double precision, within the rounding that the op's source states.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/io/input_fixture.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace word_stages {

constexpr char kBiasWords[] =
    "ConvLayer\\.opt\\.convert_bias_updateable@fs\\.t\\.ff\\*2\\.t\\.ni|"
    "ConvLayer\\.gen3\\.opt\\.convert_bias@fs\\.t\\.ff\\.(ni|fi)|ConvLayer\\.opt\\.convert_bias\\.simple@[fF]s\\.s4\\."
    "ff\\*2\\.t\\.ni";
constexpr char kBiasCodes[] = "requant_bias@fs\\.ff\\*2|dequantize_bias_dynamic@ff\\.fs\\.ff\\*2";
constexpr char kTokenFactors[] = "ConvLayer\\.opt\\.conv_scale_from_weights\\.mobilebert_token_k@ff\\.[cC]B";
constexpr char kAverages[] = "AvgPool\\.AccumPartials(\\.tcm)?@[cC][BH]\\.[fF]i\\.nf\\.ni\\*2";
constexpr char kConditionalAdds[] = "ConditionalAdd(\\.crt)?@[fFcC]e\\*3\\.qB";
constexpr char kPredicates[] = "AllTrue@qB\\.t|ToPredicate@qH\\.t";
constexpr char kSumsOfUpdates[] = "ScatterNd_add\\.u(8|16)_to_u32@[fF]i\\*2\\.[fF][BH]\\.fi";
constexpr char kGraphInputs[] = "\\*Input@(f[Bbh]|t)\\.s4\\*3\\.";
const TableRows kRows{kBiasWords,       kBiasCodes,  kTokenFactors,  kAverages,
                      kConditionalAdds, kPredicates, kSumsOfUpdates, kGraphInputs};

const float kSteps[] = {0x1p-20f, 0.77f * 0x1p-7f, 0.6f, 1, 0x1p10f};
const int32_t kWordZeros[] = {0, 12345, -70000};

HostTensor reals(const std::vector<double>& values) {
  return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

// Half away from zero, then an arithmetic shift right.
double rounded_and_shifted(double sums, int shift) { return std::floor(std::round(sums) / std::ldexp(1.0, shift)); }

const std::vector<double> kBiases = {0, 0.3, -0.3, 1000, -1000, 1e-3, -2.5e6, 7.5};
const std::vector<double> kFactors = {1, 1.5, 1.25, 1.75, 1, 1.5, 1.25, 1};
const std::vector<double> kChannelScales = {0x1p-20, 0.37, 3, 1, 0.6, 2, 0x1p-10, 0x1p-28};

// ---- Biases in sums of the output's step: round(bias / (step f) + offset / scale), shifted; a word past 32 bits is
// refused.
TEST(BiasWords, FollowTheFormulaOrRefuseAWordPast32Bits) {
  const std::vector<Variant> variants = variants_matching(kBiasWords);
  ASSERT_EQ(variants.size(), 5u);
  const auto channels = static_cast<uint32_t>(kBiases.size());
  for (const Variant& variant : variants) {
    const std::string& name = variant.signature;
    const bool simple = name.find(".simple") != std::string::npos, gen3 = name.find("gen3") != std::string::npos;
    for (const float step : kSteps) {
      for (const int32_t zero : kWordZeros) {
        for (const int32_t shift : gen3 ? std::vector<int32_t>{0, 16, 3} : std::vector<int32_t>{0, 2}) {
          const Quantization out{zero, step};
          // The one offset of the simple form, over a scale of 2^-28 past the words, or within them.
          const float offset = shift == 0 ? 37.5f : 1e-3f;
          std::vector<HostTensor> inputs;
          if (simple) {
            inputs = {HostTensor::shape({1, 1, 1, channels}), reals(kFactors), reals(kChannelScales),
                      HostTensor::scalar(offset), HostTensor::scalar(shift)};
          } else if (gen3) {
            inputs = {reals(kBiases), reals(kFactors),
                      variant.types.at(3) == "ni" ? HostTensor::scalar(shift)
                                                  : HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(shift)})};
          } else {
            inputs = {reals(kBiases), reals(kFactors), reals(kChannelScales), HostTensor::scalar(0.0f),
                      HostTensor::scalar(shift)};
          }
          const OpRun run = run_op(name, {variant.operand(0, {1, 1, 1, 32}, out)}, inputs);
          std::vector<double> expected(channels);
          bool beyond = false;
          for (size_t c = 0; c < channels; ++c) {
            if (simple) {
              expected[c] = rounded_and_shifted(offset / kChannelScales[c], shift);
            } else if (gen3) {
              const double sums = kBiases[c] / (std::ldexp(double{step}, std::max(shift, 0)) * kFactors[c]);
              expected[c] = shift == 16 ? std::round(sums) : std::trunc(sums);
            } else {
              expected[c] =
                  rounded_and_shifted(kBiases[c] / (double{step} * kFactors[c]) + zero / kChannelScales[c], shift);
            }
            beyond = beyond || std::abs(expected[c]) > INT32_MAX;
          }
          SCOPED_TRACE(name + " step " + std::to_string(step) + " zero " + std::to_string(zero) + " shift " +
                       std::to_string(shift));
          if (beyond) {
            EXPECT_EQ(run.status, kUnsupported);
            continue;
          }
          ASSERT_EQ(run.status, 0);
          const std::vector<double> got = run.output().codes();
          for (size_t c = 0; c < channels; ++c) {
            // The sums are formed in floats.
            EXPECT_NEAR(got[c], expected[c], 1 + std::abs(expected[c]) * 0x1p-22) << "channel " << c;
          }
        }
      }
    }
  }
}

// ---- A bias quantized into 32-bit codes, and 32-bit codes back to floats times two scales.
TEST(BiasCodes, QuantizeAndDequantizeAtEveryEncoding) {
  const auto channels = static_cast<uint32_t>(kBiases.size());
  for (const Variant& variant : variants_matching(kBiasCodes)) {
    for (const float step : kSteps) {
      for (const int32_t zero : kWordZeros) {
        const Quantization words{zero, step};
        SCOPED_TRACE(variant.signature + " step " + std::to_string(step) + " zero " + std::to_string(zero));
        if (variant.types.at(0) == "fs") {
          const OpRun run =
              run_op(variant.signature, {variant.operand(0, {1, 1, 1, channels}, words)}, {reals(kBiases), reals({1})});
          ASSERT_EQ(run.status, 0);
          const std::vector<double> got = run.output().codes();
          for (size_t c = 0; c < channels; ++c) {
            const double exact = std::clamp(zero + kBiases[c] / step, double{INT32_MIN}, double{INT32_MAX});
            EXPECT_NEAR(got[c], exact, 0.5 + std::abs(exact) * 0x1p-23) << "bias " << kBiases[c];
          }
        } else {
          const std::vector<double> codes = {0, 1, -1, 12345, -70000, INT32_MAX, INT32_MIN, 65536};
          const HostTensor in = HostTensor::from_codes({"fs", {1, 1, 1, channels}, words}, codes);
          const OpRun run = run_op(variant.signature, {{"ff", {1, 1, 1, channels}}}, {in, reals({0.25}), reals({3})});
          ASSERT_EQ(run.status, 0);
          const std::vector<double> got = run.output().values();
          for (size_t c = 0; c < channels; ++c) {
            const double exact = 0.75 * step * (codes[c] - zero);
            EXPECT_NEAR(got[c], exact, std::abs(exact) * 0x1p-21) << "code " << codes[c];
          }
        }
      }
    }
  }
}

// ---- The factor of each key token: its codes about the zero over that factor fit signed bytes, and a factor above 1
// is the least that fits them, to 12 bits.
TEST(TokenFactors, FitEachTokenAboutItsZeroIntoSignedBytes) {
  constexpr uint32_t kTokens = 32, kDepth = 32;
  std::vector<double> codes;
  for (uint32_t t = 0; t < kTokens; ++t) {
    for (uint32_t d = 0; d < kDepth; ++d) {
      const double spread = t % 4 == 0 ? 255 : t % 4 == 1 ? 100 : t % 4 == 2 ? 200 : 30;
      codes.push_back(std::floor(std::fmod(t * 37.0 + d * (spread / kDepth + 1), spread + 1)) +
                      (t % 8 == 5 ? 255 - spread : 0));
    }
  }
  const std::vector<Variant> variants = variants_matching(kTokenFactors);
  ASSERT_FALSE(variants.empty());
  for (const Variant& variant : variants) {
    for (const int32_t zero : {0, 1, 127, 128, 129, 254, 255}) {
      const HostTensor tokens =
          HostTensor::from_codes(variant.operand(1, {1, kTokens / 8, 8, kDepth}, {zero, 0.5f}), codes);
      const OpRun run = run_op(variant.signature, {{"ff", {1, 1, 1, kTokens}}}, {tokens});
      ASSERT_EQ(run.status, 0) << variant.signature;
      const std::vector<double> factors = run.output().values();
      for (uint32_t t = 0; t < kTokens; ++t) {
        const auto first = codes.begin() + t * kDepth;
        const double below = zero - *std::min_element(first, first + kDepth);
        const double above = *std::max_element(first, first + kDepth) - zero;
        const double least = std::max({1.0, below / 128, above / 127});
        EXPECT_GE(factors[t] * (1 + 0x1p-11), least) << variant.signature << " zero " << zero << " token " << t;
        EXPECT_LE(factors[t], least * (1 + 0x1p-11)) << variant.signature << " zero " << zero << " token " << t;
      }
    }
  }
}

// ---- A global average from partial sums of codes: the sums less count times the input's zero, times the factor, in
// the output's codes about its zero. The sum is rounded to a float's 24 bits, half away from zero, and the product to
// sixteenths beside 2^19 before its half rounds up.
TEST(GlobalAverages, GiveTheNearestCodeAboutTheOutputsZero) {
  constexpr uint32_t kParts = 3, kDepth = 5;
  const std::vector<double> partials = {1000, -3, 7, 123456, 99,  4, 9, 0, -5000, 1,
                                        2,    80, 1, 65535,  333, 0, 0, 0, 0,     0};
  const std::vector<Variant> variants = variants_matching(kAverages);
  ASSERT_FALSE(variants.empty());
  for (const Variant& variant : variants) {
    const double top = CodeRange::of(variant.types.at(0)).highest;
    for (const int32_t zero_out : {0, 1, static_cast<int32_t>(top / 2) + 1, static_cast<int32_t>(top)}) {
      for (const float factor : {1.0f / 49, 0.77f, 3.0f, 1.0f / 65536}) {
        for (const int32_t zero_in : {0, 128, 255}) {
          const Quantization out{zero_out, 0.5f};
          std::vector<double> laid(kParts * 4 * kDepth, 0);
          for (uint32_t p = 0; p < kParts; ++p) {
            for (uint32_t d = 0; d < kDepth; ++d)
              laid[(p * 4) * kDepth + d] = partials[(p * kDepth + d) % partials.size()];
          }
          const HostTensor parts = HostTensor::from_codes({variant.types.at(1), {1, kParts, 4, kDepth}}, laid);
          const OpRun run =
              run_op(variant.signature, {variant.operand(0, {1, 1, 1, kDepth}, out)},
                     {parts, HostTensor::scalar(factor), HostTensor::scalar(zero_in), HostTensor::scalar(49)});
          ASSERT_EQ(run.status, 0) << variant.signature;
          const std::vector<double> got = run.output().codes();
          for (uint32_t d = 0; d < kDepth; ++d) {
            double sum = -49.0 * zero_in;
            for (uint32_t p = 0; p < kParts; ++p) sum += laid[(p * 4) * kDepth + d];
            const double exact = std::clamp(zero_out + sum * factor, 0.0, top);
            EXPECT_NEAR(got[d], exact, 0.5 + 1.0 / 16 + std::abs(sum * factor) * 0x1p-23)
                << variant.signature << " zeros " << zero_in << ", " << zero_out << " factor " << factor;
          }
        }
      }
    }
  }
}

// ---- x + y where the predicate's value is exactly 1, else x: the value is read through the predicate's encoding.
TEST(ConditionalAdds, AddWhereThePredicateStandsForOne) {
  struct Predicate {
    double code;
    Quantization encoding;
    bool holds;
  };
  const Predicate kPredicates[] = {{1, {0, 1}, true},           {5, {3, 0.5f}, true},  {1, {0, 0.5f}, false},
                                   {0, {255, 0x1p-20f}, false}, {255, {254, 1}, true}, {2, {0, 1}, false},
                                   {129, {128, 1}, true},       {128, {128, 1}, false}};
  const std::vector<Variant> variants = variants_matching(kConditionalAdds);
  ASSERT_FALSE(variants.empty());
  const Dims dims{1, 2, 3, 33};
  for (const Variant& variant : variants) {
    const HostTensor x = HostTensor::random(variant.operand(1, dims), 1);
    const HostTensor y = HostTensor::random(variant.operand(2, dims), 2);
    for (const Predicate& p : kPredicates) {
      const HostTensor predicate = HostTensor::from_codes({"qB", {1, 1, 1, 1}, p.encoding}, {p.code});
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims)}, {x, y, predicate});
      ASSERT_EQ(run.status, 0) << variant.signature;
      const std::vector<double> got = run.output().values(), a = x.values(), b = y.values();
      for (size_t i = 0; i < got.size(); ++i) {
        const double exact = p.holds ? a[i] + b[i] : a[i];
        ASSERT_NEAR(got[i], exact, std::abs(exact) * 0x1p-10 + 0x1p-24)
            << variant.signature << " code " << p.code << " element " << i;
      }
    }
  }
}

// ---- Predicates: 1 or 0 for whether every element stands for 1 (to within 10^-5), and the first element's value,
// each written in the predicate's own encoding.
TEST(Predicates, WriteTheirTruthOrValueInThePredicatesEncoding) {
  const Quantization kEncodings[] = {{0, 1}, {3, 0.5f}, {255, 1}, {128, 0x1p-7f}, {1, 0.77f}, {65535, 0x1p-20f}};
  const HostTensor ones = HostTensor::from_values({"ff", {1, 1, 2, 3}}, {1, 1, 1, 1, 1, 1});
  const HostTensor mixed = HostTensor::from_values({"ff", {1, 1, 2, 3}}, {1, 1, 0.5, 1, 1, 1});
  const HostTensor codes = HostTensor::from_codes({"cB", {1, 1, 1, 2}, {10, 0.25f}}, {14, 200});
  for (const Quantization& encoding : kEncodings) {
    const double top = encoding.offset > 255 || encoding.step < 0x1p-8f ? 65535 : 255;
    const auto code_of = [&](double value, double highest) {
      return std::clamp(std::nearbyint(encoding.offset + value / encoding.step), 0.0, highest);
    };
    if (top == 255) {
      for (const auto& [in, truth] : {std::pair{ones, 1.0}, std::pair{mixed, 0.0}}) {
        const OpRun run = run_op("AllTrue@qB.t", {{"qB", {1, 1, 1, 1}, encoding}}, {in});
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.output().codes()[0], code_of(truth, 255)) << encoding.offset << " " << encoding.step;
      }
    }
    const OpRun run = run_op("ToPredicate@qH.t", {{"qH", {1, 1, 1, 1}, encoding}}, {codes});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes()[0], code_of(1.0, 65535)) << encoding.offset << " " << encoding.step;
  }
}

// ---- Sums of update rows, less the updates' zero, at the rows their indices name, in 32-bit words: in the updates'
// step about 0, as the reduction that follows takes them.
TEST(SumsOfUpdates, AddEachRowLessItsZeroWhereItsIndexPoints) {
  const std::vector<Variant> variants = variants_matching(kSumsOfUpdates);
  ASSERT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    const std::string& update_type = variant.types.at(2);
    const double top = CodeRange::of(update_type).highest;
    const std::string index_type = variant.types.at(1);
    // Rows 0 and 2 reach row 1; row 1 is outside; row 3 reaches row 3.
    const HostTensor indices = HostTensor::from_codes({index_type, {1, 1, 4, 1}}, {1, 4, 1, 3});
    for (const int32_t zero : {0, 1, static_cast<int32_t>(top / 2) + 1, static_cast<int32_t>(top)}) {
      const std::vector<double> codes = {top, 0, 1, top - 1, 7, 0, 0, top, 3, 1, 2, 3};
      const HostTensor updates = HostTensor::from_codes({update_type, {1, 1, 4, 3}, {zero, 0.37f}}, codes);
      const RecordWords record =
          ScatterNdParams{{1, 1, 4, 3}, 2, 1, update_type.back() == 'B' ? 1u : 2u, {1, 1, 4}}.record();
      const OpRun run = run_op(variant.signature, {{index_type, {1, 1, 4, 3}}}, {indices, updates, record.tensor()});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> expected(12, 0);
      for (size_t i = 0; i < 3; ++i) {
        expected[3 + i] = (codes[i] - zero) + (codes[6 + i] - zero);
        expected[9 + i] = codes[9 + i] - zero;
      }
      EXPECT_EQ(run.output().codes(), expected) << variant.signature << " zero " << zero;
    }
  }
}

// ---- A graph input in another encoding, or in floats, becomes codes of the input op's output through its values.
TEST(GraphInputs, TakeTheValuesOfAnInputInAnyEncoding) {
  const std::vector<Variant> variants = variants_matching(kGraphInputs);
  ASSERT_EQ(variants.size(), 4u);
  const Dims dims{1, 1, 3, 37};
  const std::vector<Dims> whole = {{}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (const Variant& variant : variants) {
    const std::string out_type = variant.types.at(0) == "t" ? "fB" : variant.types.at(0);
    const CodeRange range = CodeRange::of(out_type);
    for (const float step : {0x1p-20f, 0.77f, 0x1p10f}) {
      for (const int32_t zero : {int32_t(range.lowest), int32_t(range.highest), int32_t(range.lowest) + 1, 0}) {
        const Quantization out{zero, step};
        for (const TensorSpec& source_spec : {TensorSpec{"ff", dims}, TensorSpec{"fH", dims, {32768, 1.37f * step}},
                                              TensorSpec{"fB", dims, {3, 3 * step}}}) {
          const HostTensor source = HostTensor::random(source_spec, 7);
          const OpRun run =
              run_with_inputs(variant.signature, {{out_type, dims, out}},
                              {input_selector(0), HostTensor::shape(whole[1]), HostTensor::shape(whole[2])}, {source});
          ASSERT_EQ(run.status, 0) << variant.signature;
          const std::vector<double> got = run.output().codes(), values = source.values();
          for (size_t i = 0; i < got.size(); ++i) {
            const double exact = std::clamp(zero + values[i] / step, range.lowest, range.highest);
            ASSERT_NEAR(got[i], exact, 0.5 + std::abs(values[i] / step) * 0x1p-22)
                << variant.signature << " from " << source_spec.type << " step " << step << " zero " << zero;
          }
        }
      }
    }
  }
}

}  // namespace word_stages
}  // namespace vrek::testing

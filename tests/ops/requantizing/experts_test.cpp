// The steps of an expert on the records that the host prepares: its projections on the matrix unit, and the
// elementwise steps between them, the product of two 16-bit tensors and swish, over step ratios from 2^-20 to the
// largest that the records' multipliers hold, zero points at both ends and codes over the whole range, against the
// formula in double precision.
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
#include "tests/ops/requantizing/product_model.h"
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
// below 1/8. With both zeros at an end of the codes, the product of the two distances from them takes 33 bits.
const double kProductRatios[] = {0x1p-20, 0.77 * 0x1p-12, 0x1p-6, 0.1};
const ProductZeros kProductZeros[] = {{0, 32768, 65535}, {32768, 0, 0},     {65535, 32768, 0}, {32768, 32768, 32768},
                                      {0, 0, 0},         {65535, 65535, 0}, {0, 65535, 65535}};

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

// ---- The projections on the matrix unit: out = in * weights + biases

// The host hands each output's start over in a word of 32 bits, in units of 256 products: the input's zero times the
// weights, the bias and the output's zero carried over the scale. Scales where a start leaves it are not run.
constexpr uint32_t kInputs = 32, kOutputs = 8;
const double kProjectionScales[] = {0x1p-20, 0.77 * 0x1p-12, 0x1p-6, 0.3, 1.37, 0x1p5};

ExpertProjection projection_of(uint32_t bits, const TensorSpec& in, double scale, int32_t out_zero) {
  const HostTensor weights = HostTensor::from_formula({"fB", {1, 1, kInputs, kOutputs}}, [&](const Index& i) {
    const double code = std::round(product_model::weight_code(i[2], i[3], 255));
    return bits == 8 ? code : static_cast<double>(static_cast<int>(code) >> 4);
  });
  const float weight_step = bits == 8 ? 1.0f / 256 : 1.0f / 32;
  const auto out_step = static_cast<float>(in.quant.step * weight_step / scale);
  std::vector<float> biases;
  for (uint32_t c = 0; c < kOutputs; ++c) biases.push_back(static_cast<float>((c % 2 ? -300.5 : 1000.25) * out_step));
  return {weights, weight_step, biases, {"CH", {1, kDims[1], 4, kOutputs}, {out_zero, out_step}}, bits};
}

std::string projection_misses(uint32_t bits, double scale, int32_t in_zero, int32_t out_zero) {
  const TensorSpec in_spec{"CH", {1, kDims[1], 4, kInputs}, {in_zero, 0x1p-10f}};
  const ExpertProjection p = projection_of(bits, in_spec, scale, out_zero);
  const double sum_step = in_spec.quant.step * p.weight_step;
  for (uint32_t c = 0; c < kOutputs; ++c) {
    double weights = 0;
    for (uint32_t i = 0; i < kInputs; ++i) weights += p.weight(i, c);
    const double start = -in_zero * weights + p.biases[c] / sum_step + out_zero / scale;
    if (std::abs(start / 256) >= 0x1p31) return "";
  }
  std::vector<double> codes;
  for (size_t i = 0; i < size_t{kDims[1]} * 4 * kInputs; ++i) {
    codes.push_back(i < 512 ? std::round(65535.0 * i / 511) : std::fmod(std::round(65535 * 0.37 * i), 65536));
  }
  const HostTensor in = HostTensor::from_codes(in_spec, codes);
  GraphWriter graph;
  const TensorId out = project(graph, graph.preset(in), graph.constant(count_of(32)), p);
  const Inspection run = inspect(graph);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run[out].codes();
  std::vector<double> exact;
  for_each_index(p.output.dims, [&](const Index& at) {
    double sum = p.biases[at[3]];
    for (uint32_t i = 0; i < kInputs; ++i) {
      sum += in.value({0, at[1], at[2], static_cast<int>(i)}) * p.weight(i, at[3]) * p.weight_step;
    }
    exact.push_back(out_zero + sum / p.output.quant.step);
  });
  // The unit drops the low byte of the sums, and the start is rounded to whole units of 256 products.
  return codes_off(got, exact, [&](size_t i) { return 1 + 2 * 256 * scale + 0x1p-11 * std::abs(exact[i] - out_zero); });
}

TEST(ExpertProjections, FollowTheSumAtEveryScale) {
  for (const uint32_t bits : {8u, 4u}) {
    for (const double scale : kProjectionScales) {
      for (const auto& [in_zero, out_zero] : {std::pair{0, 65535}, std::pair{65535, 0}, std::pair{32768, 32768}}) {
        EXPECT_EQ(projection_misses(bits, scale, in_zero, out_zero), "")
            << bits << "-bit weights, scale " << scale << " zeros " << in_zero << ", " << out_zero;
      }
    }
  }
}

// ---- The projections in floats: y = in * weights + the low half of the bias word, rounded and limited to
// [0, 65535], then written at the output's step

// Eight inputs and three outputs: 8-bit weights in the packed order, byte (i / 4) * 128 + o * 4 + i % 4, and 4-bit
// ones two to a byte in the shuffled order, input i in the low nibble of byte o * 4 + i % 4 for i below 4 and in the
// high one above.
constexpr uint32_t kFloatInputs = 8, kFloatOutputs = 3;

int float_weight(uint32_t i, uint32_t o, bool four_bits) {
  const int code = static_cast<int>(std::round(product_model::weight_code(i, o, 255))) - 128;
  return four_bits ? code / 16 : code;
}

HostTensor float_weights(bool four_bits) {
  ByteVector bytes(256, 0);
  for (uint32_t i = 0; i < kFloatInputs; ++i) {
    for (uint32_t o = 0; o < kFloatOutputs; ++o) {
      const int w = float_weight(i, o, four_bits);
      if (!four_bits) {
        bytes[i / 4 * 128 + o * 4 + i % 4] = static_cast<uint8_t>(w);
      } else {
        bytes[o * 4 + i % 4] |= static_cast<uint8_t>((w & 0xF) << (i < 4 ? 0 : 4));
      }
    }
  }
  return HostTensor::from_storage({"fB", {1, 128, four_bits ? kFloatInputs / 2 : kFloatInputs, kFloatOutputs}}, bytes);
}

std::string float_projection_misses(const Variant& variant, float in_step, double ratio, int32_t in_zero,
                                    int32_t out_zero) {
  const bool four_bits = variant.signature.find("4bit") != std::string::npos;
  const Dims in_dims = {1, 8, 4, kFloatInputs}, out_dims = {1, 8, 4, kFloatOutputs};
  const TensorSpec in_spec = variant.operand(1, in_dims, {in_zero, in_step});
  const TensorSpec out_spec = variant.operand(0, out_dims, {out_zero, static_cast<float>(in_step / ratio)});
  std::vector<double> codes;
  for (size_t i = 0; i < 256; ++i)
    codes.push_back(i < 128 ? std::round(65535.0 * i / 127) : std::fmod(std::round(65535 * 0.37 * i), 65536));
  const HostTensor in = HostTensor::from_codes(in_spec, codes);
  const std::vector<double> bias_words = {0x7FFF0000 + 2000.0, 0x10000 + 65535.0, 40000};  // 2000, -1 and -25536
  const OpRun run = run_op(variant.signature, {out_spec},
                           {in, float_weights(four_bits),
                            HostTensor::from_values({"fi", {1, 1, 1, kFloatOutputs}}, bias_words), count_of(32)});
  if (run.status != 0) return "status " + std::to_string(run.status);
  std::vector<double> exact, allowed;
  for_each_index(out_dims, [&](const Index& at) {
    const auto o = static_cast<uint32_t>(at[3]);
    double t = static_cast<int16_t>(static_cast<uint32_t>(bias_words[o]) & 0xFFFF), magnitude = std::abs(t);
    for (uint32_t i = 0; i < kFloatInputs; ++i) {
      const double term = in.value({0, at[1], at[2], static_cast<int>(i)}) * float_weight(i, o, four_bits);
      t += term;
      magnitude += std::abs(term);
    }
    exact.push_back(out_zero + std::clamp(t, 0.0, 65535.0) / out_spec.quant.step);
    // y is rounded to a whole number, which single precision may take from a sum a little off.
    allowed.push_back(0.5 + 1e-3 + (0.5 + 0x1p-22 * magnitude) / out_spec.quant.step + 0x1p-22 * exact.back());
  });
  return codes_off(run.output().codes(), exact, [&](size_t i) { return allowed[i]; });
}

TEST(ExpertProjectionsInFloats, FollowTheSumAtEveryRatio) {
  const std::vector<Variant> variants = variants_matching("z?MoeConv1x1\\.qu16(\\.4bit)?(\\.tcm)?@[cCfF]H\\*2\\.t\\*3");
  ASSERT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    for (const float in_step : {0x1p-8f, 0.77f}) {
      for (const double ratio : {0x1p-20, 0.77 * 0x1p-6, 1.0, 1.37, 0x1p20}) {
        for (const auto& [in_zero, out_zero] : {std::pair{0, 65535}, std::pair{65535, 0}, std::pair{32768, 32768}}) {
          EXPECT_EQ(float_projection_misses(variant, in_step, ratio, in_zero, out_zero), "")
              << variant.signature << " input step " << in_step << " ratio " << ratio << " zeros " << in_zero << ", "
              << out_zero;
        }
      }
    }
  }
}

const TableRows kExpertRows{"z?MoeConv1x1\\.qu16(\\.4bit)?(\\.tcm)?@[cCfF]H\\*2\\.t\\*3",
                            "MoeConv1x1\\.qu16\\.gen3(\\.4bit)?\\.tcm@.*", "MoeMul_16\\.qu16(\\.tcm)?@.*",
                            "MoeSwish_16\\.qu16(\\.tcm)?@.*"};

}  // namespace expert_steps
}  // namespace vrek::testing

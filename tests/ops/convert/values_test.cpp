// Every conversion keeps the real values, across layouts, paddings and slices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/layers/requantize.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// A quantization for 8-bit codes and one for wider codes.
struct Encodings {
  Quantization bytes;
  Quantization words;
};

// These cover about -2.4 to 2.7 in bytes and -2.4 to 2.84 in words. Both fit inside kSecond's
// ranges, so requantizing from here to there does not saturate.
constexpr Encodings kFirst{{120, 0.02f}, {30000, 0.00008f}};
constexpr Encodings kSecond{{90, 0.027f}, {25000, 0.00011f}};
constexpr Encodings kAlike{{100, 0.02f}, {100, 0.02f}};
// The word offset is 100 * 256 and the word step is the byte step over 256, so a word code divided
// by 256 is the byte code for the same value.
constexpr Encodings kFiner{{100, 0.02f}, {25600, 0.02f / 256}};
constexpr Encodings kWithoutZero{{0, 1}, {0, 0.0001f}};

// The count pins how many registered variants the pattern finds, so a variant added, lost or
// renamed fails the test instead of going unnoticed.
struct Family {
  const char* name;
  const char* signatures;
  size_t count;
  double tolerance;  // in codes, or in values for floats
  Encodings out = kSecond;
  Encodings in = kFirst;
  ClipRange range = {};
};

const Family kFamilies[] = {
    {"Quantize", "Quantize(_[a-z0-9]+|.crt)?@.*", 86, 0.52},
    {"Dequantize", "Dequantize.*@.f.*", 16, 0.002},
    {"DequantizeToFloat16", "Dequantize.*@.e.*", 10, 0.004},
    {"Requantize", "(Requantize|Cast)@.*", 18, 0.51},
    {"ToQuantizedInt32", "Requantize_q.*@.s.*", 6, 1.01},
    {"ToPlainInt32", "Requantize_q16_to_int32@.i.*", 4, 1.01},
    {"FromSigned", "Requantize_qi16_to_qu8@.*", 2, 0.52, kSecond, kWithoutZero},
    {"LinearClip", "linearclip(\\^010)?@.*", 30, 0.8, kSecond, kFirst, {-1.08, 2.16}},
    {"Unclipped", "linearclip_simple_rq@.*", 6, 1.1},
    {"Updateable", "linearclip_updateable.*", 12, 0.8},
    {"UpdatedToEqual", "linearclip_updateable.*", 12, 1e-6, kFirst},
    {"SameQuantization", "linearclip_same@.*", 4, 1e-6, kAlike, kAlike},
    {"By256", "linearclip_256@.*", 8, 0.51, kFiner, kFiner},
};

TensorSpec operand(const Variant& variant, size_t index, const Encodings& encodings, const Dims& pad) {
  Quantization quant = variant.element_bytes(index) == 1 ? encodings.bytes : encodings.words;
  // Signed codes need an offset near or below zero: 30000 becomes -3750 and 120 becomes -15.
  if (variant.types[index].ends_with('b') || variant.types[index].ends_with('h')) quant.offset /= -8;
  return variant.operand(index, {2, 9, 35, 33}, quant, pad);
}

class Values : public ::testing::TestWithParam<Family> {};

// Runs each matching variant plain in one slice and, where its layouts allow, padded in three
// slices, then compares real values with the clamped input.
TEST_P(Values, SurviveEveryVariant) {
  const Family& family = GetParam();
  const std::vector<Variant> variants = variants_matching(family.signatures);
  EXPECT_EQ(variants.size(), family.count);

  for (const Variant& variant : variants) {
    for (const auto& [out_pad, in_pad] : {std::pair<Dims, Dims>{}, {{0, 2, 2, 0}, {0, 1, 3, 4}}}) {
      SCOPED_TRACE(variant.signature + (in_pad.empty() ? "" : ", padded"));
      // A signature with none of these letters after the @ has no operand that takes padding here,
      // so only its plain run is made.
      if (!in_pad.empty() && variant.signature.find_first_of("cCwWt", variant.signature.find('@')) == std::string::npos)
        continue;
      const TensorSpec out = operand(variant, 0, family.out, out_pad);
      const auto in = HostTensor::random(operand(variant, 1, family.in, in_pad), 1, -3, 5);
      std::vector<HostTensor> inputs = {in};
      // A third type in the signature is the record, built from the two quantizations and the
      // clipping range that this run uses.
      if (variant.types.size() > 2) inputs.push_back(linear_clip_record(in.spec(), out, family.range));

      const OpRun run = run_op(variant.signature, {out}, inputs, {.slices = in_pad.empty() ? 1u : 3u});
      ASSERT_EQ(run.status, 0);
      // For the last variant, splitting the work into three slices must not change a single code.
      if (&variant == &variants.back() && in_pad.empty()) {
        EXPECT_EQ(run_op(variant.signature, {out}, inputs, {.slices = 3}).output().codes(), run.output().codes());
      }
      const auto expected = [&](const Index& i) {
        return std::clamp(in.value(i), family.range.low, family.range.high);
      };
      // Codes made by way of float16 get another 1/16, half the spacing of float16 values between
      // 128 and 256.
      const bool through_float16 = variant.signature.starts_with("Quantize") && variant.element_bytes(0) == 1;
      EXPECT_LE(run.output().largest_error(expected), family.tolerance + (through_float16 ? 0.0625 : 0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, Values, ::testing::ValuesIn(kFamilies),
                         [](const auto& instance) { return instance.param.name; });

}  // namespace
}  // namespace vrek::testing

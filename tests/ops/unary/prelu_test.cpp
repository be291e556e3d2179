// PRelu: the float references, FastPRelu on the words of its slope generator, and prelu.opt on the host's twelve
// words, against the function in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/activation_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace prelu {

using ::testing::ElementsAre;

HostTensor number(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

std::vector<double> slope_words(const HostTensor& alpha, uint32_t depth, double numerator, double denominator,
                                double exponent) {
  const OpRun run = run_op("FastPRelu_ScaleGen@fi.t*4", {{"fi", {1, 1, 1, depth}}},
                           {alpha, number(numerator), number(denominator), number(exponent)});
  EXPECT_EQ(run.status, 0);
  return run.output().values();
}

double word(int32_t positive, int32_t negative) {
  return static_cast<int32_t>(static_cast<uint32_t>(positive) | static_cast<uint32_t>(negative) << 16);
}

TEST(PReluSlopes, WordsFromSlopesAndScales) {
  EXPECT_THAT(slope_words(number(0.25), 3, 1, 1, 0), ::testing::Each(word(32768, -8192)));
  EXPECT_THAT(slope_words(number(-1), 1, 1, 1, 0), ElementsAre(word(32768, 32767)));
  // A ratio of 2 saturates the positive side, a negative one gives 0; alpha per channel.
  const auto per_channel = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.5, -0.125});
  EXPECT_THAT(slope_words(per_channel, 2, 4, 1, 1), ElementsAre(word(65535, -32768), word(65535, 8192)));
  EXPECT_THAT(slope_words(number(0.5), 1, -1, 1, 0), ElementsAre(word(0, 16384)));
  // An alpha of neither 1 nor D channels is refused.
  const auto three = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1, 2, 3});
  EXPECT_EQ(
      run_op("FastPRelu_ScaleGen@fi.t*4", {{"fi", {1, 1, 1, 2}}}, {three, number(1), number(1), number(0)}).status,
      kShapeMismatch);
  // Nor is an alpha of D channels without a row to hold them.
  const auto hollow = HostTensor::random({"fB", {1, 8, 0, 2}}, 1);
  EXPECT_EQ(
      run_op("FastPRelu_ScaleGen@fi.t*4", {{"fi", {1, 1, 1, 2}}}, {hollow, number(1), number(1), number(0)}).status,
      kShapeMismatch);
}

// y = zo + r (x - zi) above the zero and zo + alpha r (x - zi) below, r the ratio of the steps.
double prelu_code(double code, double alpha, const Quantization& in, const Quantization& out) {
  const double x = (code - in.offset) * in.step;
  return std::clamp((x < 0 ? alpha * x : x) / out.step + out.offset, 0.0, 65535.0);
}

TEST(FastPRelu, FixedPointAndReferenceAgreeWithTheFunction) {
  const Quantization in{32768, 1.0f / 2048}, out{20000, 1.0f / 4096};
  const uint32_t depth = 40;
  std::vector<double> slopes(depth);
  for (uint32_t d = 0; d < depth; ++d) slopes[d] = 0.05 * d - 0.95;  // the negative side holds up to 1
  const HostTensor alpha = HostTensor::from_values({"ff", {1, 1, 1, depth}}, slopes);
  // The ratio of steps, 2, as 2 / 1, with the exponent 1 both here and in the word: c0 = 2 / 2 * 32768, shifted 14.
  const auto words = HostTensor::from_values({"fi", {1, 1, 1, depth}}, slope_words(alpha, depth, 2, 1, 1));
  const auto exponent = [](int32_t k) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(k)}); };
  const HostTensor zeros = HostTensor::from_values({"fi", {1, 1, 1, depth}}, std::vector<double>(depth, 0));
  struct Case {
    const char* signature;
    const char* type;
    Dims pad;
    int32_t k;
    bool words_read;
  };
  const Case kCases[] = {
      {"FastPRelu@cH*2.fi*2.t", "cH", {}, 1, true},
      {"FastPRelu.tcm@CH*2.fi*2.t", "CH", {}, 1, true},
      {"FastPRelu@cH*2.fi*2.t", "cH", {0, 0, 1, 0}, 1, false},   // the first element inside its block
      {"FastPRelu@cH*2.fi*2.t", "cH", {0, 0, 0, 32}, 1, false},  // more channel blocks than the depth needs
      {"FastPRelu@cH*2.fi*2.t", "cH", {}, 16, false},
      {"FastPRelu@fH*2.fi*2.t", "fH", {}, 1, false},
      {"FastPRelu@FH*2.fi*2.t", "FH", {}, 1, false},
      {"FastPRelu.tcm@FH*2.fi*2.t", "FH", {}, 1, false},
  };
  for (const Case& example : kCases) {
    SCOPED_TRACE(std::string(example.signature) + " " + std::to_string(example.k));
    const TensorSpec spec{example.type, {1, 16, 128, depth}, in, example.pad};
    const std::vector<double> codes = every_code(65536, 16 * 128 * depth);
    const HostTensor x = HostTensor::from_codes(spec, codes);
    // Where the words are not read, zeros in their place change nothing.
    const HostTensor& given = example.words_read ? words : zeros;
    const OpRun run =
        run_op(example.signature, {{example.type, spec.dims, out}}, {x, exponent(example.k), given, alpha});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    for (size_t i = 0; i < codes.size(); ++i) {
      // The fixed point truncates the negative side's word, a unit of which is 2^-14 output steps for each input
      // step here, and rounds half up.
      const double exact = prelu_code(codes[i], slopes[i % depth], in, out);
      ASSERT_NEAR(results[i], exact, 1.01 + std::fabs(codes[i] - in.offset) / 16384) << i;
    }
  }

  // Worked words: a positive factor of 1 at k = 1 gives zo + (d + 2^13) / 2^14, rounded down; k = 15 still reads the
  // words, with no half added; fewer words than channels are refused.
  const TensorSpec five{"cH", {1, 1, 1, 5}, in};
  const auto x = HostTensor::from_codes(five, {32768, 32768 + 8191, 32768 + 8192, 32768 + 24576, 0});
  const auto ones = HostTensor::from_values({"fi", {1, 1, 1, 5}}, std::vector<double>(5, word(1, 0)));
  const OpRun rounded = run_op("FastPRelu@cH*2.fi*2.t", {{"cH", five.dims, out}}, {x, exponent(1), ones, alpha});
  EXPECT_THAT(rounded.output().codes(), ElementsAre(20000, 20000, 20001, 20002, 20000));
  const auto nothing = HostTensor::from_values({"fi", {1, 1, 1, 5}}, std::vector<double>(5, 0));
  const OpRun unshifted = run_op("FastPRelu@cH*2.fi*2.t", {{"cH", five.dims, out}}, {x, exponent(15), nothing, alpha});
  EXPECT_THAT(unshifted.output().codes(), ::testing::Each(20000));
  const auto one_word = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {word(1, 0)});
  EXPECT_EQ(run_op("FastPRelu@cH*2.fi*2.t", {{"cH", five.dims, out}}, {x, exponent(1), one_word, alpha}).status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
}

TEST(PReluReference, FloatsCodesAndBroadcasts) {
  const TensorSpec floats{"ff", {1, 1, 1, 3}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const OpRun run = run_op("PRelu@ff*3", {floats}, {HostTensor::from_values(floats, {-2, 3, nan}), number(0.1)});
  const std::vector<double> values = run.output().values();
  EXPECT_FLOAT_EQ(values[0], -0.2f);
  EXPECT_EQ(values[1], 3);
  EXPECT_TRUE(std::isnan(values[2]));
  // An input of batch 1 is read at batch 0 for both batches of the output; alpha per channel; codes saturate.
  const TensorSpec in{"cH", {1, 1, 2, 2}, {1000, 0.5f}};
  const auto x = HostTensor::from_codes(in, {990, 1010, 0, 65535});
  const auto alpha = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.5, 3});
  const OpRun codes = run_op("PRelu@cH*2.ff", {{"cH", {2, 1, 2, 2}, {1000, 0.5f}}}, {x, alpha});
  EXPECT_THAT(codes.output().codes(), ElementsAre(995, 1010, 500, 65535, 995, 1010, 500, 65535));
  const OpRun any = run_op("PRelu@t*3", {{"fB", {1, 1, 2, 2}, {100, 1.0f}}}, {x, alpha});
  EXPECT_THAT(any.output().codes(), ElementsAre(98, 105, 0, 255));
}

TEST(PReluWords, EightAndSixteenBitsOverEveryCode) {
  struct Case {
    const char* pattern;
    size_t count;
    bool halfwords;
    Quantization in, alpha, out;
  };
  const Case kCases[] = {
      {"prelu\\.opt@.B.*", 10, false, {128, 0.05f}, {100, 0.01f}, {30, 0.04f}},
      {"prelu\\.opt@.H.*", 7, true, {32768, 1.0f / 2048}, {30000, 1.0f / 16384}, {20000, 1.0f / 2048}},
  };
  for (const Case& example : kCases) {
    const auto variants = variants_matching(example.pattern);
    EXPECT_EQ(variants.size(), example.count);
    const size_t codes_count = example.halfwords ? 65536 : 256;
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.signature);
      const uint32_t depth = 32;
      const uint32_t width = static_cast<uint32_t>(codes_count / depth / 8);
      const TensorSpec in = variant.operand(1, {1, 8, width, depth}, example.in, {0, 1, 2, 0});
      const TensorSpec alpha = variant.operand(2, {1, 1, 1, depth}, example.alpha);
      std::vector<double> alpha_codes(depth);
      for (uint32_t d = 0; d < depth; ++d) alpha_codes[d] = example.alpha.offset + (d * 37 % 64) * 2.0 - 60;
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, in.dims, example.out)},
                 {HostTensor::from_codes(in, every_code(codes_count)), HostTensor::from_codes(alpha, alpha_codes),
                  prelu_words(example.in, example.alpha, example.out, example.halfwords)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      const double top = example.halfwords ? 65535 : 255;
      for (size_t code = 0; code < codes_count; ++code) {
        const double a = (alpha_codes[code % depth] - example.alpha.offset) * example.alpha.step;
        const double x = (double(code) - example.in.offset) * example.in.step;
        const double exact = std::clamp((x < 0 ? a * x : x) / example.out.step + example.out.offset, 0.0, top);
        ASSERT_NEAR(results[code], exact, 1) << code;
      }
    }
  }
  // Per-channel alpha on blocked tensors: without padding and with the first element inside its block, the same codes.
  const Quantization quant{128, 0.05f}, slope_quant{100, 0.01f}, out_quant{30, 0.04f};
  const TensorSpec plain{"cB", {1, 5, 9, 40}, quant}, padded{"cB", plain.dims, quant, {0, 3, 5, 0}};
  const TensorSpec slopes{"fB", {1, 1, 1, 40}, slope_quant};
  const HostTensor some = HostTensor::random(plain, 8), alpha = HostTensor::random(slopes, 9);
  const auto run_with = [&](const TensorSpec& in) {
    return run_op("prelu.opt@cB*2.fB.fi", {{"cB", in.dims, out_quant, in.pad}},
                  {HostTensor::from_codes(in, some.codes()), alpha, prelu_words(quant, slope_quant, out_quant, false)})
        .output()
        .codes();
  };
  EXPECT_EQ(run_with(plain), run_with(padded));
  // The zero takes the positive side; a short record is refused.
  const TensorSpec one{"fB", {1, 1, 1, 1}, {128, 0.05f}};
  const auto words = prelu_words({128, 0.05f}, {0, 1}, {30, 0.04f}, false);
  EXPECT_THAT(
      run_op("prelu.opt@fB*3.fi", {one}, {HostTensor::from_codes(one, {128}), HostTensor::from_codes(one, {0}), words})
          .output()
          .codes(),
      ElementsAre(30));
  EXPECT_EQ(run_op("prelu.opt@fB*3.fi", {one},
                   {HostTensor::from_codes(one, {128}), HostTensor::from_codes(one, {0}), RecordWords().word(1)})
                .status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
}

TEST(PReluWords, ScaledAlphaAndItsPrescale) {
  // Words by hand: the ratio 0.5 of the steps as 0.5 * 256 * 2^7 = 16384 in Q15 after a right shift of 7.
  RecordWords words;
  for (const int32_t w : {0, 0, 0, 0, 128, 40, 0, 0, 16384, 0, 7, 0}) words.word(static_cast<uint32_t>(w));
  // alpha's real value a becomes a * 2^15, times w9 = 32768 * 2^-(w7 + 15 - w2 - w11) = 2^-0: alpha in Q15 times 0.5.
  RecordWords prescale;
  for (const int32_t w : {0, 0, 1, 0, 0, 0, 0, 1, 0, 16384, 0, 0}) prescale.word(static_cast<uint32_t>(w));
  const TensorSpec alpha{"fB", {1, 1, 1, 4}, {100, 0.01f}};
  const OpRun scaled = run_op("prescale_alpha_ref@fh.fB.fi", {{"fh", alpha.dims}},
                              {HostTensor::from_codes(alpha, {100, 150, 110, 50}), prescale});
  // a = 0 stores -1; 0.5 becomes 0.5 * 2^15 * 0.5 = 8192; 0.1 gives 1638; -0.5 the complement of 8192.
  ASSERT_THAT(scaled.output().codes(), ElementsAre(-1, 8192, 1638, -8193));
  // w11 = 1 halves alpha first and shortens the shift by one: the same factors.
  RecordWords halved;
  for (const int32_t w : {0, 0, 1, 0, 0, 0, 0, 1, 0, 16384, 0, 1}) halved.word(static_cast<uint32_t>(w));
  EXPECT_THAT(run_op("prescale_alpha_ref@fh.fB.fi", {{"fh", alpha.dims}},
                     {HostTensor::from_codes(alpha, {100, 150, 110, 50}), halved})
                  .output()
                  .codes(),
              ElementsAre(-1, 8192, 1638, -8193));
  // A shift below 0 (w7 + 15 - w2 = -1) doubles, up to the largest 16-bit value: 0.25 and 0.5 in Q15, times w9 = 1.
  RecordWords doubled;
  for (const int32_t w : {0, 0, 16, 0, 0, 0, 0, 0, 0, 1, 0, 0}) doubled.word(static_cast<uint32_t>(w));
  const TensorSpec two{"fB", {1, 1, 1, 2}, alpha.quant};
  EXPECT_THAT(
      run_op("prescale_alpha_ref@fh.fB.fi", {{"fh", two.dims}}, {HostTensor::from_codes(two, {125, 150}), doubled})
          .output()
          .codes(),
      ElementsAre(16384, 32767));

  const TensorSpec in{"fB", {1, 1, 1, 4}, {128, 1.0f}};
  const auto x = HostTensor::from_codes(in, {138, 118, 118, 118});
  const TensorSpec slopes{"fh", alpha.dims};
  const OpRun run = run_op("prelu.opt.scaled@fB*2.fh.fi", {{"fB", in.dims}},
                           {x, HostTensor::from_codes(slopes, scaled.output().codes()), words});
  // Above: 40 + 10 * 0.5. Below, -10 times alpha times the ratio, halves rounded up: 0, -2.5, -0.5, +2.5.
  EXPECT_THAT(run.output().codes(), ElementsAre(45, 38, 40, 43));

  // An offset of 200 << 7 = 25600 and 127 * 128 * 32767 / 32768 = 16255 above it saturate at 32767 in 16 bits.
  RecordWords high;
  for (const int32_t w : {0, 0, 0, 0, 128, 200, 0, 0, 32767, 0, 7, 0}) high.word(static_cast<uint32_t>(w));
  const auto top = HostTensor::from_codes(in, {255, 255, 255, 255});
  EXPECT_THAT(run_op("prelu.opt.scaled@fB*2.fh.fi", {{"fB", in.dims}},
                     {top, HostTensor::from_codes(slopes, {0, 0, 0, 0}), high})
                  .output()
                  .codes(),
              ::testing::Each(255));
}

// The 16-bit form's eighths are rounded half up: with a Q31 factor of nearly 1 and alpha's code 1 about a zero of 0,
// x below w4 = 100 gives (8000 + x - 100 + 4) / 8.
TEST(PReluWords, HalfwordEighthsRoundHalfUp) {
  RecordWords words;
  for (const int32_t w : {INT32_MAX, INT32_MAX, 0, 0, 100, 1000, 0, 0, 8000, 0, 0, 0}) {
    words.word(static_cast<uint32_t>(w));
  }
  const TensorSpec in{"fH", {1, 1, 1, 5}};
  const OpRun run = run_op("prelu.opt@fH*3.fi", {in},
                           {HostTensor::from_codes(in, {97, 99, 100, 104, 92}),
                            HostTensor::from_codes(in, std::vector<double>(5, 1)), words});
  EXPECT_THAT(run.output().codes(), ElementsAre(1000, 1000, 1000, 1004, 999));
}

// Words at the ends of their range: the distance from the zero and its product wrap in 32 bits, and a shift of 32
// takes its rounding from the sign bit.
TEST(PReluWords, ExtremeWordsWrapInThirtyTwoBits) {
  const auto record = [](std::initializer_list<uint32_t> values) {
    RecordWords words;
    for (const uint32_t w : values) words.word(w);
    return words;
  };
  const TensorSpec in{"fB", {1, 1, 1, 4}};
  const HostTensor x = HostTensor::from_codes(in, {0, 1, 100, 255});
  // A zero of -2^31 puts every code below it, 2^31 + c from it; twice that wraps to 2c, and halved it is c again.
  const OpRun bytes = run_op(
      "prelu.opt@fB*3.fi", {{"fB", in.dims}},
      {x, HostTensor::from_codes(in, {2, 2, 2, 2}), record({0, 1u << 30, 0, 0, 0x80000000u, 0, 0, 0, 0, 0, 0, 0})});
  ASSERT_EQ(bytes.status, 0);
  EXPECT_THAT(bytes.output().codes(), ElementsAre(0, 1, 100, 255));
  // Shifted right by 32, every sum leaves 0 or -1.
  const OpRun scaled = run_op("prelu.opt.scaled@fB*2.fh.fi", {{"fB", in.dims}},
                              {x, HostTensor::from_codes({"fh", in.dims}, {16384, -16384, 16384, 100}),
                               record({0, 0, 0, 0, 0x80000000u, 40, 0, 0, 16384, 0, 32, 0})});
  ASSERT_EQ(scaled.status, 0);
  EXPECT_THAT(scaled.output().codes(), ::testing::Each(0.0));
}

}  // namespace prelu
}  // namespace vrek::testing

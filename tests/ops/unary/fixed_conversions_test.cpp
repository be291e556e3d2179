// Fixed-point codes to float16 with a scale for each channel, and 8-bit codes to 16-bit with multipliers for each
// column or pixel, against values worked by hand and a plain formula.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace fixed_conversions {

using ::testing::ElementsAre;

RecordWords scales(std::initializer_list<float> values) {
  RecordWords words;
  for (const float value : values) words.real(value);
  return words;
}

TEST(FixedToHalf, OffsetCodesTimesTheirChannelsScale) {
  // Two rows of three channels: a depth below any chunk, each row on its own.
  const TensorSpec bytes{"fB", {1, 1, 2, 3}, {7, 0.1f}};  // the tensor's zero offset is not used
  const OpRun eight = run_op("convert_d_sfxp8_to_fp16@fe.fB.fi", {{"fe", bytes.dims}},
                             {HostTensor::from_codes(bytes, {128, 255, 0, 0, 129, 200}), scales({3, 0.5f, 1})});
  EXPECT_THAT(eight.output().values(), ElementsAre(0, 63.5, -128, -384, 0.5, 72));
  const TensorSpec halves{"FH", {1, 1, 1, 2}};
  const OpRun sixteen = run_op("convert_d_sfxp16_to_fp16@Fe.FH.fi", {{"Fe", halves.dims}},
                               {HostTensor::from_codes(halves, {32768, 0}), scales({5, 0x1p-15f})});
  EXPECT_THAT(sixteen.output().values(), ElementsAre(0, -1));
  const TensorSpec words{"fs", {1, 1, 1, 3}};
  const double inf = std::numeric_limits<double>::infinity();
  const OpRun wide = run_op("convert_d_sfxp32_to_fp16@fe.fs.fi", {{"fe", words.dims}},
                            {HostTensor::from_codes(words, {100000, -100000, 3}), scales({1, 1, 0.25f})});
  EXPECT_THAT(wide.output().values(), ElementsAre(inf, -inf, 0.75));
  // Fewer scales than channels are refused.
  EXPECT_EQ(run_op("convert_d_sfxp32_to_fp16@fe.fs.fi", {{"fe", words.dims}},
                   {HostTensor::from_codes(words, {1, 2, 3}), scales({1, 1})})
                .status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
}

RecordWords constants(int32_t bias, int32_t factor, int32_t shift) {
  return RecordWords()
      .word(static_cast<uint32_t>(bias))
      .word(static_cast<uint32_t>(factor))
      .word(static_cast<uint32_t>(shift));
}

// (q k m + bias) / 2 rounded down, then shifted right with rounding: signed about 128 where `centred`, and with the
// product of q and k cut to 16 bits and the bias unsigned where not.
double scaled_code(double q, double k, double m, int32_t bias_word, int shift, bool centred) {
  const double bias = centred ? static_cast<double>(bias_word) : static_cast<double>(static_cast<uint32_t>(bias_word));
  const double t = centred ? (q - 128) * k : std::fmod(q * k + 65536, 65536);
  const double average = std::floor((t * m + bias) / 2);
  return std::clamp(std::floor((average + (shift > 0 ? std::ldexp(1, shift - 1) : 0)) / std::ldexp(1, shift)), 0.0,
                    65535.0);
}

TEST(ScaledConvert, ColumnMultipliersOnBothPaths) {
  const Dims dims = {1, 3, 6, 35};
  std::vector<double> multipliers;
  for (uint32_t w = 0; w < 8; ++w) multipliers.push_back(0x10000 * 77 + 300 + 50 * w);  // the high halves are not read
  const HostTensor column_words = HostTensor::from_values({"fi", {1, 1, 1, 8}}, multipliers);
  for (const int32_t offset : {0, 128}) {
    const TensorSpec in{"cB", dims, {offset, 0.1f}, {0, 1, 3, 0}};
    const HostTensor x = HostTensor::random(in, 3);
    const std::vector<double> codes = x.codes();
    for (const char* signature : {"convert_w_scale@cH.cB.fi*2", "convert_w_scale^010@cH.cB.fi*2"}) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(offset));
      const bool centred = offset != 0 && signature[15] == '^';
      const OpRun run = run_op(signature, {{"cH", dims}}, {x, column_words, constants(5000, 3, 2)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      for (size_t i = 0; i < codes.size(); ++i) {
        const size_t w = i / dims[3] % dims[2];
        ASSERT_EQ(results[i], scaled_code(codes[i], 3, 300 + 50 * w, 5000, 2, centred)) << i;
      }
    }
  }
  // A shift of 64 takes every sum, negative ones too, to 0: its rounding half is 2^63.
  const TensorSpec centred_in{"cB", {1, 1, 2, 1}, {128, 0.1f}};
  const OpRun far = run_op("convert_w_scale^010@cH.cB.fi*2", {{"cH", centred_in.dims}},
                           {HostTensor::from_codes(centred_in, {0, 255}), column_words, constants(5000, 3, 64)});
  ASSERT_EQ(far.status, 0);
  EXPECT_THAT(far.output().codes(), ElementsAre(0, 0));
  // k = 1, m = 2, no bias, n = 1: 100 gives 200 / 2 = 100, then (100 + 1) / 2 = 50. The top saturates.
  const TensorSpec in{"CB", {1, 1, 2, 1}, {0, 1}};
  const OpRun worked = run_op("convert_w_scale@CH.CB.fi*2", {{"CH", in.dims}},
                              {HostTensor::from_codes(in, {100, 255}),
                               HostTensor::from_values({"fi", {1, 1, 1, 4}}, {2, 60000, 0, 0}), constants(0, 1, 1)});
  EXPECT_THAT(worked.output().codes(), ElementsAre(50, 65535));
  // Odd sums lose their half before the shift, which here is 0: 303 / 2 and 35 / 2.
  const OpRun odd = run_op("convert_w_scale@CH.CB.fi*2", {{"CH", in.dims}},
                           {HostTensor::from_codes(in, {101, 7}),
                            HostTensor::from_values({"fi", {1, 1, 1, 4}}, {3, 5, 0, 0}), constants(0, 1, 0)});
  EXPECT_THAT(odd.output().codes(), ElementsAre(151, 17));
  const TensorSpec centred{"CB", in.dims, {128, 1}};
  const OpRun odd_centred = run_op("convert_w_scale^010@CH.CB.fi*2", {{"CH", in.dims}},
                                   {HostTensor::from_codes(centred, {129, 133}),
                                    HostTensor::from_values({"fi", {1, 1, 1, 4}}, {3, 3, 0, 0}), constants(0, 1, 0)});
  EXPECT_THAT(odd_centred.output().codes(), ElementsAre(1, 7));
  // Fewer than a whole group of four multipliers is refused.
  EXPECT_EQ(run_op("convert_w_scale@CH.CB.fi*2", {{"CH", in.dims}},
                   {HostTensor::from_codes(in, {1, 2}), HostTensor::from_values({"fi", {1, 1, 1, 2}}, {1, 1}),
                    constants(0, 1, 0)})
                .status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
}

// The constant words at the ends of what they hold, on both paths: byte factors of either sign and 0, biases at both
// ends of 32 bits, signed and unsigned, and right shifts from 0 until no bit of the sum is left, with multipliers at
// the ends of theirs and every code; each code is the formula's, its sums never wrapping. Below 34 places the formula
// is exact in double, and from there on the rounding half alone decides.
TEST(ScaledConvert, EveryConstantWordAtItsEnds) {
  const std::vector<double> kMultipliers = {0, 1, 2, 7, 255, 32768, 40000, 65535};
  constexpr int32_t kFactors[] = {-128, -1, 0, 1, 3, 127};
  constexpr int32_t kBiases[] = {0, 1, -1, INT32_MAX, INT32_MIN};
  constexpr int kShifts[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 34, 62, 63, 64, 65, 100};
  const Dims dims = {1, 8, 8, 32};
  // Every code at every column: 32 h + c at row h and channel c.
  std::vector<double> codes;
  for (int i = 0; i < 8 * 8 * 32; ++i) codes.push_back(i / 256 * 32 + i % 32);
  const HostTensor column_words = HostTensor::from_values({"fi", {1, 1, 1, 8}}, kMultipliers);
  for (const bool centred : {false, true}) {
    const HostTensor x = HostTensor::from_codes({"cB", dims, {centred ? 128 : 0, 0.1f}}, codes);
    for (const int32_t k : kFactors) {
      for (const int32_t bias : kBiases) {
        for (const int shift : kShifts) {
          const OpRun run =
              run_op("convert_w_scale^010@cH.cB.fi*2", {{"cH", dims}}, {x, column_words, constants(bias, k, shift)});
          ASSERT_EQ(run.status, 0);
          const std::vector<double> results = run.output().codes();
          for (size_t i = 0; i < codes.size(); ++i) {
            ASSERT_EQ(results[i], scaled_code(codes[i], k, kMultipliers[i / 32 % 8], bias, shift, centred))
                << "at " << i << " code " << codes[i] << " k " << k << " bias " << bias << " shift " << shift
                << (centred ? " centred" : "");
          }
        }
      }
    }
  }
}

TEST(ScaledConvert, PixelMultipliersAndNegativeSums) {
  const TensorSpec in{"cB", {1, 2, 3, 2}, {128, 0.1f}};
  const auto x = HostTensor::from_codes(in, {0, 255, 130, 126, 128, 200, 10, 250, 129, 127, 140, 60});
  const auto matrix = HostTensor::from_codes({"fH", {1, 1, 1, 6}}, {1000, 2000, 3000, 4000, 5000, 60000});
  const OpRun run = run_op("convert_hw_scale@cH.cB.fH.fi", {{"cH", in.dims}}, {x, matrix, constants(1 << 18, -2, 4)});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> codes = x.codes(), results = run.output().codes(), m = matrix.codes();
  // Negative sums saturate to 0.
  for (size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(results[i], scaled_code(codes[i], -2, m[i / 2], 1 << 18, 4, true)) << i;
  EXPECT_EQ(results[5], 0);
}

}  // namespace fixed_conversions
}  // namespace vrek::testing

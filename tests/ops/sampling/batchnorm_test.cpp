#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/q15_factor.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr int32_t kUnsupportedLayout = kUnsupported;

TEST(Batchnorm, ReferenceBroadcastsEachParameterByItsOwnExtents) {
  const HostTensor in = HostTensor::from_values({"ff", {2, 1, 1, 3}}, {1, 2, 3, 4, 5, 6});
  // Scale per batch and depth, bias of another depth: its entry 0 everywhere.
  const HostTensor scale = HostTensor::from_values({"ff", {2, 1, 1, 3}}, {1, 2, 3, -1, -2, -3});
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {10, 20});
  const OpRun run = run_op("Batchnorm@t*4", {{"ff", {2, 1, 1, 3}}}, {in, scale, bias});
  EXPECT_THAT(run.output().values(), ElementsAre(11, 14, 19, 6, 0, -8));
}

TEST(Batchnorm, QuantizedFormRoundsToEvenAndClamps) {
  // Step 0.5 and zero 0 in, step 1 and zero 0 out: x = code / 2, and y = x s + b lands on .5 exactly.
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 2}, {0, 0.5f}}, {5, 255});
  const HostTensor scale = HostTensor::from_values({"fB", {1, 1, 1, 1}, {0, 1.0f / 128}}, {1});
  const HostTensor bias = HostTensor::from_values({"fs", {1, 1, 1, 1}, {0, 0.5f}}, {0});
  const HostTensor more = HostTensor::from_values({"fs", {1, 1, 1, 1}, {0, 0.5f}}, {128});
  EXPECT_THAT(run_op("Batchnorm.opt@fB*3.fs", {{"fB", {1, 1, 1, 2}}}, {in, scale, bias}).output().codes(),
              ElementsAre(2, 128));  // 2.5 to even, 127.5 to even
  EXPECT_THAT(run_op("Batchnorm.opt@fB*3.fs", {{"fB", {1, 1, 1, 2}}}, {in, scale, more}).output().codes(),
              ElementsAre(130, 255));  // 130.5 to even, 255.5 clamped
}

TEST(Batchnorm, PreparedWeightsAndBiasesReproduceTheCodesThroughTheKernels) {
  // Weights of 1 and biases of 0 at a factor of 1 give back every code, in 8 and 16 bits.
  for (const std::string type : {"cB", "cH"}) {
    const HostTensor in = HostTensor::random({type, {2, 3, 9, 40}, {0, 1}}, 4);
    std::vector<double> ones(2 * 2 * 40, 1);
    const HostTensor weights = HostTensor::from_codes({"fh", {2, 1, 1, 80}, {0, 1}}, ones);
    const HostTensor biases = HostTensor::from_codes({"fs", {2, 1, 1, 40}, {0, 1}}, std::vector<double>(80, 0));
    const OpRun run =
        run_op("Batchnorm.w1x1x1xd.opt@" + type + "*2.fh.fs", {{type, {2, 3, 9, 40}, {0, 1}}}, {in, weights, biases});
    ASSERT_EQ(run.status, 0) << type;
    EXPECT_EQ(run.output().codes(), in.codes()) << type;
    // At a factor of one half every code halves, the half rounding up.
    const OpRun halved =
        run_op("Batchnorm.w1x1x1xd.opt@" + type + "*2.fh.fs", {{type, {2, 3, 9, 40}, {0, 2}}}, {in, weights, biases});
    ASSERT_EQ(halved.status, 0) << type;
    for_each_index(in.dims(), [&](const Index& at) {
      ASSERT_EQ(halved.output().code(at), (int64_t(in.code(at)) + 1) >> 1) << type;
    });
  }
  // Blocks of 8-bit codes are 8 columns wide, so a width pad of 4 starts inside one; 16-bit blocks are 4 wide.
  for (const auto& [type, status] : {std::pair{"cB", kUnsupportedLayout}, {"cH", 0}}) {
    const HostTensor in = HostTensor::random({type, {1, 2, 2, 32}, {0, 1}, {0, 0, 4, 0}}, 4);
    const OpRun run =
        run_op(std::string("Batchnorm.w1x1x1xd.opt@") + type + "*2.fh.fs", {{type, {1, 2, 2, 32}, {0, 1}}},
               {in, HostTensor::from_codes({"fh", {1, 1, 1, 64}, {0, 1}}, std::vector<double>(64, 1)),
                HostTensor::from_codes({"fs", {1, 1, 1, 32}, {0, 1}}, std::vector<double>(32, 0))});
    EXPECT_EQ(run.status, status) << type;
  }
}

// Every exponent of the factor, on both sides of the carry into it, gives codes within the factor's 15 bits of the
// exact product, in 8 and 16 bits: up to the largest float, though the kernels' word holds a left shift of 5 bits.
TEST(Batchnorm, EveryExponentOfTheFactorGivesTheProductToItsFifteenBits) {
  for (const std::string type : {"cB", "cH"}) {
    const double highest = type == "cB" ? 255 : 65535;
    for (int exponent = -20; exponent <= 129; ++exponent) {
      const float least = kivra::Q15Factor::least_with_exponent(exponent);
      for (const float factor : {std::nextafter(least, 0.0f), least}) {
        const HostTensor in = HostTensor::random({type, {1, 1, 4, 32}, {0, factor}}, 3);
        const OpRun run = run_op("Batchnorm.w1x1x1xd.opt@" + type + "*2.fh.fs", {{type, {1, 1, 4, 32}, {0, 1}}},
                                 {in, HostTensor::from_codes({"fh", {1, 1, 1, 64}, {0, 1}}, std::vector<double>(64, 1)),
                                  HostTensor::from_codes({"fs", {1, 1, 1, 32}, {0, 1}}, std::vector<double>(32, 0))});
        ASSERT_EQ(run.status, 0) << type << " " << factor;
        for_each_index(in.dims(), [&](const Index& at) {
          const double exact = std::min(in.code(at) * double{factor}, highest);
          ASSERT_LE(std::abs(run.output().code(at) - exact), 0.5 + exact * 0x1p-15)
              << type << " " << std::hexfloat << factor << " " << in.code(at);
        });
      }
    }
  }
}

// Channel words of a multiplier in the upper half and a signed shift in bits 0-5; then the common right shift.
TEST(Batchnorm, PerChannelWordsShiftEitherWay) {
  const HostTensor in = HostTensor::random({"cH", {2, 2, 3, 3}, {0, 1}}, 6);
  const HostTensor weights = HostTensor::from_codes({"fh", {2, 1, 1, 6}, {0, 1}}, std::vector<double>(12, 1));
  const HostTensor biases = HostTensor::from_codes({"fi", {2, 1, 1, 3}}, {0, 0, 0, 5, 5, 5});
  // Multipliers 0x4000 with shifts 2 and -1, and 0x6000 with 0.
  const std::vector<int32_t> words{0x40000002, 0x4000003F, 0x60000000};
  const HostTensor channel_words = HostTensor::from_codes(
      {"fi", {2, 1, 1, 3}},
      {double(words[0]), double(words[1]), double(words[2]), double(words[0]), double(words[1]), double(words[2])});
  const OpRun run = run_op("Batchnorm.pcq.w1x1x1xd.opt@cH*2.fh.fi*2.t", {{"cH", {2, 2, 3, 3}, {0, 1}}},
                           {in, weights, biases, channel_words, HostTensor::scalar(1.0f)});
  ASSERT_EQ(run.status, 0);
  for_each_index(in.dims(), [&](const Index& at) {
    const int64_t acc = int64_t(in.code(at)) + (at[0] == 1 ? 5 : 0);
    const int32_t word = words[at[3]];
    const int shift = (word & 0x3F) >= 32 ? (word & 0x3F) - 64 : (word & 0x3F);
    const int64_t shifted = shift >= 0 ? acc << shift : acc >> -shift;
    const int64_t p = (2 * shifted * (word >> 16) + (1 << 15)) >> 16;
    ASSERT_EQ(run.output().code(at), std::clamp<int64_t>((p + 1) >> 1, 0, 65535)) << at[0] << at[3];
  });
}

TEST(Batchnorm, PreparationFoldsTheScaleZeroAndRoundsTheOffsetAwayFromZero) {
  // Weights: each scale code less its zero, twice.
  const HostTensor scale = HostTensor::from_codes({"fB", {1, 1, 1, 3}, {100, 0.1f}}, {100, 103, 90});
  EXPECT_THAT(run_op("bn.preprocess_batchnorm_weight@fh.fB", {{"fh", {1, 1, 1, 6}}}, {scale}).output().codes(),
              ElementsAre(0, 0, 3, 3, -10, -10));
  // Bias 2.0 at an output step of 0.5 is 4 codes; (zero - code) a with a = 2; k = -5 / 2 = -2.5 rounds to -3.
  const HostTensor bias = HostTensor::from_values({"fs", {1, 1, 1, 3}, {0, 0.25f}}, {2, 2, 2});
  const OpRun run =
      run_op("bn.preprocess_batchnorm_bias@fs*2.fB.t*3", {{"fs", {1, 1, 1, 3}, {0, 0.5f}}},
             {bias, scale, HostTensor::scalar(2.0f), HostTensor::scalar(-5.0f), HostTensor::scalar(2.0f)});
  EXPECT_THAT(run.output().codes(), ElementsAre(4 + 0 - 3, 4 - 6 - 3, 4 + 20 - 3));
}

TEST(BatchFilter, ReferenceSumsTheTapsAndRefusesTooFewBatches) {
  const HostTensor in = HostTensor::from_values({"ff", {3, 1, 1, 2}}, {1, 2, 3, 4, 5, 6});
  const HostTensor filter = HostTensor::from_values({"ff", {2, 1, 1, 2}}, {1, 10, 2, 20});
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.5, 1});
  const HostTensor scale = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {2, -1});
  const OpRun run = run_op("BatchFilterLayer@ff*3.t*2", {{"ff", {2, 1, 1, 2}}}, {in, filter, bias, scale});
  // Batch 0: 2 (0.5 + 1 + 2 x 3), -(1 + 20 + 80); batch 1: 2 (0.5 + 3 + 10), -(1 + 40 + 120).
  EXPECT_THAT(run.output().values(), ElementsAre(15, -101, 27, -161));
  EXPECT_EQ(run_op("BatchFilterLayer@ff*3.t*2", {{"ff", {3, 1, 1, 2}}}, {in, filter, bias, scale}).status,
            kShapeMismatch);
}

TEST(BatchFilter, PreparedRecordsRunThroughTheFixedPointForm) {
  const HostTensor filter = HostTensor::from_codes({"fB", {2, 1, 1, 2}, {10, 0.5f}}, {12, 10, 14, 8});
  // Weights: codes less the zero, twice, and zeros past the filter's depth.
  EXPECT_THAT(run_op("BatchFilter.weight_prepare@fh.fB", {{"fh", {2, 1, 1, 6}}}, {filter}).output().codes(),
              ElementsAre(2, 2, 0, 0, 0, 0, 4, 4, -2, -2, 0, 0));
  // A zero offset at the end of the 32-bit range wraps as the DSP subtracts, and the low 16 bits are kept.
  const HostTensor far =
      HostTensor::from_codes({"fB", {1, 1, 1, 2}, {std::numeric_limits<int32_t>::min(), 1}}, {12, 10});
  EXPECT_THAT(run_op("BatchFilter.weight_prepare@fh.fB", {{"fh", {1, 1, 1, 4}}}, {far}).output().codes(),
              ElementsAre(12, 12, 10, 10));
  // T5 / T3 = 2.5 adds 3; with T4 = 1 the sums of the taps (6 and -2) come off.
  const auto scalar = [](float value) { return HostTensor::scalar(value); };
  const OpRun record = run_op("BatchFilter.bias_scale_prepare@fi.fB.t*7", {{"fi", {2, 1, 1, 2}}},
                              {filter, HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0, 0}),
                               HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.0625, 1}), scalar(2), scalar(1),
                               scalar(5), scalar(0), scalar(0)});
  ASSERT_EQ(record.status, 0);
  EXPECT_EQ(record.output().code({0, 0, 0, 0}), 3 - 6);
  EXPECT_EQ(record.output().code({0, 0, 0, 1}), 3 + 2);
  // 2 x 0.0625 needs a right shift of 2, which stays in the low half as -2 and leaves the mantissa whole; 2 x 1 a left
  // shift of 2.
  EXPECT_EQ(uint32_t(int32_t(record.output().code({1, 0, 0, 0}))), 0x40000000u | 0xFFFEu);
  EXPECT_EQ(uint32_t(int32_t(record.output().code({1, 0, 0, 1}))), 0x40000000u | 2u);
  // The far zero offset: the sums of the taps wrap in 32 bits, 12 + 2^31 and 10 + 2^31, and so does the bias.
  const OpRun far_record = run_op("BatchFilter.bias_scale_prepare@fi.fB.t*7", {{"fi", {2, 1, 1, 2}}},
                                  {far, HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0, 0}),
                                   HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0.0625, 1}), scalar(2), scalar(1),
                                   scalar(5), scalar(0), scalar(0)});
  ASSERT_EQ(far_record.status, 0);
  EXPECT_EQ(far_record.output().code({0, 0, 0, 0}), 3 - 12 + 2147483648.0);
  EXPECT_EQ(far_record.output().code({0, 0, 0, 1}), 3 - 10 + 2147483648.0);
}

TEST(BatchFilter, FixedPointFormTracksTheReference) {
  const auto scalar = [](float value) { return HostTensor::scalar(value); };
  const HostTensor in = HostTensor::random({"cB", {4, 2, 3, 3}, {0, 1}}, 3, 0, 40);
  const HostTensor filter = HostTensor::random({"fB", {2, 1, 1, 3}, {0, 1}}, 4, 0, 3);
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {4, 0, 9});
  const HostTensor scale = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {0.5, 0.75, 0.25});
  const TensorSpec out{"cB", {3, 2, 3, 3}, {0, 1}};
  const OpRun reference = run_op("BatchFilterLayer@cB*2.fB.t*2", {out}, {in, filter, bias, scale});
  const OpRun weights = run_op("BatchFilter.weight_prepare@fh.fB", {{"fh", {2, 1, 1, 6}}}, {filter});
  const OpRun record = run_op("BatchFilter.bias_scale_prepare@fi.fB.t*7", {{"fi", {2, 1, 1, 3}}},
                              {filter, bias, scale, scalar(1), scalar(0), scalar(0), scalar(0), scalar(0)});
  const OpRun fixed = run_op("BatchFilterLayer.opt@cB*2.fh.fs.t", {out},
                             {in, weights.output(), record.output().as({"fs", {2, 1, 1, 3}}), scalar(0)});
  ASSERT_EQ(fixed.status, 0);
  const std::vector<double> expected = reference.output().codes(), got = fixed.output().codes();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1.0) << i;
}

TEST(SS53Weights, PassesThroughAtTheCentreTapOnly) {
  const HostTensor a = HostTensor::from_values({"ff", {5, 1, 1, 1}}, {1, 2, 3, 4, 5});
  const HostTensor b = HostTensor::from_values({"ff", {5, 1, 1, 1}}, {6, 7, 8, 9, 10});
  const OpRun run = run_op("SS_53_weights@t*3", {{"ff", {5, 1, 1, 3}}}, {a, b});
  EXPECT_THAT(run.output().values(), ElementsAre(1, 6, 0, 2, 7, 0, 3, 8, 1, 4, 9, 0, 5, 10, 0));
  // Weights of five axes, whose fourth claims channels that the empty fifth leaves without values.
  EXPECT_EQ(run_op("SS_53_weights@t*3", {{"ff", {5, 1, 1, 3}}}, {HostTensor({"f5B", {5, 1, 1, 1, 0}}), b}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

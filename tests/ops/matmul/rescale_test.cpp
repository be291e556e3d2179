/*
 * Feeds chosen 32-bit or split 64-bit accumulators to the rescale ops and checks the output codes
 * after scaling, rounding, offset and saturation. The scales are mostly powers of two, so that the
 * expected codes can be worked out exactly. The single-ratio tests go through rescaled(), which
 * builds the signature from the output type; the wide tests go through split_words(), which lays
 * out the low and high words.
 */
#include <gmock/gmock.h>

#include <cstdint>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Accumulators of unit scale `ratio` rescaled into an output of unit scale, so that the ratio is exact.
std::vector<double> rescaled(const std::string& out_type, float ratio, const std::vector<double>& accumulators,
                             int32_t out_offset = 0) {
  const uint32_t count = static_cast<uint32_t>(accumulators.size());
  const HostTensor in = HostTensor::from_codes({"fs", {1, 1, 1, count}, {0, ratio}}, accumulators);
  const std::string signature = "MatMul_SORVIK_" + out_type + "_rescale@f" +
                                (out_type == "qu8"    ? "B"
                                 : out_type == "qi16" ? "h"
                                                      : "H") +
                                ".fs";
  // The character two past the '@' is the output's type letter: "@fB.fs" gives 'B', and with the
  // "f" put back the spec's type is "fB".
  const char code = signature[signature.find('@') + 2];
  const OpRun run = run_op(signature, {{std::string("f") + code, {1, 1, 1, count}, {out_offset, 1.0f}}}, {in});
  EXPECT_EQ(run.status, 0) << signature;
  return run.output().codes();
}

TEST(AccumulatorRescale, RatiosBecomeAShiftAndARoundedMultiplier) {
  struct Case {
    float ratio;
    std::vector<double> in, out;
  } cases[] = {
      {1.0f, {1000, -1000, 0}, {1000, -1000, 0}},  // the multiplier just under 1 still gives the integers back
      {0.25f, {6, -6, 2, -2}, {2, -1, 1, 0}},      // halves round upwards
      {3.0f, {10, -10, 7}, {30, -30, 21}},         // a shift of 2 and 0.75
      {0x1p-20f, {3 << 20, (3 << 20) - (1 << 19)}, {3, 3}},
  };
  // The signed output lets negative results through, which shows the direction of rounding: -6 *
  // 0.25 = -1.5 gives -1 and not -2. In the last case 2.5 goes up to 3.
  for (const Case& c : cases) EXPECT_EQ(rescaled("qi16", c.ratio, c.in), c.out) << c.ratio;
}

TEST(AccumulatorRescale, EachOutputTypeSaturatesItsOwnWay) {
  // The offset is added before the clamp: 200 + 128 = 328 becomes 255, -200 + 128 = -72 becomes 0,
  // and -128 lands on 0 exactly.
  EXPECT_THAT(rescaled("qu8", 1.0f, {200, -200, 50, -128}, 128), ElementsAre(255, 0, 178, 0));
  // The offset would carry the largest accumulators past 32 bits.
  EXPECT_THAT(rescaled("qu8", 1.0f, {2147483647, -2147483648.0}, 128), ElementsAre(255, 0));
  // The same extremes without an offset, where the clamp alone has to bound them.
  EXPECT_THAT(rescaled("qu8", 1.0f, {2147483647, -2147483648.0}, 0), ElementsAre(255, 0));
  EXPECT_THAT(rescaled("qi16", 1.0f, {40000, -40000}, 0), ElementsAre(32767, -32768));
  // Uint16 from 32-bit accumulators is centred on 32768, whatever the output says.
  EXPECT_THAT(rescaled("qu16", 1.0f, {0, 40000, -40000, 5}, 1000), ElementsAre(32768, 65535, 0, 32773));
}

TEST(AccumulatorRescale, WritesExactlyTheElementsThatThereAre) {
  std::vector<double> in(130);
  // Code 4 * i at a ratio of 0.25 is i again, so a skipped or shifted element shows. 130 is four
  // groups of 32 and two more, which leaves a short tail.
  for (size_t i = 0; i < in.size(); ++i) in[i] = 4.0 * i;
  std::vector<double> expected(130);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = std::min(255.0, 1.0 * i);
  EXPECT_THAT(rescaled("qu8", 0.25f, in), ElementsAreArray(expected));
}

TEST(AccumulatorRescale, RefusesAnOutputOfAnotherCount) {
  // Six accumulators against an output of five.
  const HostTensor in = HostTensor::from_codes({"fs", {1, 1, 2, 3}, {0, 1.0f}}, {1, 2, 3, 4, 5, 6});
  for (const char* signature : {"MatMul_SORVIK_qu8_rescale@fB.fs", "MatMul_SORVIK_qu16_rescale@fH.fs"}) {
    const std::string out = std::string("f") + signature[std::string(signature).find('@') + 2];
    EXPECT_EQ(run_op(signature, {{out, {1, 1, 1, 5}}}, {in}).status, kShapeMismatch) << signature;
  }
}

TEST(AccumulatorRescale, LogsTheShapesAtDebugLevel) {
  // Made before the run, as the line is logged while the op executes.
  const LogCapture log(VELKOR_LOG_DEBUG);
  rescaled("qu16", 1.0f, {1, 2});
  EXPECT_TRUE(
      log.contains("matmul_opt:634:matmul_rescale_32_to_16_sorvik execute... in_dims=1x1x1x2 "
                   "out_dims=1x1x1x2\n"))
      << log.text();
}

TEST(PerChannelRescale, EachChannelTakesItsOwnMultiplier) {
  // Multipliers of 1/2, 1/4 and 3/4. An extra factor of 2 makes the ratio 2 = 0.5 * 2^2: a shift of 2, and the
  // channels keep their own multipliers.
  const HostTensor in = HostTensor::from_codes({"fs", {1, 1, 2, 3}, {0, 1.0f}}, {10, 10, 10, -6, 3, 100});
  // Multipliers are in units of 2^-31, so 1 << 30 is 1/2. The fourth entry has no channel: a
  // longer table is accepted, while the table of two at the end is refused for three channels.
  const HostTensor multipliers = HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {1 << 30, 1 << 29, 3 << 29, 0});
  const auto run = [&](float extra, const HostTensor& m) {
    return run_op("MatMul_SORVIK_qu8_per_channel_rescale@fB.fs.fi.ff", {{"fB", {1, 1, 2, 3}, {100, 1.0f}}},
                  {in, m, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {extra})});
  };
  const OpRun unit = run(1.0f, multipliers);
  ASSERT_EQ(unit.status, 0);
  EXPECT_THAT(unit.output().codes(), ElementsAre(105, 103, 108, 97, 101, 175));  // 7.5 and 0.75 round up
  // The shift of 2 multiplies by 4: 10 * 1/2 * 4 + 100 = 120, and 100 * 3/4 * 4 + 100 = 400
  // saturates to 255.
  EXPECT_THAT(run(2.0f, multipliers).output().codes(), ElementsAre(120, 110, 130, 88, 103, 255));
  EXPECT_EQ(run(1.0f, HostTensor::from_codes({"fi", {1, 1, 1, 2}}, {1, 1})).status, kShapeMismatch);
}

// Rows of 64-bit accumulators in chunks of 32 low words and then 32 high words.
HostTensor split_words(const std::vector<int64_t>& values) {
  // The number of values must be a multiple of 32, because the high words of a chunk are written
  // 32 places after its low words even if the chunk is not full.
  std::vector<double> words(2 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t chunk = i / 32, lane = i % 32;
    words[64 * chunk + lane] = static_cast<int32_t>(static_cast<uint32_t>(values[i]));
    // The shift keeps the sign, so the value is high * 2^32 plus the low word read as unsigned:
    // -(1 << 20) is stored as a low word of -1048576 and a high word of -1.
    words[64 * chunk + 32 + lane] = static_cast<int32_t>(values[i] >> 32);
  }
  return HostTensor::from_codes({"fs", {1, 1, 1, static_cast<uint32_t>(words.size())}, {0, 0x1p-20f}}, words);
}

TEST(WideAccumulatorRescale, CarriesTheHighWordAndAddsTheOffset) {
  std::vector<int64_t> values(64);
  values[0] = (int64_t{1} << 32) + 7 * (int64_t{1} << 20);  // 4103 once scaled by 2^-20
  values[1] = -(int64_t{1} << 20);                          // -1
  values[33] = int64_t{3} << 39;                            // far above 65535
  values[34] = -(int64_t{1} << 52);                         // below the 32-bit range once scaled
  values[35] = int64_t{1} << 62;                            // above it
  const auto codes = [&](int32_t offset) {
    const OpRun run = run_op("MatMul_SORVIK_qu16_rescale_i64_acc@fH.fs", {{"fH", {1, 1, 1, 64}, {offset, 1.0f}}},
                             {split_words(values)});
    EXPECT_EQ(run.status, 0);
    return run.output().codes();
  };
  const std::vector<double> plain = codes(0), offset = codes(100);
  EXPECT_THAT(std::vector(plain.begin(), plain.begin() + 3), ElementsAre(4103, 0, 0));
  // The offset comes before the saturation: -1 + 100 = 99, where clamping to 0 first would give
  // 100.
  EXPECT_THAT(std::vector(offset.begin(), offset.begin() + 3), ElementsAre(4203, 99, 100));
  EXPECT_EQ(plain[33], 65535);
  // Scaled by 2^-20 this is 2^42, whose low 32 bits are all 0. Dropping the high part would leave
  // 100, so the scaled value has to saturate. The same holds for the -2^32 of the next check.
  EXPECT_EQ(offset[35], 65535);
  EXPECT_EQ(offset[34], 0);
}

TEST(WideAccumulatorRescale, RefusesRowsThatDoNotMatch) {
  const HostTensor words = split_words(std::vector<int64_t>(64));
  // The input is one row of 64 values; the outputs are a row too short, one row too many, and a
  // row that is not a whole number of chunks.
  for (const Dims& out : {Dims{1, 1, 1, 32}, Dims{1, 1, 2, 64}, Dims{1, 1, 1, 48}}) {
    EXPECT_EQ(run_op("MatMul_SORVIK_qu16_rescale_i64_acc@fH.fs", {{"fH", out}}, {words}).status, kShapeMismatch);
  }
  // Rows are whole chunks of 32 values.
  const HostTensor part = HostTensor::from_codes({"fs", {1, 1, 1, 96}}, std::vector<double>(96));
  // Here 96 words match 48 outputs in count, and the refusal comes from the half chunk.
  EXPECT_EQ(run_op("MatMul_SORVIK_qu16_rescale_i64_acc@fH.fs", {{"fH", {1, 1, 1, 48}}}, {part}).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

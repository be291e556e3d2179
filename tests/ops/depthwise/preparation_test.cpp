/*
 * Runs the ops that bring a depthwise layer's weights, biases, scales and input into the layouts
 * its kernels read, one op at a time through run_op. The stored words are compared with values
 * worked out by hand, or with an index rule applied to random input, so an error shows in the op
 * that made it rather than in a layer's result. Operands that an op cannot represent or fit must
 * come back as a non-zero status.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

const std::string kPreparation = "DepthwiseConvLayer.opt.";

// For "ff" the codes are the floats themselves, so the same helper builds rows of biases and
// scales as well as integer rows.
HostTensor row_of(const std::string& type, const std::vector<double>& codes) {
  return HostTensor::from_codes({type, {1, 1, 1, static_cast<uint32_t>(codes.size())}}, codes);
}

TEST(DepthwisePreparation, PacksTapsOfTenBitsInEitherOrder) {
  const HostTensor weights = HostTensor::from_codes({"fB", {1, 5, 1, 1}, {128}}, {0, 255, 129, 127, 130});
  const auto groups = [&](int32_t reversed, uint32_t bytes = 8) {
    return run_op(kPreparation + "rearrange_weights@xdB.fB.t", {{"xdB", {1, bytes, 32, 1}}},
                  {weights, HostTensor::scalar(reversed)});
  };
  // A word holds three taps less their zero: the low eight bits in bytes 0 to 2, the top two bits
  // side by side in byte 3. The first three are -128, 127 and 1, so the bytes are 80, 7F and 01,
  // and -128 adds 3 on top. The other two, -1 and 2, go to word 32, one group of 32 channels
  // further, behind an empty first place.
  std::vector<uint32_t> expected(64);
  expected[0] = 0x03'01'7F'80, expected[32] = 0x0C'02'FF'00;
  EXPECT_EQ(groups(0).output().storage_as<uint32_t>(), expected);
  // Reversed, the taps swap places within their word but stay in the same word, and their top bits
  // move along: the 3 of -128 is now at bits 4 and 5 of the last byte.
  expected[0] = 0x30'80'7F'01, expected[32] = 0x0C'00'FF'02;
  EXPECT_EQ(groups(1).output().storage_as<uint32_t>(), expected);
  // Five taps need two words a channel, and four bytes leave room for one.
  EXPECT_NE(groups(0, 4).status, 0);
}

TEST(DepthwisePreparation, FoldsBothZeroOffsetsIntoTheBias) {
  const HostTensor weights = HostTensor::from_codes({"fH", {1, 2, 2, 1}, {1000}}, {1003, 990, 1004, 1000});
  // The output's zero over each scale is rounded half away from zero: 2.5 to 3, and -2.5 to -3.
  for (const int zero : {5, -5}) {
    const OpRun run = run_op(
        kPreparation + "convert_bias@fs.t.fH.ff.t*2", {{"fs", {1, 1, 1, 32}, {1, 0.5f}}},
        {row_of("ff", {10, -3}), weights, row_of("ff", {2, 0.25}), HostTensor::scalar(7.9f), HostTensor::scalar(zero)});
    const std::vector<int32_t> sums = run.output().storage_as<int32_t>();
    // Channel 0: the sums' own zero of 1 plus 10 / 0.5 gives 21; its weights less 1000 are 3 and
    // 4, together 7; and the input's zero of 7.9 is cut to 7.
    EXPECT_EQ(sums[0], 21 - 7 * 7 + (zero > 0 ? 3 : -3));
    // Channel 1: 1 - 3 / 0.5 gives -5, its weights add up to -10, so taking off -10 * 7 adds 70,
    // and a zero over 0.25 is four times that zero.
    EXPECT_EQ(sums[1], -5 + 10 * 7 + 4 * zero);
    // Places past the two channels hold the sums' zero code.
    EXPECT_THAT(std::vector(sums.begin() + 2, sums.end()), Each(1));
  }
}

// A sum starts from a word of 32 bits: the output's zero over a scale of 2^-24 needs more, as can the bias over it.
TEST(DepthwisePreparation, RefusesABiasBeyondItsWord) {
  const LogCapture log;
  const HostTensor weights = HostTensor::from_codes({"fB", {1, 1, 2, 1}, {128}}, {130, 128});
  // Channel 0 is always in range, so a refusal has to come from channel 1, whose one tap is 0 and
  // keeps the input's zero out of its sum.
  const auto status = [&](double bias, float scale, int32_t zero) {
    return run_op(kPreparation + "convert_bias@fs.t.fB.ff.t*2", {{"fs", {1, 1, 1, 32}, {0, 1.0f}}},
                  {row_of("ff", {1, bias}), weights, row_of("ff", {1, scale}), HostTensor::scalar(255),
                   HostTensor::scalar(zero)})
        .status;
  };
  // 128 / 2^-23 is 2^30 and fits, while 128 / 2^-24 is 2^31, one more than a signed word holds. On
  // the negative side -2^31 itself still fits.
  EXPECT_EQ(status(0, 0x1p-23f, 128), 0);
  EXPECT_EQ(status(0, 0x1p-24f, 128), kUnsupported);
  EXPECT_EQ(status(0x1p32, 1, 0), kUnsupported);
  EXPECT_EQ(status(-0x1p31, 1, 0), 0);
  EXPECT_TRUE(log.contains("dwconv_opt:0::ERROR:bias of channel 1 needs 2147483648 sums")) << log.text();
}

TEST(DepthwisePreparation, PacksScalesAndKeepsTheMultiplierOfANegativeShift) {
  const auto record = [](double shift) {
    return run_op(kPreparation + "bias_scale_shuff@fi.ff.fi.fs", {{"fi", {1, 1, 1, 64}}},
                  {row_of("ff", {0.75, 0.99999, 0.75 / 64, 0}), row_of("fi", {shift}), row_of("fs", {5, 6, 7, 8})})
        .output()
        .storage_as<int32_t>();
  };
  const std::vector<int32_t> words = record(3);
  // The upper half is the scale as a multiplier of 15 fraction bits, the lower half a left shift.
  // 0.75 gives 0x6000 and shift 3; 0.99999 would round up to 0x8000, so it becomes 0x4000 with
  // shift 4; 0.75 / 64 takes 6 off the shift, leaving -3; and a scale of 0 gets the shift -64.
  EXPECT_THAT(std::vector(&words[0], &words[4]), ElementsAre(0x6000'0003, 0x4000'0004, 0x6000'FFFD, 0x4000'FFC0));
  EXPECT_THAT(std::vector(&words[32], &words[36]), ElementsAre(5, 6, 7, 8));
  // A shift of -2 leaves 0 in the lower half, and no borrow from it reaches the multiplier.
  EXPECT_EQ(record(-2)[0], 0x6000'0000);
}

TEST(DepthwisePreparation, SpreadsWeightsOverTheDiagonalsOfAFullFilter) {
  for (const auto& [code, type] :
       {std::pair<std::string, std::string>{"t", "fB"}, {"fB", "fB"}, {"FH", "FH"}, {"fe", "fe"}}) {
    for (const Dims& dims : {Dims{2, 3, 20, 1}, {1, 2, 70, 1}, {1, 2, 40, 2}}) {
      const Quantization quant = type == "fe" ? Quantization{} : Quantization{99, 0.5f};
      const HostTensor in = HostTensor::random({type, dims, quant}, 1);
      const TensorSpec out{type, {dims[0], dims[1], std::min(dims[2], 32u), dims[2]}, quant};
      const std::string name = kPreparation + "conv_weights@" + code + "*2";
      // Output channel 40 takes its weight at depth 40 % 32 = 8, and the other depths hold the
      // value 0, which is code 99 in the quantized types. With two filters per channel, the first
      // one is expected.
      const auto weight = [&](const Index& at) { return at[3] % 32 == at[2] ? in.value({at[0], at[1], at[3], 0}) : 0; };
      EXPECT_EQ(run_op(name, {out}, {in}).output().largest_error(weight), 0) << code << " " << dims[2];
      // A depth of 1 has no room for the diagonal, so the op has to refuse it.
      EXPECT_NE(run_op(name, {{type, {dims[0], dims[1], 1, dims[2]}}}, {in}).status, 0);
    }
  }
}

TEST(DepthwisePreparation, InterleavesPixelsFromAnyStart) {
  for (uint32_t left = 0; left < 8; ++left) {
    const HostTensor in = HostTensor::random({"CB", {2, 9, 13, 40}, {}, {0, left, left, 0}}, left);
    const LogCapture log;
    const OpRun run =
        run_op(kPreparation + "to_crouton2x2@C#B.CB.t", {{"C#B", in.dims()}}, {in, HostTensor::scalar(0)});
    EXPECT_EQ(run.output().codes(), in.codes());
    // The codes must not depend on where the input starts, but the path does: starts 1 to 3 log
    // the warning, while 0 and 4 to 7 must not.
    EXPECT_EQ(log.contains("dwconv_opt:349:WARNING:crouton2x2 using reference codes!"), left >= 1 && left <= 3);
  }
}

}  // namespace
}  // namespace vrek::testing

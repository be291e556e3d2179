#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

#include "kernels/float16.h"

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Rows of K 4-bit elements: every code byte holds `byte`, every block has scale byte `scale`.
OpRun fp4_run(uint32_t rows, uint32_t width, uint8_t byte, uint8_t scale, uint32_t slices = 1) {
  const uint32_t blocks = rows * ((width + 31) / 32);
  const HostTensor codes =
      HostTensor::from_codes({"FB", {1, 1, 1, 16 * blocks}}, std::vector<double>(16 * blocks, byte));
  const HostTensor scales = HostTensor::from_codes({"FB", {1, 1, 1, blocks}}, std::vector<double>(blocks, scale));
  return run_op("mxfp4_to_fp16@Fe.FB*2.s4", {{"Fe", {1, 1, 1, 32 * blocks}}},
                {codes, scales, HostTensor::shape({1, 1, rows, width})},
                {.list = slices > 1 ? RunList::kVector : RunList::kMain, .slices = slices});
}

TEST(Mxfp4, ExpandsNibblesTimesTheirBlockScale) {
  const OpRun half = fp4_run(1, 32, 0x21, 127);
  ASSERT_EQ(half.status, 0);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(half.output().value({0, 0, 0, 2 * j}), 0.5);
    EXPECT_EQ(half.output().value({0, 0, 0, 2 * j + 1}), 1.0);
  }
  // Every code and sign against the value table, at scale 2^3.
  std::vector<double> expected;
  const double magnitudes[] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  for (int code = 0; code < 16; ++code) {
    const OpRun run = fp4_run(1, 32, uint8_t(code | code << 4), 130);
    const double value = (code & 8 ? -8 : 8) * magnitudes[code & 7];
    EXPECT_THAT(run.output().values(), Each(value)) << code;
    EXPECT_EQ(std::signbit(run.output().value({0, 0, 0, 0})), code >= 8) << code;
  }
  EXPECT_THAT(fp4_run(2, 40, 0x77, 0).output().values(), Each(0.0));
}

TEST(Mxfp4, EveryRowIsConvertedWhateverTheWorkerCount) {
  for (const uint32_t slices : {1u, 2u, 3u, 4u}) {
    const OpRun run = fp4_run(7, 50, 0x42, 126, slices);
    ASSERT_EQ(run.status, 0) << slices;
    std::vector<double> values = run.output().values();
    ASSERT_EQ(values.size(), 7u * 64);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i % 2 == 0 ? 0.5 : 1.0) << slices << " " << i;
  }
}

TEST(Mxfp4, RefusesOperandsShorterThanTheShape) {
  const HostTensor codes = HostTensor::from_codes({"FB", {1, 1, 1, 16}}, std::vector<double>(16, 0x21));
  const HostTensor scales = HostTensor::from_codes({"FB", {1, 1, 1, 1}}, {127});
  EXPECT_EQ(
      run_op("mxfp4_to_fp16@Fe.FB*2.s4", {{"Fe", {1, 1, 1, 32}}}, {codes, scales, HostTensor::shape({1, 1, 2, 32})})
          .status,
      kShapeMismatch);
  EXPECT_EQ(
      run_op("mxfp4_to_fp16@Fe.FB*2.s4", {{"Fe", {1, 1, 1, 16}}}, {codes, scales, HostTensor::shape({1, 1, 1, 32})})
          .status,
      kShapeMismatch);
}

// The 6-bit stream of n elements: whole chunks of 3200 bytes, then 128 + 384 per group of 512.
constexpr uint32_t stream_bytes(uint32_t n) {
  return n / 4096 * 3200 + (n % 4096 == 0 ? 0 : 128 + (n % 4096 + 511) / 512 * 384);
}

TensorSpec weights_of(uint32_t n) { return {"xpe", {1, 1, n / 32, 32}}; }

OpRun quantize(const HostTensor& weights) {
  const uint32_t n = uint32_t(weights.dims()[2] * weights.dims()[3]);
  return run_op("mxfp6_quant@fB.xpe", {{"fB", {1, 1, 1, stream_bytes(n)}}}, {weights});
}

OpRun dequantize(const OpRun& quantized, uint32_t n) {
  const HostTensor stream = quantized.output().as({"FB", quantized.output().dims()});
  return run_op("mxfp6_dequant@Xpe.FB", {{"Xpe", {1, 1, n / 32, 32}}}, {stream});
}

// One group of 512 codes from its 384 bytes, unpacked by the stream's byte rule.
std::vector<int> unpack_group(const std::vector<uint8_t>& bytes, size_t at) {
  std::vector<int> codes(512);
  for (size_t k = 0; k < 128; ++k) {
    const int r0 = bytes[at + k], r1 = bytes[at + 128 + k], r2 = bytes[at + 256 + k];
    codes[k] = r0 >> 2;
    codes[128 + k] = (r1 >> 4) << 2 | (r0 & 3);
    codes[256 + k] = (r2 >> 6) << 4 | (r1 & 15);
    codes[384 + k] = r2 & 63;
  }
  return codes;
}

TEST(Mxfp6, ScaleBytesAndCodesOfWorkedBlocks) {
  struct Case {
    double value;
    int scale, code;
  };
  const Case cases[] = {
      {1.0, 125, 24},          // 1.0 is 4.0 at scale 2^-2: exponent 3, mantissa 0
      {0.0, 103, 0},           // the smallest shared exponent
      {-1.0, 125, 32 + 24},    // the sign is copied
      {3.0, 126, 24 + 4},      // 3.0 is 6.0 at scale 2^-1
      {65504.0, 140, 24 + 7},  // the largest float16 is 7.5 * 2^13 after rounding
      {std::ldexp(1.0, -20), 105, 24},
      {INFINITY, 253, 31},  // saturates
  };
  for (const Case& c : cases) {
    const HostTensor weights = HostTensor::from_formula(weights_of(1024), [&](const Index&) { return c.value; });
    const OpRun run = quantize(weights);
    ASSERT_EQ(run.status, 0) << c.value;
    const std::vector<uint8_t> bytes = run.output().storage_as<uint8_t>();
    ASSERT_EQ(bytes.size(), 128u + 768);
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), Each(c.scale)) << c.value;
    // Sub-chunks past the elements have the zero blocks' byte.
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 128), Each(103)) << c.value;
    EXPECT_THAT(unpack_group(bytes, 128), Each(c.code)) << c.value;
    EXPECT_THAT(unpack_group(bytes, 512), Each(c.code)) << c.value;
  }
}

TEST(Mxfp6, BlocksArePairsOfLanesAcrossTheRowsAndCodesRoundToEven) {
  // Storage element k holds (k mod 1024) / 4096, so every block of a sub-chunk is led by row 15 with an exponent of -3
  // (scale byte 122, scaled values of k / 128), except block 5, where element 3 * 64 + 10 holds 2.0 (byte 126).
  std::vector<uint8_t> storage(2048 * 2);
  const auto set = [&](size_t k, float value) {
    const uint16_t bits = kivra::Float16(value).bits();
    std::memcpy(&storage[2 * k], &bits, 2);
  };
  for (size_t k = 0; k < 2048; ++k) set(k, float(k % 1024) / 4096);
  set(3 * 64 + 10, 2.0f);
  const OpRun run = quantize(HostTensor::from_storage(weights_of(2048), storage));
  ASSERT_EQ(run.status, 0);
  const std::vector<uint8_t> bytes = run.output().storage_as<uint8_t>();
  ASSERT_EQ(bytes.size(), 128u + 4 * 384);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(bytes[i], i == 5 ? 126 : 122) << i;
    EXPECT_EQ(bytes[32 + i], 122) << i;
    EXPECT_EQ(bytes[64 + i], 103) << i;
  }
  const std::vector<int> group0 = unpack_group(bytes, 128), group1 = unpack_group(bytes, 512);
  EXPECT_EQ(group0[3 * 64 + 10], 24);  // 2.0 at scale 2^-1 is 4.0
  EXPECT_EQ(group0[3 * 64 + 11], 1);   // 203 / 2048 * 8 = 0.79
  // Below 1, multiples of 1/8 with ties to even: 8, 24 and 40 give 0.5, 1.5 and 2.5 eighths.
  EXPECT_EQ(group0[8], 0);
  EXPECT_EQ(group0[24], 2);
  EXPECT_EQ(group0[40], 2);
  // From 1, three mantissa bits with ties to even: 1.125, 1 + 1.5 / 8 and 1 + 2.5 / 8.
  EXPECT_EQ(group0[144], 9);
  EXPECT_EQ(group0[152], 10);
  EXPECT_EQ(group0[168], 10);
  // The second group holds elements 512-1023 in the same order: 520 / 128 = 4.0625 lies between codes.
  EXPECT_EQ(group1[520 - 512], 24);
}

TEST(Mxfp6, QuantizingThenDequantizingStaysWithinHalfACode) {
  for (const double magnitude : {1.0, 1000.0, std::ldexp(1.0, -20), std::ldexp(1.0, -12)}) {
    for (const uint32_t n : {5120u, 512u, 8192u + 1536u, 4096u + 128u}) {
      const HostTensor weights = HostTensor::random(weights_of(n), 7, -magnitude, magnitude);
      const OpRun quantized = quantize(weights);
      ASSERT_EQ(quantized.status, 0);
      ASSERT_EQ(quantized.output().storage().size(), stream_bytes(n));
      const OpRun back = dequantize(quantized, n);
      ASSERT_EQ(back.status, 0);
      // A block led by exponent E has codes 2^(E - 3) apart at the top, so half a code is 2^(E - 4) with E at most
      // that of the magnitude; values of 7.75 codes' scale and more saturate to 7.5 and may lose a whole code. The
      // float16 result rounds once more.
      const int top = int(std::floor(std::log2(magnitude)));
      const std::vector<double> in = weights.values(), out = back.output().values();
      ASSERT_EQ(in.size(), out.size());
      for (size_t i = 0; i < in.size(); ++i) {
        const bool saturates = std::fabs(in[i]) >= 7.75 * std::ldexp(1.0, top - 2);
        const double limit = std::ldexp(1.0, top - (saturates ? 3 : 4)) * (1 + 0x1p-6) + 0x1p-25;
        ASSERT_LE(std::fabs(in[i] - out[i]), limit) << magnitude << " " << n << " " << i << " " << in[i];
      }
    }
  }
  EXPECT_EQ(stream_bytes(5120), 3200u + 896);
}

TEST(Mxfp6, AScaleByteBelow113KeepsItsOwnFactor) {
  // A block led by 2^-20 has scale byte 105, whose factor is 2^-22: its 2^-20 comes back as itself.
  const HostTensor weights = HostTensor::from_formula(
      weights_of(512), [](const Index& i) { return i[3] % 2 == 0 ? std::ldexp(1.0, -20) : std::ldexp(1.5, -21); });
  const OpRun back = dequantize(quantize(weights), 512);
  EXPECT_EQ(back.output().values(), weights.values());
}

TEST(Mxfp6, RefusesStreamsShorterThanTheWeights) {
  const HostTensor weights = HostTensor::random(weights_of(1024), 3, -1, 1);
  EXPECT_EQ(run_op("mxfp6_quant@fB.xpe", {{"fB", {1, 1, 1, 895}}}, {weights}).status, kShapeMismatch);
  // A last group that the weights do not fill still takes its 384 bytes.
  const HostTensor partial = HostTensor::random(weights_of(4096 + 128), 4, -1, 1);
  EXPECT_EQ(run_op("mxfp6_quant@fB.xpe", {{"fB", {1, 1, 1, stream_bytes(4096 + 128) - 1}}}, {partial}).status,
            kShapeMismatch);
  const HostTensor stream = HostTensor::from_codes({"FB", {1, 1, 1, 896}}, std::vector<double>(896, 0));
  EXPECT_EQ(run_op("mxfp6_dequant@Xpe.FB", {{"Xpe", {1, 1, 64, 32}}}, {stream}).status, kShapeMismatch);
  EXPECT_THAT(run_op("mxfp6_dequant@Xpe.FB", {{"Xpe", {1, 1, 32, 32}}}, {stream}).output().values(), Each(0.0));
}

}  // namespace
}  // namespace vrek::testing

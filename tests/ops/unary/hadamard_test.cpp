// hadamard_inter_crt: worked blocks, and two radix-4 passes against the 16-point Walsh-Hadamard transform in double
// precision, on one slice and on several.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace hadamard {

HostTensor stages(int32_t count, int32_t first_log) {
  return RecordWords().word(static_cast<uint32_t>(count)).word(static_cast<uint32_t>(first_log));
}
const HostTensor kUnread = RecordWords().word(0);

TEST(Hadamard, OnePassOverFourBlocks) {
  const TensorSpec in{"Ch", {1, 1, 1, 128}};
  std::vector<double> codes(128);
  for (size_t d = 0; d < 128; ++d) codes[d] = 1 + d / 32.0 - std::fmod(d / 32.0, 1.0);
  const OpRun run =
      run_op("hadamard_inter_crt@Ch*2.fi*2", {in}, {HostTensor::from_codes(in, codes), kUnread, stages(2, 5)});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> results = run.output().codes();
  for (size_t d = 0; d < 128; ++d) EXPECT_EQ(results[d], (std::vector<double>{6, -2, -2, 0})[d / 32]) << d;

  const TensorSpec unsigned_in{"CH", {1, 2, 3, 128}, {32768, 1.0f}};
  const OpRun zeros =
      run_op("hadamard_inter_crt@Ch.CH.fi*2", {{"Ch", unsigned_in.dims}},
             {HostTensor::from_codes(unsigned_in, std::vector<double>(768, 32768)), kUnread, stages(2, 5)});
  EXPECT_THAT(zeros.output().codes(), ::testing::Each(0));
  // Four blocks hold no group of the sixteen that two passes need.
  EXPECT_EQ(
      run_op("hadamard_inter_crt@Ch*2.fi*2", {in}, {HostTensor::from_codes(in, codes), kUnread, stages(4, 5)}).status,
      kShapeMismatch);
  // Blocks are copied whole, so an output laid out otherwise than the input is refused.
  const TensorSpec shifted{"Ch", {1, 1, 3, 128}, {}, {0, 0, 1, 0}};
  EXPECT_EQ(run_op("hadamard_inter_crt@Ch*2.fi*2", {{"Ch", shifted.dims}},
                   {HostTensor::random(shifted, 4), kUnread, stages(2, 5)})
                .status,
            kShapeMismatch);
  // The output keeps the input's step, about 0.
  for (const Quantization other : {Quantization{0, 0.5f}, Quantization{1, 1.0f}}) {
    const LogCapture log;
    EXPECT_EQ(run_op("hadamard_inter_crt@Ch*2.fi*2", {{"Ch", in.dims, other}},
                     {HostTensor::from_codes(in, codes), kUnread, stages(2, 5)})
                  .status,
              kivra::to_result(kivra::GraphStatus::Unsupported));
    EXPECT_TRUE(log.contains("is not the input's step 1 about 0")) << log.text();
  }
  // Six blocks hold one group of four and two blocks more.
  const TensorSpec six{"Ch", {1, 1, 1, 192}};
  EXPECT_EQ(run_op("hadamard_inter_crt@Ch*2.fi*2", {six}, {HostTensor::random(six, 3), kUnread, stages(2, 5)}).status,
            kShapeMismatch);
  // The first distance is a whole block or more, and fits the table's addresses.
  for (const int32_t first_log : {4, 31}) {
    EXPECT_EQ(
        run_op("hadamard_inter_crt@Ch*2.fi*2", {in}, {HostTensor::from_codes(in, codes), kUnread, stages(2, first_log)})
            .status,
        kivra::to_result(kivra::GraphStatus::BadParameter))
        << first_log;
  }
}

// One stage still runs a whole radix-4 pass, and a row of three columns has all three in its first two vectors.
TEST(Hadamard, OddStagesAndShortRows) {
  const TensorSpec in{"Ch", {1, 1, 3, 128}};
  const auto x = HostTensor::from_formula(in, [](const Index& i) { return 1.0 + i[3] / 32; });
  // No stage at all: the output holds the stored codes, unsigned ones unchanged too, on any number of slices.
  const TensorSpec unsigned_in{"CH", in.dims, {32768, 1.0f}};
  const auto codes = HostTensor::random(unsigned_in, 5, -32768, -1);  // codes below 32768 read alike signed
  for (const uint32_t slices : {1u, 3u}) {
    EXPECT_EQ(
        run_op("hadamard_inter_crt@Ch*2.fi*2", {in}, {x, kUnread, stages(0, 5)}, {.slices = slices}).output().codes(),
        x.codes());
    EXPECT_EQ(run_op("hadamard_inter_crt@Ch.CH.fi*2", {in}, {codes, kUnread, stages(0, 5)}, {.slices = slices})
                  .output()
                  .codes(),
              codes.codes());
  }
  for (const int32_t count : {1, 2}) {
    const OpRun run = run_op("hadamard_inter_crt@Ch*2.fi*2", {in}, {x, kUnread, stages(count, 5)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    for (size_t k = 0; k < results.size(); ++k) {
      ASSERT_EQ(results[k], (std::vector<double>{6, -2, -2, 0})[k % 128 / 32]) << count << " " << k;
    }
  }
}

TEST(Hadamard, TwoPassesAreTheSixteenPointTransformOnEverySliceCount) {
  // 16 channel blocks per pixel block; two batches give two groups, so that slices have groups to share.
  const Dims dims = {2, 3, 5, 512};
  for (const bool is_unsigned : {false, true}) {
    const TensorSpec in{is_unsigned ? "CH" : "Ch", dims, {is_unsigned ? 32768 : 0, 1.0f}};
    const HostTensor x = HostTensor::random(in, 7, -2000, 2000);  // real values about the zero
    const char* signature = is_unsigned ? "hadamard_inter_crt@Ch.CH.fi*2" : "hadamard_inter_crt@Ch*2.fi*2";
    const OpRun whole = run_op(signature, {{"Ch", dims}}, {x, kUnread, stages(4, 5)});
    ASSERT_EQ(whole.status, 0);
    const std::vector<double> codes = x.codes(), results = whole.output().codes();
    for (size_t pixel = 0; pixel < codes.size() / 512; ++pixel) {
      for (size_t k = 0; k < 512; ++k) {
        const size_t within = k % 32, point = k / 32;
        double sum = 0;
        for (size_t i = 0; i < 16; ++i) {
          const double value = codes[pixel * 512 + i * 32 + within] - (is_unsigned ? 32768 : 0);
          sum += (std::popcount(i & point) % 2 ? -value : value);
        }
        // Each pass rounds its averages by up to a code in each output, and halves the sum of four earlier errors.
        ASSERT_NEAR(results[pixel * 512 + k], sum / 4, 3) << pixel << " " << k;
      }
    }
    for (const uint32_t slices : {2u, 3u, 4u}) {
      const OpRun sliced = run_op(signature, {{"Ch", dims}}, {x, kUnread, stages(4, 5)}, {.slices = slices});
      EXPECT_EQ(sliced.output().codes(), results) << slices;
    }
  }
}

}  // namespace hadamard
}  // namespace vrek::testing

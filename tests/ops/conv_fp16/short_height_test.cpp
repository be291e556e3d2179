// Flat vectors as 2 x 2 patches of float16 blocks, the weights that go with them, and the two small moves beside
// them, against positions worked out from the order v = 128 b + 64 h + 32 w + d.

#include <gtest/gtest.h>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

struct PatchCase {
  std::string signature;
  std::string input_type;
};

class FlatToPatches : public ::testing::TestWithParam<PatchCase> {};

// 200 values fill a block and most of a second, whose missing places read as zeros.
TEST_P(FlatToPatches, FillsTwoByTwoPixelsOfEachBlock) {
  const auto value = [](int v) { return v + 1.0 / 3; };
  const HostTensor in =
      HostTensor::from_formula({GetParam().input_type, {1, 1, 1, 200}}, [&](const Index& i) { return value(i[3]); });
  const OpRun run = run_op(GetParam().signature, {{"Ce", {1, 2, 2, 64}}}, {in});
  ASSERT_EQ(run.status, 0);
  for (int b = 0; b < 2; ++b) {
    for (int h = 0; h < 2; ++h) {
      for (int w = 0; w < 2; ++w) {
        for (int d = 0; d < 32; ++d) {
          const int v = 128 * b + 64 * h + 32 * w + d;
          const double expected = v < 200 ? double{kivra::Float16(static_cast<float>(in.value({0, 0, 0, v})))} : 0.0;
          EXPECT_EQ(run.output().value({0, h, w, 32 * b + d}), expected) << v;
        }
      }
    }
  }
  // One block has no room for the second group.
  EXPECT_EQ(run_op(GetParam().signature, {{"Ce", {1, 2, 2, 32}}}, {in}).status, kShapeMismatch);
}

INSTANTIATE_TEST_SUITE_P(Fp16ShortHeight, FlatToPatches,
                         ::testing::Values(PatchCase{"fp16_d2s_flat_to_crouton@Ce.Fe", "Fe"},
                                           PatchCase{"fp32_d2s_flat_input_cast@Ce.Ff", "Ff"}));

TEST(Fp16ShortHeight, DeepWeightsBecomeFourTaps) {
  const HostTensor in =
      HostTensor::from_formula({"fe", {1, 1, 256, 8}}, [](const Index& i) { return i[2] * 8 + i[3]; });
  const OpRun run = run_op("d2s_conv_weights@fe*2", {{"fe", {2, 2, 64, 8}}}, {in});
  ASSERT_EQ(run.status, 0);
  for (int q = 0; q < 4; ++q) {
    for (int c = 0; c < 64; ++c) {
      const int row = 128 * (c / 32) + 32 * q + c % 32;
      EXPECT_EQ(run.output().value({q / 2, q % 2, c, 5}), row * 8 + 5) << q << " " << c;
    }
  }
  EXPECT_EQ(run_op("d2s_conv_weights@fe*2", {{"fe", {2, 2, 40, 8}}}, {in}).status, kShapeMismatch);
}

TEST(Fp16ShortHeight, BlocksMoveIntoVtcm) {
  const HostTensor in = HostTensor::random({"ce", {1, 8, 8, 64}}, 3);
  const OpRun run = run_op("zero_to_vtcm.fp16@Ce.ce.", {{"Ce", {1, 8, 8, 64}}}, {in});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().values(), in.values());
  // Two of the input's four blocks would have nowhere to go.
  EXPECT_EQ(run_op("zero_to_vtcm.fp16@Ce.ce.", {{"Ce", {1, 8, 4, 64}}}, {in}).status, kShapeMismatch);
}

TEST(Fp16ShortHeight, FirstAndThirdInputChannelsChangePlaces) {
  const HostTensor in = HostTensor::from_formula(
      {"fe", {3, 3, 3, 8}}, [](const Index& i) { return i[0] * 64 + i[1] * 16 + i[2] * 8 + i[3]; });
  const OpRun run = run_op("Swap_depth_filters@t*2", {{"fe", {3, 3, 3, 8}}}, {in});
  ASSERT_EQ(run.status, 0);
  for (int n = 0; n < 3; ++n) {
    for (int h = 0; h < 3; ++h) {
      for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 8; ++k) EXPECT_EQ(run.output().value({n, h, c, k}), in.value({n, h, 2 - c, k}));
      }
    }
  }
  EXPECT_EQ(run_op("Swap_depth_filters@t*2", {{"fe", {3, 3, 2, 8}}}, {in}).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

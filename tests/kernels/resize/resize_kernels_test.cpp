// The named resize kernels against their worked values and plain models.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/float16.h"
#include "kernels/resize/resize_kernels.h"
#include "tests/kernels/windows/blocked.h"

namespace kivra {
namespace {

using namespace vrek::testing;

TEST(ResizeKernels, SixtyFiveTo513StepsTheRowWeightWithinARun) {
  // Row 0 holds 0 and row 1 the code 224 + c in channel c, so column 0 of output row y is the blend
  // (224 + c) wy / 32768, rounded: across the channels the incremented weights show where the exact ones would not.
  const Blocked in(HostTensor::from_formula({"cB", {1, 3, 65, 32}}, [](const Index& at) {
    return at[1] == 0 ? 0 : at[1] == 1 ? 224 + at[3] : 255;
  }));
  const Blocked out({"cB", {1, 8, 513, 32}});
  constexpr uint32_t kStep = 544196636;
  resizebilin_b_65to513(out, in, 0, 0, kStep, 0);
  const auto blend = [](int64_t upper, int64_t lower, int64_t wy) {
    const int64_t v = upper * (32768 - wy) + lower * wy;
    return (2 * ((v * 32768) >> 16) + (1 << 14)) >> 15;
  };
  int differences = 0;
  for (int y = 0; y < 8; ++y) {
    const int64_t incremented = 4151 * y, exact = (uint64_t{kStep} * y & 0xFFFFFFFF) >> 17;  // 29057, not 29063
    for (int c = 0; c < 32; ++c) {
      EXPECT_EQ(out.tensor.code({0, y, 0, c}), blend(0, 224 + c, incremented)) << y << " " << c;
      differences += blend(0, 224 + c, incremented) != blend(0, 224 + c, exact);
    }
  }
  EXPECT_GT(differences, 0);
  // The next slice starts from its own position: the fraction of 8 steps gives 447 between rows 1 and 2.
  const Blocked next({"cB", {1, 8, 513, 32}});
  const uint64_t eight = uint64_t{8} * kStep;
  resizebilin_b_65to513(next, in, static_cast<uint32_t>(eight), static_cast<int32_t>(eight >> 32), kStep, 0);
  for (int c = 0; c < 32; ++c) EXPECT_EQ(next.tensor.code({0, 0, 0, c}), blend(224 + c, 255, 447)) << c;
}

TEST(ResizeKernels, OneTwentyEightTo513WeighsColumnsByTheirFraction) {
  const Blocked in(
      HostTensor::from_formula({"cH", {1, 2, 128, 32}}, [](const Index& at) { return at[2] == 1 ? 32768 : 0; }));
  const Blocked out({"cH", {1, 1, 513, 32}});
  resizebilin_h_128to513(out, in, 0, 0, 1071648760, 0);
  EXPECT_EQ(out.tensor.code({0, 0, 0, 0}), 0);      // column 0 alone
  EXPECT_EQ(out.tensor.code({0, 0, 4, 5}), 32704);  // wR = 32704 on column 1
}

TEST(ResizeKernels, OneTwentyEightTo513HalfPixelAgreesWhereverTheInputStarts) {
  const HostTensor image = HostTensor::random({"cH", {1, 128, 128, 32}}, 3);
  const Blocked whole(image);
  const Blocked shifted(HostTensor::from_formula({"cH", {1, 127, 128, 32}}, [&](const Index& at) {
    return image.code({0, at[1] + 1, at[2], at[3]});
  }));
  const Blocked a({"cH", {1, 8, 513, 32}}), b({"cH", {1, 8, 513, 32}});
  resizebilin_h_128to513_hpc(a, whole, 0, 1, 0, 8);
  resizebilin_h_128to513_hpc(b, shifted, 0, 0, 1, 8);
  EXPECT_EQ(a.tensor.codes(), b.tensor.codes());
  // Constant rows stay constant; columns 0 and 1 repeat input column 0.
  const Blocked flat(HostTensor::from_formula({"cH", {1, 4, 128, 32}}, [](const Index& at) { return 1000 + at[2]; }));
  const Blocked top({"cH", {1, 8, 513, 32}});
  resizebilin_h_128to513_hpc(top, flat, 0, -1, 0, 0);
  EXPECT_EQ(top.tensor.code({0, 3, 0, 0}), 1000);
  EXPECT_EQ(top.tensor.code({0, 3, 1, 0}), 1000);
  EXPECT_NEAR(top.tensor.code({0, 3, 300, 0}), 1000 + (300 + 0.5) * 128 / 513 - 0.5, 1.0);
}

TEST(ResizeKernels, AntialiasedHalfOfAConstantIsTheConstant) {
  const Blocked in(HostTensor::from_formula({"cB", {1, 8, 8, 32}}, [](const Index&) { return 200; }));
  const Blocked out({"cB", {1, 4, 4, 32}});
  std::vector<uint8_t> weights;
  for (int i = 0; i < 4; ++i) weights.insert(weights.end(), {32, 96, 96, 32});
  resizebilin_aa_b_xhalf_hpc(out, in, weights.data(), weights.data(), 0, 0);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.tensor.code({0, y, x, 7}), 200);
  }
  // The last window reaches two rows and columns past the image, which add nothing: 200 (32 + 96)^2 / 65536.
  EXPECT_EQ(out.tensor.code({0, 3, 3, 0}), 200 * 128 * 128 / 65536);
}

TEST(ResizeKernels, PackThreeKeepsTheFirstThreeChannelsOfTheFourFoldResize) {
  const HostTensor image = HostTensor::random({"fB", {2, 3, 32, 4}}, 8);
  std::vector<uint8_t> four(2 * 12 * 128 * 4), three(2 * 12 * 128 * 3);
  resizebilin_b_x4_flat(four.data(), image.storage().data(), 2, 12, 128, 3, 32, 4, 0);
  resizebilin_b_x4_flat_pack3(three.data(), image.storage().data(), 2, 12, 128, 3, 32, 4, 0);
  for (size_t pixel = 0; pixel < 2 * 12 * 128; ++pixel) {
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(three[3 * pixel + c], four[4 * pixel + c]) << pixel;
  }
  // Asymmetric by four at p = q = 2: (4a + 4b + 4c + 4d + 8) >> 4.
  const auto at = [&](int n, int y, int x, int c) { return int(image.code({n, y, x, c})); };
  const int expected = (4 * at(0, 0, 0, 1) + 4 * at(0, 0, 1, 1) + 4 * at(0, 1, 0, 1) + 4 * at(0, 1, 1, 1) + 8) >> 4;
  EXPECT_EQ(four[(2 * 128 + 2) * 4 + 1], expected);
}

TEST(ResizeKernels, FloatSixteenRowRoundsSinglePrecisionOnce) {
  const HostTensor upper = HostTensor::random({"ce", {1, 8, 8, 32}}, 1, -4, 4);
  const HostTensor lower = HostTensor::random({"ce", {1, 8, 8, 32}}, 2, -4, 4);
  const Blocked a(upper), b(lower), out({"ce", {1, 8, 12, 32}});
  const float wy = 0.375f;
  const HighPrecisionRow row{8, 3, 5, 1 + wy, -(int64_t{1} << 31), (int64_t{2} << 32) / 3, 2};
  resizeBL_highprecision_row(static_cast<const crouton_desc&>(out).block_table, a.table(), b.table(), 1, 1, 12, row);
  for (int x = 0; x < 12; ++x) {
    const int64_t p = std::max<int64_t>(row.start + x * row.step, 0);
    const int x0 = std::min(int(p >> 32), 7), x1 = std::min(x0 + 1, 7);
    const float f = float(uint32_t(p) >> 9) / float(1 << 23);
    for (int c = 0; c < 32; c += 7) {
      const float ua = float(upper.value({0, 3, x0, c})), ub = float(upper.value({0, 3, x1, c}));
      const float la = float(lower.value({0, 5, x0, c})), lb = float(lower.value({0, 5, x1, c}));
      const float top = ua + f * (ub - ua), bottom = la + f * (lb - la);
      EXPECT_EQ(out.tensor.value({0, 2, x, c}), float(Float16(top * (1 - wy) + bottom * wy))) << x << " " << c;
    }
  }
}

}  // namespace
}  // namespace kivra

#include "kernels/grid_sample.h"

#include <gtest/gtest.h>

namespace kivra::grid_sample {
namespace {

TEST(GridSampleBlends, ZeroFractionsLoseAStepOfSixteenBitCodesOnly) {
  EXPECT_EQ(blend16(65535, 65535, 65535, 65535, 0, 0), 65533);
  EXPECT_EQ(blend16(40000, 40000, 40000, 40000, 0, 0), 39998);
  EXPECT_EQ(blend16(32768, 32768, 32768, 32768, 0, 0), 32768);
  EXPECT_EQ(blend8(255, 255, 255, 255, 0, 0), 255);
  EXPECT_EQ(blend8(100, 200, 0, 0, 32768, 0), 150);
  EXPECT_EQ(blend_i32(1000, 1000, 1000, 1000, 0, 0), 998);
  EXPECT_EQ(blend_i32(0, 0, 0, 0, 12345, 999), 0);
}

TEST(GridSampleBlends, SixteenBitHalfwayBetweenColumns) {
  // (100 × 32768 + 300 × 32768 + 32768) >> 16 = 200 on each row, then 200 × 65535 rounds back to 200.
  EXPECT_EQ(blend16(100, 300, 100, 300, 32768, 0), 200);
}

TEST(GridSampleCoordinates, PaddingModes) {
  // A position of −0.25 pixels: zeros keeps it, border clamps it to pixel 0 with no fraction.
  const int32_t position = -0x4000;
  EXPECT_EQ(pad_axis(position, Padding::kZeros, 4, 0, 0, 0, 0).index, -1);
  EXPECT_EQ(pad_axis(position, Padding::kZeros, 4, 0, 0, 0, 0).fraction, 0xC000u);
  const AxisPoint border = pad_axis(position, Padding::kBorder, 4, 0, 0, 0, 0);
  EXPECT_EQ(border.index, 0);
  EXPECT_EQ(border.fraction, 0u);
  const AxisPoint last = pad_axis(3 * 65536 + 100, Padding::kBorder, 4, 0, 0, 0, 0);
  EXPECT_EQ(last.index, 3);
  EXPECT_EQ(last.fraction, 0u);
  // A position on the reflection origin lands on the low bound.
  EXPECT_EQ(reflect(12345, 12345, 32, -0x8000, 0x38000), -0x8000);
}

TEST(GridSampleCoordinates, NearestRoundsHalvesToEven) {
  EXPECT_EQ(nearest({2, 0x8000}), 2);
  EXPECT_EQ(nearest({3, 0x8000}), 4);
  EXPECT_EQ(nearest({3, 0x7FFF}), 3);
  EXPECT_EQ(nearest({3, 0x8001}), 4);
  EXPECT_EQ(nearest({INT16_MAX, 0xFFFF}), INT16_MAX);
}

TEST(GridSampleCoordinates, CodeBoundsOfASixteenBitGrid) {
  const CodeBounds bounds = CodeBounds::of(32768, 1.0 / 16384, 4, false);
  EXPECT_EQ(bounds.low, 12288u);
  EXPECT_EQ(bounds.high, 61440u);
  const CodeBounds single = CodeBounds::of(32768, 1.0 / 16384, 1, true);  // No span: nothing is excluded.
  EXPECT_EQ(single.low, 0u);
  EXPECT_EQ(single.high, 65535u);
}

}  // namespace
}  // namespace kivra::grid_sample

#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Rows of luma, then rows of chroma pairs, for each image.
HostTensor nv12(uint32_t images, uint32_t height, uint32_t width, const std::vector<double>& codes,
                uint32_t extra = 0) {
  return HostTensor::from_codes({"fB", {images, height + (height + 1) / 2 + extra, width, 1}}, codes);
}

TEST(Nv12ToRgb, ConvertsWorkedColours) {
  struct Case {
    int y, u, v;
    std::vector<double> rgb;
  };
  const Case kCases[] = {
      {128, 128, 128, {128, 128, 128}}, {0, 128, 128, {0, 0, 0}},   {255, 128, 128, {255, 255, 255}},
      {76, 85, 255, {254, 0, 0}},       {149, 43, 21, {0, 254, 0}}, {29, 255, 107, {0, 0, 254}},
      {255, 255, 255, {255, 120, 255}}, {0, 0, 0, {0, 135, 0}},
  };
  for (const Case& c : kCases) {
    // One row of two pixels that share their chroma pair.
    const HostTensor in = nv12(1, 1, 2, {double(c.y), double(c.y), double(c.u), double(c.v)});
    for (const std::string type : {"fB", "FB"}) {
      const OpRun run = run_op("Nv12ToRgb@" + type + "*2", {{type, {1, 1, 2, 3}}}, {in.as({type, in.dims()})});
      ASSERT_EQ(run.status, 0);
      std::vector<double> twice = c.rgb;
      twice.insert(twice.end(), c.rgb.begin(), c.rgb.end());
      EXPECT_EQ(run.output().codes(), twice) << c.y << " " << c.u << " " << c.v;
    }
  }
}

TEST(Nv12ToRgb, EveryPixelTakesTheChromaOfItsPairAndRowPair) {
  const double kCoefficients[3][2] = {{0, 1.403}, {-0.344, -0.714}, {1.773, 0}};
  for (const uint32_t width : {100u, 20u, 2u}) {
    const uint32_t images = 2, height = 5;
    const HostTensor in = HostTensor::random({"fB", {images, height + 3 + 1, width, 1}}, width);
    const OpRun run = run_op("Nv12ToRgb@fB*2", {{"fB", {images, height, width, 3}}}, {in});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& at) {
      const int b = at[0], y = at[1], x = at[2], c = at[3];
      const double luma = in.code({b, y, x, 0});
      const double u = in.code({b, static_cast<int>(height) + y / 2, x / 2 * 2, 0});
      const double v = in.code({b, static_cast<int>(height) + y / 2, x / 2 * 2 + 1, 0});
      const double q_u = std::nearbyint(kCoefficients[c][0] * 16384), q_v = std::nearbyint(kCoefficients[c][1] * 16384);
      // The chroma zero point 128 is folded into one rounded term.
      const double zero_term = std::nearbyint((kCoefficients[c][0] + kCoefficients[c][1]) * -128 * 16384);
      return std::clamp(luma + std::floor((zero_term + q_u * u + q_v * v) / 16384), 0.0, 255.0);
    }),
              0)
        << width;
  }
}

TEST(Nv12ToRgb, RefusesPlanesThatDoNotFitTheImage) {
  struct Case {
    Dims in, out;
  };
  const Case kCases[] = {
      {{1, 5, 4, 1}, {1, 4, 4, 3}},  // chroma needs two rows more
      {{1, 6, 6, 1}, {1, 4, 4, 3}},  // another width
      {{1, 6, 4, 2}, {1, 4, 4, 3}},  // two bytes a pixel
      {{1, 6, 4, 1}, {1, 4, 4, 4}},  // four channels
      {{1, 6, 4, 1}, {2, 4, 4, 3}},  // one image for two
      {{1, 6, 3, 1}, {1, 4, 3, 3}},  // no V for the last pixel
      {{1, 4, 4, 1}, {1, 3, 4, 3}},  // an odd height needs two chroma rows
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(run_op("Nv12ToRgb@fB*2", {{"fB", c.out}}, {HostTensor::random({"fB", c.in}, 1)}).status, kShapeMismatch)
        << &c - kCases;
  }
}

}  // namespace
}  // namespace vrek::testing

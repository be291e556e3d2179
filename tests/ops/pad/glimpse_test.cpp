// Glimpses: where the window lies, what is copied, and the noise that fills the rest.
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing::glimpse_test {
namespace {

using ::testing::Each;

// Checks the glimpse op on plain float and quantized images: where the window starts, which codes
// are copied and what fills the rest. A Place goes through glimpse, which runs the op with an
// output of the image's own type and quantization, so codes can be compared directly. Copied parts
// are checked against the image, and noise against the 48-bit recurrence stepped from a fixed
// start state.
struct Place {
  bool centred, normalized;
  double y, x;
};

OpRun glimpse(const HostTensor& image, uint32_t gh, uint32_t gw, const Place& place, double noise,
              std::vector<double> offsets = {}) {
  // Without explicit offsets, the place's y and x are repeated for each batch. Offsets that are
  // passed replace them and must hold two numbers per batch.
  if (offsets.empty()) {
    for (uint32_t n = 0; n < image.dims()[0]; ++n) offsets.insert(offsets.end(), {place.y, place.x});
  }
  const TensorSpec out{image.spec().type, {image.dims()[0], gh, gw, image.dims()[3]}, image.spec().quant};
  return run_op(
      "ExtractGlimpse@" + image.spec().type + "*2.fi.ff.t*3", {out},
      {image, HostTensor::from_values({"fi", {1, 1, 1, 2}}, {double(gh), double(gw)}),
       HostTensor::from_values({"ff", {1, 1, image.dims()[0], 2}}, offsets), HostTensor::scalar(float(place.centred)),
       HostTensor::scalar(float(place.normalized)), HostTensor::scalar(float(noise))});
}

// The window of the image at (y0, x0) of every batch, where the window lies inside it.
std::vector<double> window_of(const HostTensor& image, int y0, int x0, uint32_t gh, uint32_t gw) {
  std::vector<double> codes;
  // The index is taken by value because it is moved into the image before reading. Nothing clips
  // it here, so y0 + gh and x0 + gw must not exceed the image's height and width.
  for_each_index({image.dims()[0], gh, gw, image.dims()[3]}, [&](Index i) {
    i[1] += y0;
    i[2] += x0;
    codes.push_back(image.code(i));
  });
  return codes;
}

TEST(ExtractGlimpse, PlacesTheWindowAsTheFlagsSay) {
  const HostTensor image = HostTensor::random({"fB", {2, 5, 6, 2}}, 1);
  struct Case {
    Place place;
    int y0, x0;
  };
  // Starts are cut towards zero, not rounded down: -0.5 becomes 0, where rounding down would give
  // -1 and bring in a row of noise. In the third case, 5 / 2 = 2.5 becomes row 2 and 6 / 2 - 1
  // gives column 2.
  const Case cases[] = {
      {{false, false, 1, 2}, 1, 2},      {{true, true, 0, 0}, 1, 1},  // H / 2 - gh / 2 = 1.5 and W / 2 - gw / 2 = 1.5
      {{true, false, 0, -1}, 2, 2},                                   // no half glimpse taken off
      {{false, true, 0.25, 0.5}, 1, 3},                               // 1.25 and 3
      {{false, false, -0.5, 0.9}, 0, 0},                              // towards zero
  };
  for (const Case& c : cases) {
    const OpRun run = glimpse(image, 2, 3, c.place, 0);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes(), window_of(image, c.y0, c.x0, 2, 3)) << c.y0 << " " << c.x0;
  }
}

TEST(ExtractGlimpse, ZeroCodesAndZeroValuesFillWhatLiesOutside) {
  const HostTensor image = HostTensor::random({"fB", {1, 3, 3, 2}, {128, 0.5f}}, 2);
  for (const double kind : {2.0, 3.0}) {
    const OpRun run = glimpse(image, 3, 3, {false, false, 1, -1}, kind);
    ASSERT_EQ(run.status, 0);
    const HostTensor& out = run.output();
    for_each_index(out.dims(), [&](const Index& i) {
      const bool inside = i[1] + 1 < 3 && i[2] - 1 >= 0;
      // Kind 2 writes the raw code 0, which here stands for (0 - 128) * 0.5 = -64. Kind 3 writes
      // the value 0, whose code is the offset, 128.
      EXPECT_EQ(out.code(i), inside ? image.code({0, i[1] + 1, i[2] - 1, i[3]}) : kind == 2 ? 0 : 128);
    });
  }
}

// The draws of the 48-bit generator from the state that seeding with 0 gives, as a gaussian sum of twelve.
std::vector<double> standard_draws(size_t count) {
  uint64_t state = 0x330E;
  std::vector<double> draws;
  for (size_t i = 0; i < count; ++i) {
    double sum = 0;
    for (int k = 0; k < 12; ++k) {
      // The multiplication may wrap at 2^64 without harm, since only the remainder by 2^48 is
      // kept.
      state = (0x5DEECE66DULL * state + 11) % (uint64_t{1} << 48);
      sum += static_cast<double>(state >> 17);
    }
    draws.push_back(sum / 2147483648.0 - 6);
  }
  return draws;
}

TEST(ExtractGlimpse, GaussianNoiseRestartsForEveryImage) {
  const HostTensor image = HostTensor::from_formula({"ff", {2, 2, 2, 1}}, [](const Index& i) {
    return i[0] == 0 ? i[1] * 2 + i[2]
                     : 10 * (i[1] * 2 + i[2]);  // means 1.5 and 15, deviations sqrt(1.25) and ten times it
  });
  // The window starts at row and column 5 of a 2x2 image, so all 12 output values are noise, six
  // per batch.
  const OpRun run = glimpse(image, 2, 3, {false, false, 5, 5}, 1);
  ASSERT_EQ(run.status, 0);
  const std::vector<double> values = run.output().values(), draws = standard_draws(6);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(values[i], 1.5 + draws[i] * std::sqrt(1.25), 1e-4);
    // The second image is compared with the same six draws as the first. If the generator ran on
    // between images, these would be draws 7 to 12 and the comparison would fail. Its deviation is
    // 10 * sqrt(1.25) = sqrt(125).
    EXPECT_NEAR(values[6 + i], 15 + draws[i] * std::sqrt(125.0), 1e-3);
  }
}

TEST(ExtractGlimpse, UniformNoiseSpansTheTruncatedRange) {
  // The values 0.1 and 0.3 both truncate to 0, so the noise range is empty and the outside column
  // is exactly 0, while the copied column keeps its fractions.
  const HostTensor fractions =
      HostTensor::from_formula({"ff", {1, 2, 2, 1}}, [](const Index& i) { return 0.1 + 0.2 * i[2]; });
  EXPECT_THAT(glimpse(fractions, 2, 2, {false, false, 0, 1}, 0).output().values(),
              ::testing::ElementsAre(fractions.value({0, 0, 1, 0}), 0, fractions.value({0, 1, 1, 0}), 0));
  const HostTensor image = HostTensor::from_codes({"fH", {1, 1, 2, 1}, {0, 1.0f}}, {3, 9});
  const std::vector<double> codes = glimpse(image, 1, 4, {false, false, 0, 2}, 0).output().codes();
  uint64_t state = 0x330E;
  for (const double code : codes) {
    state = (0x5DEECE66DULL * state + 11) % (uint64_t{1} << 48);
    // The bounds are 3 and 9, so the span is 6 and a draw of 2^30 gives code 6. With a step of 1
    // and offset 0, codes and values are the same.
    EXPECT_EQ(code, std::nearbyint(3 + static_cast<float>(state >> 17) * 0x1p-31f * 6));
  }
  // Values beyond the 32-bit range truncate to its ends, and the noise spans all of it.
  const HostTensor wide = HostTensor::from_values({"ff", {1, 1, 2, 1}}, {-3e9, 3e9});
  const std::vector<double> values = glimpse(wide, 1, 4, {false, false, 0, 2}, 0).output().values();
  state = 0x330E;
  for (const double value : values) {
    state = (0x5DEECE66DULL * state + 11) % (uint64_t{1} << 48);
    // The bounds become -2^31 and 2^31 - 1. Their distance does not fit a signed 32-bit integer,
    // and as a float it rounds to 2^32. A draw of 2^30 lands on 0.
    EXPECT_EQ(value, -0x1p31f + static_cast<float>(state >> 17) * 0x1p-31f * 0x1p32f);
  }
}

TEST(ExtractGlimpse, RefusesUnknownNoiseAndOtherOutputs) {
  const HostTensor image = HostTensor::random({"ff", {1, 3, 3, 1}}, 3);
  // Kind 4 is refused here, whereas the float16 ops fill with zeros for kinds they do not know.
  EXPECT_EQ(glimpse(image, 2, 2, {false, false, 5, 5}, 4).status, kShapeMismatch);
  // The size operand asks for 2x2 while the output is 2x3.
  const OpRun wrong =
      run_op("ExtractGlimpse@ff*2.fi.ff.t*3", {{"ff", {1, 2, 3, 1}}},
             {image, HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 2}), HostTensor({"ff", {1, 1, 1, 2}}),
              HostTensor::scalar(0.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0.0f)});
  EXPECT_EQ(wrong.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::glimpse_test

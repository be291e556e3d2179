// Float16 glimpses of crouton images: placement, the order of the noise regions and the generator restarts.
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing::glimpse_fp16_test {
namespace {

// Runs the float16 glimpse ops on small images and compares them with image values and with noise
// recomputed in the test. Each case goes through half_glimpse, which builds the operands from a
// signature, the window size, the offsets and a Flags value. Noise is predicted by stepping a
// Recurrence in the order the op is expected to draw, so a changed fill order or an extra draw
// shifts the values that follow. The three signatures differ in the image type and in the type of
// the offsets.
struct Flags {
  bool centred, normalized;
  double noise;
};

// The signature decides the type of both image and output: names with .tcm take Ce, the others ce.
// The offsets need two numbers, y then x, for each batch of the image, and offset_type has to
// match the one in the signature.
OpRun half_glimpse(const std::string& signature, const HostTensor& image, uint32_t gh, uint32_t gw,
                   std::vector<double> offsets, const Flags& flags, const std::string& offset_type = "ff") {
  const std::string crouton = signature.find(".tcm") != std::string::npos ? "Ce" : "ce";
  const uint32_t batch = image.dims()[0];
  return run_op(signature, {{crouton, {batch, gh, gw, image.dims()[3]}}},
                {image.as({crouton, image.dims()}), HostTensor::from_values({offset_type, {1, 1, batch, 2}}, offsets),
                 HostTensor::from_values({"fi", {1, 1, 1, 2}}, {double(gh), double(gw)}),
                 HostTensor::scalar(float(flags.centred)), HostTensor::scalar(float(flags.normalized)),
                 HostTensor::scalar(float(flags.noise))});
}

constexpr const char* kSignatures[] = {"ExtractGlimpse.fp@ce*2.ff.fi.t*3", "ExtractGlimpse.fp.tcm@Ce*2.ff.fi.t*3",
                                       "ExtractGlimpse.fp.tcm@Ce*2.fe.fi.t*3"};

std::string offset_type(const std::string& signature) {
  return signature.find(".fe.") != std::string::npos ? "fe" : "ff";
}

// The 48-bit recurrence, in plain integers.
struct Recurrence {
  // The product can pass 64 bits, but unsigned arithmetic wraps at 2^64, a multiple of 2^48, so
  // the remainder is still exact. A draw is the top 31 of the 48 bits, hence the shift by 17.
  uint64_t state;
  double next() {
    state = (0x5DEECE66DULL * state + 11) % (uint64_t{1} << 48);
    return double(state >> 17);
  }
};

TEST(ExtractGlimpseFp16, PlacesTheWindowOnEveryForm) {
  const HostTensor image = HostTensor::random({"ce", {2, 6, 7, 3}}, 4, -8, 8);
  struct Case {
    std::vector<double> offsets;
    Flags flags;
    int y0, x0;
  };
  // A normalized offset is a fraction of the image size, and a centred one counts from the middle.
  // Half the glimpse is taken off only when both flags are set, and fractions are cut towards
  // zero. The windows all lie inside the image, so no noise is drawn.
  const Case cases[] = {
      {{1, 2, 1, 2}, {false, false, 1}, 1, 2},
      {{0, 0, 0, 0}, {true, true, 1}, 2, 2},             // 3 - 1 and 3.5 - 1.5
      {{-2, -1, -2, -1}, {true, false, 1}, 1, 2},        // 3 - 2 and 3.5 - 1 = 2.5
      {{0.5, 0.25, 0.5, 0.25}, {false, true, 1}, 3, 1},  // 3 and 1.75
  };
  for (const char* signature : kSignatures) {
    for (const Case& c : cases) {
      const OpRun run = half_glimpse(signature, image, 2, 3, c.offsets, c.flags, offset_type(signature));
      ASSERT_EQ(run.status, 0) << signature;
      const HostTensor& out = run.output();
      // Equality is exact because the window only copies values.
      for_each_index(out.dims(), [&](const Index& i) {
        EXPECT_EQ(out.value(i), image.value({i[0], i[1] + c.y0, i[2] + c.x0, i[3]})) << signature << " " << &c - cases;
      });
    }
  }
}

TEST(ExtractGlimpseFp16, GaussianRowAboveTheImageThenCopiedRows) {
  // Values 0..5 over a 1x2x3 image: mean 2.5, deviation sqrt(35/12).
  const HostTensor image = HostTensor::from_values({"ce", {1, 2, 3, 1}}, {0, 1, 2, 3, 4, 5});
  const OpRun run = half_glimpse(kSignatures[0], image, 2, 3, {-1, 0}, {false, false, 1});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> values = run.output().values();
  // This is the state that seeding the 48-bit generator with 0 gives.
  Recurrence generator{0x330E};
  for (int j = 0; j < 3; ++j) {
    double sum = 0;
    for (int k = 0; k < 12; ++k) sum += generator.next();
    // Twelve draws scaled to [0, 1) have a sum with mean 6 and variance 1, so taking off 6 gives a
    // roughly standard normal number. The image's deviation and mean then scale and move it.
    const double expected = (sum / 2147483648.0 - 6) * std::sqrt(35.0 / 12) + 2.5;
    // Neighbouring float16 values lie at most 1/1024 of their size apart; the added constant
    // covers results near zero.
    EXPECT_NEAR(values[j], expected, std::abs(expected) / 1024 + 1e-3) << j;
  }
  EXPECT_THAT(std::vector<double>(values.begin() + 3, values.end()), ::testing::ElementsAre(0, 1, 2));
}

TEST(ExtractGlimpseFp16, UniformNoiseFillsBottomTopRightLeftFromItsOwnSeed) {
  // A 1x1 image of two channels, 1 and 3, in the middle of a 3x3 window: the noise spans [1, 3], and every draw is
  // followed through the four regions in their order.
  const HostTensor image = HostTensor::from_values({"ce", {1, 1, 1, 2}}, {1, 3});
  const OpRun run = half_glimpse(kSignatures[1], image, 3, 3, {-1, -1}, {false, false, 0});
  ASSERT_EQ(run.status, 0);
  const HostTensor& out = run.output();
  std::vector<std::vector<double>> expected(9, std::vector<double>(2, 0));
  // The seed is 255 here, placed above the fixed low 16 bits, unlike the gaussian case, which
  // starts from 0.
  Recurrence generator{0x330E | (uint64_t{0xFF} << 16)};
  const auto fill = [&](int i0, int i1, int j0, int j1) {
    for (int i = i0; i < i1; ++i)
      for (int j = j0; j < j1; ++j)
        for (int c = 0; c < 2; ++c) {
          // The span is 3 - 1 = 2 and the lower bound is 1, so a draw of 2^30 gives 2. The fused
          // step rounds once, in single precision.
          const float r = float(generator.next());
          expected[i * 3 + j][c] = double(std::fma(r * 2.0f, 0x1p-31f, 1.0f));
        }
  };
  // The regions overlap at the corners. A corner is drawn with its row and drawn again with its
  // column, and the later value stays, so 24 draws are used for 16 noise values. Skipping the
  // overwritten draws would shift the ones after them.
  fill(2, 3, 0, 3);  // rows past the image
  fill(0, 1, 0, 3);  // rows before it
  fill(0, 3, 2, 3);  // columns past it
  fill(0, 3, 0, 1);  // columns before it
  expected[4] = {1, 3};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int c = 0; c < 2; ++c) {
        const double value = out.value({0, i, j, c});
        // Float16 values from 2 up to 4 are 1/512 apart, so this allows one step at the coarse end
        // of the range.
        EXPECT_NEAR(value, expected[i * 3 + j][c], 1.0 / 512) << i << " " << j << " " << c;
        EXPECT_GE(value, 1);
        EXPECT_LE(value, 3);
      }
    }
  }
  // The same input gives the same noise on every run.
  EXPECT_EQ(half_glimpse(kSignatures[1], image, 3, 3, {-1, -1}, {false, false, 0}).output().values(), out.values());
}

TEST(ExtractGlimpseFp16, OtherNoiseTypesGiveZerosOutsideTheImage) {
  const HostTensor image = HostTensor::random({"ce", {1, 3, 3, 2}}, 7, 1, 4);
  for (const double kind : {2.0, -1.0, 7.0}) {
    const OpRun run = half_glimpse(kSignatures[2], image, 3, 3, {1, -1}, {false, false, kind}, "fe");
    ASSERT_EQ(run.status, 0);
    const HostTensor& out = run.output();
    for_each_index(out.dims(), [&](const Index& i) {
      // The window starts at row 1, column -1, so its last row and first column lie outside. The
      // image holds values from 1 to 4, so a zero cannot be mistaken for a copied value.
      const bool inside = i[1] + 1 < 3 && i[2] >= 1;
      EXPECT_EQ(out.value(i), inside ? image.value({0, i[1] + 1, i[2] - 1, i[3]}) : 0) << kind;
    });
  }
  // A window wholly outside, uniform: every value lies within the image's bounds.
  const OpRun far = half_glimpse(kSignatures[0], image, 2, 2, {10, 10}, {false, false, 0});
  ASSERT_EQ(far.status, 0);
  const std::vector<double> values = image.values();
  EXPECT_THAT(far.output().values(),
              ::testing::Each(::testing::AllOf(::testing::Ge(*std::min_element(values.begin(), values.end())),
                                               ::testing::Le(*std::max_element(values.begin(), values.end())))));
}

TEST(ExtractGlimpseFp16, RefusesAGlimpseThatIsNotTheOutput) {
  const HostTensor image = HostTensor::random({"ce", {1, 4, 4, 1}}, 3);
  // The output holds 2x2 while the size operand asks for 3x3.
  const OpRun larger = run_op(kSignatures[0], {{"ce", {1, 2, 2, 1}}},
                              {image, HostTensor::from_values({"ff", {1, 1, 1, 2}}, {0, 0}),
                               HostTensor::from_values({"fi", {1, 1, 1, 2}}, {3, 3}), HostTensor::scalar(0.0f),
                               HostTensor::scalar(0.0f), HostTensor::scalar(0.0f)});
  EXPECT_EQ(larger.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::glimpse_fp16_test

// The class map of a four-times bilinear upscale: against blends in double precision of small integers (exact in
// float16, so ties are real ties), with the input argmax map made here.
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::argmax_resize_test {
namespace {

using Image = std::vector<std::vector<std::vector<double>>>;  // [row][column][channel]

// The fixed seed makes the image the same on each run; the unsigned state wraps on overflow, which
// is well defined.
Image integers(uint32_t h, uint32_t w, uint32_t d, uint32_t seed) {
  Image image(h, std::vector<std::vector<double>>(w, std::vector<double>(d)));
  uint32_t state = seed;
  for (auto& row : image)
    for (auto& pixel : row)
      for (double& value : pixel) {
        state = state * 1103515245u + 12345u;
        // The low 16 bits are shifted out because they repeat after short periods in such a
        // generator. With only five values, channels tie often, which puts the tie rule of
        // first_largest to the test.
        value = double((state >> 16) % 5) - 2;  // -2 .. 2
      }
  return image;
}

// A smooth image with two regions, split at column `split`, so that most groups agree and a few do not.
Image regions(uint32_t h, uint32_t w, uint32_t d, uint32_t split) {
  // Channels other than 1 and d - 1 stay 0, so the class is 1 left of the split and d - 1 from it
  // on. The two differ only if d is above 2.
  Image image(h, std::vector<std::vector<double>>(w, std::vector<double>(d, 0)));
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) image[r][c][c < split ? 1 : d - 1] = 4;
  return image;
}

// max_element returns the first of equal largest values, so a tie goes to the lowest channel: {0,
// 2, 2} gives 1.
int32_t first_largest(const std::vector<double>& values) {
  return int32_t(std::max_element(values.begin(), values.end()) - values.begin());
}

// One class for each input pixel, row after row, h x w in all. It covers the whole image even when
// only a band of it is resized.
std::vector<double> pixel_map(const Image& image) {
  std::vector<double> map;
  for (const auto& row : image)
    for (const auto& pixel : row) map.push_back(first_largest(pixel));
  return map;
}

std::vector<double> expected_classes(const Image& image, uint32_t first_row, uint32_t out_height) {
  const size_t height = image.size(), width = image[0].size(), depth = image[0][0].size();
  std::vector<double> classes;
  for (size_t y = 0; y < out_height; ++y) {
    // In a band from row 5, output row 6 has top 6, bottom 7 and weight 2/4. Only bottom is
    // clamped, so first_row + (out_height - 1) / 4 must be a row of the image.
    const size_t top = first_row + y / 4, bottom = std::min(top + 1, height - 1);
    for (size_t x = 0; x < width * 4; ++x) {
      // The last four output columns have left and right on the same input column, so they repeat
      // it.
      const size_t left = x / 4, right = std::min(left + 1, width - 1);
      std::vector<double> blend(depth);
      for (size_t c = 0; c < depth; ++c) {
        const auto across = [&](size_t row) {
          return image[row][left][c] + (image[row][right][c] - image[row][left][c]) * (x % 4) / 4.0;
        };
        // Both steps weigh by quarters, so the integers of -2 .. 2 give multiples of 1/16 no
        // larger than 2, which float16 holds without rounding.
        blend[c] = across(top) + (across(bottom) - across(top)) * (y % 4) / 4.0;
      }
      classes.push_back(first_largest(blend));
    }
  }
  return classes;
}

// The batch index i[0] is ignored, as the tensor has one batch.
HostTensor crouton(const Image& image, const std::string& type) {
  const uint32_t h = uint32_t(image.size()), w = uint32_t(image[0].size()), d = uint32_t(image[0][0].size());
  return HostTensor::from_formula({type, {1, h, w, d}}, [&](const Index& i) { return image[i[1]][i[2]][i[3]]; });
}

// The output is four times as wide as the image, while its height is the caller's, so that a band
// or a height that does not fit can be asked for.
OpRun argmax_resize(const std::string& signature, const HostTensor& image, const std::vector<double>& map,
                    uint32_t out_height, float first_row, float align = 0, float half_pixel = 0) {
  // The two-letter types after '@' are the output, the image and the map, at offsets 1, 4 and 7.
  // The image brings its own type, which the caller has to match to the signature.
  const size_t at = signature.find('@');
  const std::string out_type = signature.substr(at + 1, 2), map_type = signature.substr(at + 7, 2);
  const uint32_t w = image.dims()[2];
  std::vector<HostTensor> operands = {image, HostTensor::from_values({map_type, {1, 1, uint32_t(map.size()), 1}}, map)};
  // The order is fixed by position: first_row stands fourth, between the two scales of 0.25.
  for (const float scalar : {align, half_pixel, 0.25f, first_row, 0.25f, 3.0f}) {
    operands.push_back(HostTensor::scalar(scalar));
  }
  return run_op(signature, {{out_type, {1, out_height, 4 * w, 1}}}, operands);
}

TEST(ArgmaxResizeFp16, MatchesTheBlendsOnEveryPlacement) {
  struct Case {
    Image image;
    uint32_t first_row, out_height;
  };
  const Case cases[] = {
      {integers(5, 9, 3, 1), 0, 20},    // the whole image; the last row blends with itself
      {integers(8, 17, 32, 2), 5, 12},  // a band from row 5: output row 0 is rows 5 and 6
      {integers(3, 8, 7, 3), 2, 4},     // only the last row
      {regions(6, 40, 5, 20), 0, 24},   // mostly agreeing groups
      {regions(6, 40, 5, 16), 0, 24},   // a group that agrees within, but not with the column after it
  };
  for (const char* signature : {"ArgmaxResize.f16.depth@fi.ce.fi.t*6", "ArgmaxResize.f16.depth@Fi.Ce.Fi.t*6",
                                "ArgmaxResize.f16.depth.tcm@fi.Ce.Fi.t*6", "ArgmaxResize.f16.depth.tcm@Fi.ce.fi.t*6"}) {
    // The search is case-sensitive and includes both dots, so it finds the image's field and not
    // the output's or the map's.
    const std::string image_type = std::string(signature).find(".Ce.") != std::string::npos ? "Ce" : "ce";
    for (const Case& c : cases) {
      const OpRun run =
          argmax_resize(signature, crouton(c.image, image_type), pixel_map(c.image), c.out_height, float(c.first_row));
      // The index of the case comes from the address of c, so c has to stay a reference into the
      // array.
      ASSERT_EQ(run.status, 0) << signature << " " << &c - cases;
      EXPECT_EQ(run.output().values(), expected_classes(c.image, c.first_row, c.out_height))
          << signature << " " << &c - cases;
    }
  }
}

TEST(ArgmaxResizeFp16, AConstantMapIsWrittenWithoutBlending) {
  // The image would give other classes; a map that agrees everywhere is trusted.
  const Image image = integers(4, 10, 6, 4);
  // The map has 4 x 10 entries, one for each input pixel, and class 4 is one of the six channels.
  const OpRun run =
      argmax_resize("ArgmaxResize.f16.depth@fi.ce.fi.t*6", crouton(image, "ce"), std::vector<double>(40, 4), 16, 0);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::Each(4.0));
}

TEST(ArgmaxResizeFp16, RefusesWhatTheKernelCannotHandle) {
  const char* signature = "ArgmaxResize.f16.depth@fi.ce.fi.t*6";
  const Image image = integers(4, 8, 3, 5);
  {
    // The message is looked for before the second call, so it must come from the call with
    // half_pixel set.
    const LogCapture log(VELKOR_LOG_ERROR);
    EXPECT_EQ(argmax_resize(signature, crouton(image, "ce"), pixel_map(image), 16, 0, 0, 1).status, kUnsupported);
    EXPECT_TRUE(log.contains("Can not set either align_corners or half_pixels_centers for ResizeBilinear!"));
    EXPECT_EQ(argmax_resize(signature, crouton(image, "ce"), pixel_map(image), 16, 0, 1, 0).status, kUnsupported);
  }
  // One channel more than the 32 that the placement test runs with.
  const Image deep = integers(4, 8, 33, 6);
  EXPECT_EQ(argmax_resize(signature, crouton(deep, "ce"), pixel_map(deep), 16, 0).status, kShapeMismatch);
  // With four input rows: 14 is not a multiple of four, 20 needs five rows, 12 from row 2 runs
  // past the end, and the last two start outside the image.
  const std::pair<uint32_t, float> bands[] = {{14, 0}, {20, 0}, {12, 2}, {4, 4}, {4, -1}};  // out height, first row
  for (const auto& [out_height, first_row] : bands) {
    EXPECT_EQ(argmax_resize(signature, crouton(image, "ce"), pixel_map(image), out_height, first_row).status,
              kShapeMismatch)
        << out_height << " " << first_row;
  }
  // Two batches, with a map that has the right size for one.
  const HostTensor two = HostTensor::random({"ce", {2, 4, 8, 3}}, 1);
  std::vector<double> map(32, 0);
  EXPECT_EQ(argmax_resize(signature, two, map, 16, 0).status, kShapeMismatch);
  // One entry short of the 4 x 8 pixels.
  map.resize(31);
  EXPECT_EQ(argmax_resize(signature, crouton(image, "ce"), map, 16, 0).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::argmax_resize_test

/*
 * Calls the argmax over a fourfold upsampling directly, without run_op, and compares its class map
 * with blends worked out in double. A test describes its picture as a function of row, column and
 * channel, and both `upsampled` and `blended_classes` evaluate that same function, so they must
 * also get the same dims, first row and output height. Other cases use pictures whose winner is
 * known beforehand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "kernels/float16_argmax.h"
#include "tests/kernels/windows/blocked.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// Neither a channel number nor a fill value used here, so an element that still holds it was not
// written.
constexpr int32_t kUntouched = -99;

struct ClassMap {
  uint32_t width, height;  // of the output
  std::vector<int32_t> indices;
};

// Runs the routine on one batch of `height` x `width` x `depth` values; padding channels hold a large value.
ClassMap upsampled(Dims dims, const std::function<double(size_t, size_t, size_t)>& value, uint32_t first_row,
                   uint32_t out_height, std::vector<int32_t> fill = {}) {
  HostTensor tensor({"ce", dims});
  // Two bytes of 0x7B make the float16 word 0x7B7B, which is 61280. The loop below overwrites the
  // real channels only, so a kernel that read the padding would choose it.
  std::ranges::fill(tensor.storage(), uint8_t{0x7B});
  for_each_index(dims, [&](const Index& index) {
    const uint16_t bits = kivra::Float16(static_cast<float>(value(index[1], index[2], index[3]))).bits();
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(index)], &bits, sizeof bits);
  });
  const Blocked in(std::move(tensor));
  const uint32_t out_width = dims[2] * 4;
  // One fill entry for each group of 32 columns by 4 rows, rounded up both ways: 40 x 8 outputs
  // give 2 * 2 = 4 entries.
  const size_t groups = (out_width + 31) / 32 * ((out_height + 3) / 4);
  // An entry of -1 asks for the classes to be computed.
  if (fill.empty()) fill.assign(groups, -1);
  // Eight guard elements follow the map. They are checked after the call and cut off before the
  // map is returned.
  std::vector<int32_t> out(size_t{out_width} * out_height + 8, kUntouched);
  const kivra::crouton_desc out_geometry{nullptr, 0, 0, out_width, out_height, 1};
  kivra::argmax_upsample4x_crouton_fp16(out_geometry, out.data(), in, fill.data(), first_row);
  EXPECT_THAT(std::vector(out.end() - 8, out.end()), Each(kUntouched)) << "wrote past the map";
  out.resize(out.size() - 8);
  return {out_width, out_height, out};
}

// The blends in double precision, the first channel of the largest.
std::vector<int32_t> blended_classes(Dims dims, const std::function<double(size_t, size_t, size_t)>& value,
                                     uint32_t first_row, uint32_t out_height) {
  const size_t height = dims[1], width = dims[2], depth = dims[3];
  std::vector<int32_t> classes;
  for (size_t y = 0; y < out_height; ++y) {
    // `first_row` counts input rows. With first_row 1 and y = 6 the blend lies halfway between
    // rows 2 and 3. At the lower edge the last row is blended with itself.
    const size_t top = std::min<size_t>(first_row + y / 4, height - 1), bottom = std::min(top + 1, height - 1);
    const double down = (y % 4) / 4.0;
    for (size_t x = 0; x < width * 4; ++x) {
      const size_t left = x / 4, right = std::min(left + 1, width - 1);
      const double across = (x % 4) / 4.0;
      const auto at = [&](size_t row, size_t c) {
        return value(row, left, c) * (1 - across) + value(row, right, c) * across;
      };
      int32_t best = 0;
      double largest = -1e300;
      for (size_t c = 0; c < depth; ++c) {
        const double v = at(top, c) * (1 - down) + at(bottom, c) * down;
        // The strict comparison keeps the lowest channel among equals, the rule the kernel is held
        // to.
        if (v > largest) {
          largest = v;
          best = static_cast<int32_t>(c);
        }
      }
      classes.push_back(best);
    }
  }
  return classes;
}

TEST(Float16UpsampleArgmax, MatchesExactBlendsInDouble) {
  // Small integers blend to sixteenths, which float16 holds exactly, so rounding decides no case.
  for (const Dims& dims : {Dims{1, 3, 10, 3}, Dims{1, 9, 9, 32}, Dims{1, 2, 8, 17}, Dims{1, 1, 3, 1}}) {
    std::mt19937 random(dims[3]);
    std::vector<double> values(size_t{dims[1]} * dims[2] * dims[3]);
    // Gives integers from -2 to 5. The cast comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    for (double& v : values) v = static_cast<double>(random() % 8) - 2;
    const auto value = [&](size_t h, size_t w, size_t c) { return values[(h * dims[2] + w) * dims[3] + c]; };
    for (const uint32_t first_row : {0u, 1u}) {
      // For the picture with one input row, first row 1 leaves a height of 0: the expected map is
      // empty and only the guard elements are checked.
      const uint32_t out_height = 4 * (dims[1] - first_row);
      const ClassMap map = upsampled(dims, value, first_row, out_height);
      EXPECT_THAT(map.indices, ElementsAreArray(blended_classes(dims, value, first_row, out_height)))
          << "depth " << dims[3] << " first row " << first_row;
    }
  }
}

TEST(Float16UpsampleArgmax, ConstantClassesTiesAndShortDepths) {
  const Dims dims{1, 4, 12, 32};
  // One channel leads everywhere, by however much the pixels vary.
  const auto leading = [](size_t h, size_t w, size_t c) { return c == 13 ? 40.0 + h : 0.37 * h - 1.1 * w + c; };
  // Channel 13 is at least 40, while the others reach 0.37 * 3 + 31 = 32.11 at most.
  EXPECT_THAT(upsampled(dims, leading, 0, 16).indices, Each(13));
  // Equal leaders give the lower channel; equal everything gives channel 0.
  const auto tied = [](size_t h, size_t w, size_t c) { return c == 7 || c == 21 ? 3.0 + w : 0.5 * h; };
  // Channels 7 and 21 are at least 3 and the rest at most 1.5, so each blend ends in a tie of
  // these two.
  EXPECT_THAT(upsampled(dims, tied, 0, 16).indices, Each(7));
  EXPECT_THAT(upsampled(
                  dims, [](size_t, size_t, size_t) { return 2.5; }, 0, 16)
                  .indices,
              Each(0));
  // Channels beyond a depth of 3 hold the padding's large value and never win.
  const auto falling = [](size_t h, size_t w, size_t c) { return -10.0 * c - h - w; };
  EXPECT_THAT(upsampled({1, 4, 12, 3}, falling, 0, 16).indices, Each(0));
  EXPECT_THAT(upsampled({1, 2, 5, 1}, falling, 0, 8).indices, Each(0));
}

TEST(Float16UpsampleArgmax, FillEntriesAndANarrowLastGroup) {
  // 40 columns: groups of 32 and 8; 8 rows: two groups of rows.
  const Dims dims{1, 2, 10, 4};
  const auto value = [](size_t h, size_t w, size_t c) { return c == (w + h) % 4 ? 1.0 : 0.0; };
  const std::vector<int32_t> computed = upsampled(dims, value, 0, 8).indices;
  const ClassMap filled = upsampled(dims, value, 0, 8, {-1, 5, 9, -1});
  for (size_t y = 0; y < 8; ++y) {
    for (size_t x = 0; x < 40; ++x) {
      // The four entries run along a row of groups first: 5 covers columns 32 to 39 of the upper
      // rows, 9 covers columns 0 to 31 of the lower ones. The two groups with -1 must match the
      // run without fills.
      const int32_t fill = y < 4 ? (x < 32 ? -1 : 5) : (x < 32 ? 9 : -1);
      EXPECT_EQ(filled.indices[y * 40 + x], fill == -1 ? computed[y * 40 + x] : fill) << y << "," << x;
    }
  }
  EXPECT_THAT(computed, ElementsAreArray(blended_classes(dims, value, 0, 8)));
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks resampling against sums worked out from the same tap tables and against numbers small
 * enough to do by hand. A ResampleAxis lists, for each output coordinate, the input coordinates to
 * read and their weights; resample combines one table each for batches, rows and columns, while
 * resample_pixels asks a callback for the taps of each pixel. Flat floats, blocks and the plain
 * tensor interface must agree bit for bit, and the double sum then bounds their common error. The
 * last tests cover the padding value, the statuses for bad taps and shapes, and the making of the
 * tables themselves.
 */
#include "ops_framework/foundation/resampler.h"

#include <gmock/gmock.h>

#include <cmath>

#include "ops_framework/foundation/tensor_copy.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;

// in(b, y, x, c), a smooth function, so that interpolation errors stay small.
double smooth(Coord b, Coord y, Coord x, Coord c) {
  return std::sin(0.3 * y + 0.7 * b) + std::cos(0.2 * x) * (c + 1) / 8;
}

// Values go in through set_float, so the same filling serves flat floats and quantized blocks,
// which keep the nearest value that their codes can hold.
void fill_smooth(OwnedTensor& tensor) {
  for_each_index(sizes_of(*tensor), [&](Coord b, Coord y, Coord x, Coord c) {
    tensor->set_float(b, y, x, c, static_cast<float>(smooth(b, y, x, c)));
  });
}

// The separable sum in double, from the tables alone.
double resampled(const OwnedTensor& in, const ResampleAxis& rows, const ResampleAxis& columns, Coord b, Coord y,
                 Coord x, Coord c) {
  // Widening the first weight makes the whole product double. Tap indices are used as coordinates
  // unchecked, so the tables given here must have no tap at Tap::kOutside.
  double sum = 0;
  for (const Tap& row : rows.taps(y)) {
    for (const Tap& column : columns.taps(x)) {
      sum += double{row.weight} * column.weight * in->get_float(b, row.index, column.index, c);
    }
  }
  return sum;
}

// Source positions with centred pixels, as a resize by in / out places them.
auto centred(size_t inputs, size_t outputs) {
  // The sum is a float before it meets the sizes, so no integer division takes place. From 7
  // inputs to 13 outputs, output 0 lands at 0.5 * 7 / 13 - 0.5, about -0.23, before the first
  // input, which makes the tables clamp.
  return [=](size_t o) { return (static_cast<float>(o) + 0.5f) * inputs / outputs - 0.5f; };
}

TEST(Resampler, ResizesFlatFloatsAsTheTablesSay) {
  OwnedTensor in("ff", {2, 7, 9, 300});
  fill_smooth(in);
  // Rows grow and columns shrink, then both keep their size, where position o is o itself, then
  // the reverse of the first.
  for (const auto& [height, width] : {std::pair{13u, 4u}, {7u, 9u}, {3u, 20u}}) {
    const ResampleAxis batches = ResampleAxis::identity(2);
    const ResampleAxis rows = ResampleAxis::linear(height, 7, centred(7, height));
    const ResampleAxis columns = ResampleAxis::cubic(width, 9, -0.5f, centred(9, width));
    OwnedTensor fast("ff", {2, height, width, 300});
    OwnedTensor reference("ff", {2, height, width, 300});
    // Each slice computes a part of the output, so both must run before anything is compared.
    for (const uint32_t slice : {0u, 1u}) {
      ASSERT_EQ(
          resample(fast->as<FlatTensor<float>>(), in->as<FlatTensor<float>>(), batches, rows, columns, OsS(slice, 2)),
          GraphStatus::Ok);
    }
    // The same sums through the interfaces: the same bits.
    ASSERT_EQ(resample(*reference, *in, batches, rows, columns), GraphStatus::Ok);
    EXPECT_TRUE(holds(fast, [&](Coord b, Coord y, Coord x, Coord c) { return bits_at(reference, b, y, x, c); }));
    // And the same from and to blocks, whose channels come in runs of a block's depth.
    OwnedTensor blocked_in("cf", {2, 7, 9, 300}, {.pad = {0, 1, 3, 0}});
    // The blocks get their values from the flat input, so any difference in the result comes from
    // the path through blocks and their padding.
    copy_values(*blocked_in, *in);
    OwnedTensor blocked_out("cf", {2, height, width, 300}, {.pad = {0, 2, 1, 0}});
    ASSERT_EQ(resample(View<float>(*blocked_out), View<const float>(*blocked_in), batches, rows, columns),
              GraphStatus::Ok);
    EXPECT_TRUE(holds(blocked_out, [&](Coord b, Coord y, Coord x, Coord c) { return bits_at(reference, b, y, x, c); }));
    double worst = 0;
    for_each_index(sizes_of(*fast), [&](Coord b, Coord y, Coord x, Coord c) {
      // The worst error over all elements is kept and judged once, after the loop, in place of one
      // failure for each element.
      worst = std::max(worst, std::abs(fast->get_float(b, y, x, c) - resampled(in, rows, columns, b, y, x, c)));
    });
    EXPECT_LE(worst, 1e-5) << height << " x " << width;
  }
}

TEST(Resampler, ReadsAndWritesAnyTensorThroughItsInterface) {
  // Quantized blocks to flat codes, across batches too: out(0) is the mean of the two batches.
  OwnedTensor in("cB", {2, 5, 6, 40}, {.pad = {0, 1, 2, 0}, .offset = 20, .scale = 0.125f});
  // The output's codes cover (0 - 10) * 0.0625 = -0.625 to 15.3125, and the function stays between
  // 0 and 6 at these coordinates, so no value is clamped and the rounding bound below holds.
  fill_smooth(in);
  OwnedTensor out("fB", {1, 5, 3, 41}, {.offset = 10, .scale = 0.0625f});
  // The output has 41 channels and the input 40. Numbering it first gives channel 40 known
  // contents that must survive the resampling.
  number_elements(out);
  // One output from two inputs with two taps each. The factory's result can be empty, hence the
  // dereference.
  const auto mean = *ResampleAxis::of(1, 2, 2, [](size_t, std::span<Tap> taps) {
    taps[0] = {0, 0.5f};
    taps[1] = {1, 0.5f};
  });
  // Outputs 0, 1 and 2 read columns 1, 3 and 5, the last of which is the input's final column.
  const ResampleAxis columns = ResampleAxis::nearest(3, 6, [](size_t x) { return 2 * x + 1; });
  ASSERT_EQ(resample(*out, *in, mean, ResampleAxis::identity(5), columns), GraphStatus::Ok);
  for_each_index({1, 5, 3, 40}, [&](Coord, Coord y, Coord x, Coord c) {
    const double expected = (in->get_float(0, y, 2 * x + 1, c) + in->get_float(1, y, 2 * x + 1, c)) / 2;
    // Rounding to the nearest output code may be off by half a step of 0.0625; the rest allows for
    // float error.
    ASSERT_NEAR(out->get_float(0, y, x, c), expected, 0.0625 / 2 + 1e-6) << y << ' ' << x << ' ' << c;
  });
  // The channel beyond the input's is left alone.
  OwnedTensor untouched("fB", {1, 5, 3, 41});
  // Numbered in the same way as the output was before the call. Bits are compared since this
  // tensor is given no offset or scale, so equal codes need not read as equal floats.
  number_elements(untouched);
  for_each_index({1, 5, 3, 1}, [&](Coord, Coord y, Coord x, Coord) {
    EXPECT_EQ(bits_at(out, 0, y, x, 40), bits_at(untouched, 0, y, x, 40));
  });
}

TEST(Resampler, SamplesPixelByPixelAndStopsAtATapBeyondTheInput) {
  // Each output pixel reads the input pixel that its row names in a grid, mirrored, or the padding value.
  OwnedTensor in("ff", {1, 3, 4, 2});
  // Pixel (y, x) then holds 2 * (4y + x) and the number after it, so row 1 runs from 8 to 15.
  for (size_t i = 0; i < in->element_count(); ++i) in->set_float(i, static_cast<float>(i));
  const std::vector<int32_t> grid = {3, 0, Tap::kOutside, 2};
  const Tap one_batch[] = {{0, 1}};
  std::vector<Tap> rows, columns;
  for (const int32_t column : grid) {
    rows.push_back({1, 1});
    columns.push_back({column, 1});
  }
  // The spans point into the two vectors, which are captured by reference, so later edits of
  // columns reach the next call without a new callback.
  const auto taps_of = [&](Coord, Coord, Coord x) {
    return PixelTaps{one_batch, std::span(rows).subspan(x, 1), std::span(columns).subspan(x, 1)};
  };
  OwnedTensor out("ff", {1, 1, 4, 2});
  ASSERT_EQ(resample_pixels(out->as<FlatTensor<float>>(), in->as<FlatTensor<float>>(), taps_of, {}, -5.0f),
            GraphStatus::Ok);
  const auto values = [&] {
    std::vector<float> all;
    for (size_t i = 0; i < out->element_count(); ++i) all.push_back(out->get_float(i));
    return all;
  };
  // Row 1 at columns 3, 0 and 2 gives 14 and 15, 8 and 9, 12 and 13; the outside tap gives the
  // padding value in both channels.
  EXPECT_THAT(values(), ElementsAre(14, 15, 8, 9, -5, -5, 12, 13));

  // The weights of every axis scale what a tap reads, the padding value too: here twice the batch, a quarter of it.
  const Tap twice_the_batch[] = {{0, 2}};
  // The padded pixel becomes 2 * 1 * 0.25 * -5 = -2.5, and the first one 2 * 14 = 28.
  columns[2].weight = 0.25f;
  const auto weighted = [&](Coord, Coord, Coord x) {
    return PixelTaps{twice_the_batch, std::span(rows).subspan(x, 1), std::span(columns).subspan(x, 1)};
  };
  ASSERT_EQ(resample_pixels(out->as<FlatTensor<float>>(), in->as<FlatTensor<float>>(), weighted, {}, -5.0f),
            GraphStatus::Ok);
  EXPECT_THAT(values(), ElementsAre(28, 30, 16, 18, -2.5, -2.5, 24, 26));
  ASSERT_EQ(resample_pixels(*out, *in, weighted, {}, -5.0f), GraphStatus::Ok);
  EXPECT_THAT(values(), ElementsAre(28, 30, 16, 18, -2.5, -2.5, 24, 26));
  columns[2].weight = 1;

  // Unlike Tap::kOutside, which asks for padding, an index of 4 in a width of 4 is an error, on
  // the flat path and through the interface.
  columns[2] = {4, 1};  // beyond the input's width
  EXPECT_EQ(resample_pixels(out->as<FlatTensor<float>>(), in->as<FlatTensor<float>>(), taps_of), GraphStatus::BadInput);
  EXPECT_EQ(resample_pixels(*out, *in, taps_of), GraphStatus::BadInput);
  OwnedTensor shallow("ff", {1, 1, 4, 1});
  // The tap is put back in range, so that the one channel of output for two of input is the only
  // thing left to refuse.
  columns[2] = {0, 1};
  EXPECT_EQ(resample_pixels(*shallow, *in, taps_of), GraphStatus::ShapeMismatch);
}

// Keys' cubic convolution kernel, from its piecewise definition.
double keys(double distance, double a) {
  // The pieces meet: at distance 1 both give 0, and at 2 the outer one gives 8a - 20a + 16a - 4a =
  // 0. At 0 the kernel is 1.
  const double x = std::abs(distance);
  if (x <= 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
  if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  return 0;
}

TEST(Resampler, MakesTablesFromPositions) {
  // Linear: clamped neighbours, and a negative fraction before the first coordinate.
  std::array<Tap, 2> pair;
  ResampleAxis::linear_taps(2.25f, 5, pair);
  EXPECT_THAT(pair, ElementsAre(Tap{2, 0.75f}, Tap{3, 0.25f}));
  // Both neighbours clamp to 0, and the fraction is measured from 0, not from -1: the weights 1.25
  // and -0.25 still add up to 1.
  ResampleAxis::linear_taps(-0.25f, 5, pair);
  EXPECT_THAT(pair, ElementsAre(Tap{0, 1.25f}, Tap{0, -0.25f}));
  // On the last coordinate the upper neighbour would be 4; it is clamped to 3 and carries no
  // weight.
  ResampleAxis::linear_taps(3.0f, 4, pair);
  EXPECT_THAT(pair, ElementsAre(Tap{3, 1.0f}, Tap{3, 0.0f}));

  for (const float a : {-0.5f, -0.75f}) {
    // A whole position, one between inputs, and one near each end: 0.6 reaches down to -1 and 8.9
    // up to 10, both clamped.
    for (const float position : {3.0f, 3.3f, 0.6f, 8.9f}) {
      std::array<Tap, 4> taps;
      ResampleAxis::cubic_taps(position, 10, a, taps);
      const double base = std::floor(position);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(taps[k].index, std::clamp<int>(base + k - 1, 0, 9)) << position;
        // The weight comes from the coordinate before clamping: at 0.6 the first tap stands at -1,
        // a distance of 1.6, though it reads input 0.
        EXPECT_NEAR(taps[k].weight, keys(position - (base + k - 1), a), 1e-6) << position << ' ' << k;
      }
    }
  }

  // The cast comes before the subtraction, since 0 - 1 in size_t would wrap. Outputs 0 to 3 name
  // -1, 0, 1 and 2, and the first becomes an outside tap.
  const ResampleAxis nearest = ResampleAxis::nearest(4, 3, [](size_t o) { return static_cast<int64_t>(o) - 1; });
  EXPECT_THAT(nearest.taps(0), ElementsAre(Tap{Tap::kOutside, 1}));
  EXPECT_THAT(nearest.taps(3), ElementsAre(Tap{2, 1}));
  // Output 1 names input 3 of 3, so no table is made.
  EXPECT_FALSE(ResampleAxis::of(2, 3, 1, [](size_t o, std::span<Tap> taps) {
    taps[0] = {static_cast<int32_t>(o * 3), 1};
  }));

  OwnedTensor in("ff", {1, 4, 4, 1});
  OwnedTensor out("ff", {1, 2, 2, 1});
  const ResampleAxis one = ResampleAxis::identity(1),
                     halve = ResampleAxis::nearest(2, 4, [](size_t o) { return 2 * o; });
  EXPECT_EQ(resample(*out, *in, one, halve, halve), GraphStatus::Ok);
  // Each table must fit both tensors along its axis: identity(2) expects two input rows where
  // there are four, and below it two batches where there is one.
  EXPECT_EQ(resample(*out, *in, one, ResampleAxis::identity(2), halve), GraphStatus::ShapeMismatch);
  EXPECT_EQ(resample(*out, *in, ResampleAxis::identity(2), halve, halve), GraphStatus::ShapeMismatch);
}

}  // namespace
}  // namespace kivra

// Every named entry for pooling and depthwise convolution does what its name says, which is read here from the name.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <regex>

#include "kernels/depthwise/depthwise_kernels.h"
#include "kernels/pooling/average_kernels.h"
#include "kernels/pooling/max_kernels.h"
#include "tests/kernels/windows/blocked.h"
#include "tests/kernels/windows/window_values.h"

namespace kivra {
namespace {

using namespace vrek::testing;

// Reads window, stride and edge digits out of a kernel's name and checks the kernel against a
// plain double-precision calculation over the same windows. `Shape::of` parses the name; the shape
// then sizes the result tensor and gathers the pixels of each window. The `expect_` functions
// build a random input, call the kernel through `run`, and compare the output with the average,
// maximum or sum. Height 21, width 39 and depth 40 are not multiples of the block sizes, so partly
// filled blocks are covered as well.
constexpr uint32_t kHeight = 21, kWidth = 39, kDepth = 40;
constexpr ZeroPair kZeros{.in = 100, .out = 90};

struct Shape {
  bool is_16_bit;
  Dims window;
  Dims stride;
  // Rows, then columns. For averages they are the padding ahead of the image; for maxima and
  // depthwise convolution they say how many rows and columns of the image lie before the first
  // block edge.
  Dims digits = {0, 0};

  static Shape of(const std::string& name) {
    std::smatch parts;
    // The type letter has to stand right before the window's first digit, so `dwconvhbh3x3t`
    // yields h. `avgpoolb3x3t_stride2_01` yields b, a 3 x 3 window, stride 2 and the digits 0 and
    // 1.
    std::regex_search(name, parts, std::regex(R"(([bh])(\d)x(\d)w?t.*stride(\d)(?:x(\d)|n)?(?:_(\d)(\d))?)"));
    const auto number = [&](int part, uint32_t absent = 0) -> uint32_t {
      return parts[part].matched ? std::stoi(parts[part]) : absent;
    };
    // A lone stride number, also one followed by `n`, serves both axes, and a name without edge
    // digits gets zeros.
    return {parts[1] == "h", {number(2), number(3)}, {number(4), number(5, number(4))}, {number(6), number(7)}};
  }

  const char* type() const { return is_16_bit ? "cH" : "cB"; }
  uint32_t block_columns() const { return is_16_bit ? 4 : 8; }
  // Padding that puts the first pixel the given number of rows and columns ahead of a block edge.
  // Digits 2 and 2 give 6 rows and 6 columns for bytes, but 6 rows and 2 columns for 16 bits; the
  // outer remainder turns a full block of padding into none for digit 0.
  Dims edge_pad() const { return {0, (8 - digits[0]) % 8, (block_columns() - digits[1]) % block_columns(), 0}; }

  Dims result(uint32_t height, uint32_t width, uint32_t depth = kDepth) const {
    // Counts whole windows only. The subtraction is unsigned, so the image must be at least as
    // large as the window: 21 rows under a window of 7 with stride 4 give 14 / 4 + 1 = 4.
    return {1, (height - window[0]) / stride[0] + 1, (width - window[1]) / stride[1] + 1, depth};
  }

  std::vector<double> values(const HostTensor& in, const Index& at, int top = 0, int left = 0) const {
    // Signed copies, because a negative `top` or `left` would wrap around in unsigned arithmetic.
    const int down = stride[0], across = stride[1];
    return window_values(in, {0, top + at[1] * down, left + at[2] * across, at[3]}, {1, window[0], window[1], 1});
  }
};

template <typename Kernel>
struct Named {
  const char* name;
  Kernel* kernel;
};

// Takes the text from the identifier itself, so the name that gets parsed is always that of the
// function that gets called.
#define NAMED(kernel) \
  { #kernel, kernel }

// ---- Averages

// `run` is given a scale for windows of `base_count` pixels.
void expect_averages(const Shape& shape, int base_count, int start_row, auto run, const char* type = nullptr) {
  if (!type) type = shape.type();
  // With the zero at 100, values from -100 to 155 cover the codes 0 to 255 exactly, so byte inputs
  // use their whole range without clipping.
  const Blocked in(HostTensor::random({type, {1, kHeight, kWidth, kDepth}, {kZeros.in}}, 1, -100, 155));
  // A band that starts further down begins right at its row, with real pixels there; only a start
  // at row 0 has padding above it.
  const int top = start_row != 0 ? start_row : -static_cast<int>(shape.digits[0]), left = shape.digits[1];
  // Padding is added above but not below: one row of it gives 22 rows, while a start at row 7
  // leaves 14. A window larger than the image raises the size to its own, which makes a single
  // result pixel.
  const uint32_t rows = std::max(kHeight - top, shape.window[0]);
  const Blocked out({type, shape.result(rows, std::max(kWidth + 2 * left, shape.window[1])), {kZeros.out}});
  // Normalizes the mantissa to at least 2^14 and below 2^15, so that it fits 16 signed bits. For 6
  // pixels the shift is 2 and the mantissa 2^17 / 6 = 21845; for 4 pixels they are 1 and 0x4000.
  // The two shifts passed on differ by exactly this amount.
  const int shift = std::bit_width<uint32_t>(base_count - 1) - 1;
  run(out, in, PackedScale{static_cast<int16_t>((1 << (15 + shift)) / base_count), static_cast<uint8_t>(shift + 2), 2});
  const auto average = [&](const Index& at) {
    const std::vector<double> values = shape.values(in.tensor, at, top, -left);
    // Divides by the pixels that lie inside the image, so padding does not pull the average
    // towards zero: a 3 x 3 window in a corner padded by 1 averages 4 values.
    return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  };
  EXPECT_LE(out.tensor.largest_error(average), 0.7);
}

// The pixel count that the scale handed to a kernel stands for, which need not be the full window.
// Padding of 1 on both axes leaves 2 x 2 = 4 pixels of a 3 x 3 window in the corner, padding on
// the columns alone leaves 3 x 2 = 6, and a 5 x 5 window padded by 2 keeps 3 x 3 = 9. Unpadded 3 x
// 3 kernels take the scale for 4 as well.
int base_count(const Shape& shape) {
  if (shape.window[0] == 3) return shape.digits == Dims{0, 1} ? 6 : 4;
  return shape.window[0] == 5 ? 9 : shape.window[0] * shape.window[1];
}

TEST(NamedEntries, AveragesOfOneShape) {
  const Named<PoolKernel> kWhole[] = {NAMED(avgpoolb2x2t_stride2_00), NAMED(avgpoolb3x3t_stride2x2_00),
                                      NAMED(avgpoolb8x8t_stride1_00), NAMED(avgpoolh2x2t_stride2_00),
                                      NAMED(avgpoolh3x3t_stride2x2_00)};
  for (const auto& entry : kWhole) {
    SCOPED_TRACE(entry.name);
    const Shape shape = Shape::of(entry.name);
    expect_averages(shape, base_count(shape), 0,
                    [&](auto& out, auto& in, PackedScale scale) { entry.kernel(out, in, kZeros, scale); });
  }

  const Named<BandAverageKernel> kBands[] = {NAMED(avgpoolb3x3t_slice_stride1x1_11), NAMED(avgpoolb3x3t_stride2_01),
                                             NAMED(avgpoolb3x3t_stride2_11),         NAMED(avgpoolb5x5t_stride1_22),
                                             NAMED(avgpoolb5x5t_stride2_11),         NAMED(avgpoolb5x5t_stride2_22),
                                             NAMED(avgpoolh3x3t_slice_stride1x1_11)};
  for (const auto& entry : kBands) {
    SCOPED_TRACE(entry.name);
    const Shape shape = Shape::of(entry.name);
    // Row 7 checks a band from the middle of the image: a 3 x 3 window with stride 1 then has (14
    // - 3) / 1 + 1 = 12 result rows, the first of which starts at input row 7.
    for (const int row : {0, 7}) {
      expect_averages(shape, base_count(shape), row,
                      [&](auto& out, auto& in, PackedScale scale) { entry.kernel(out, in, kZeros, scale, row); });
    }
  }
}

// Exact codes where the 16-bit kernels round apart from the others. Every pixel is 2 above the zero, under a mantissa
// of 0x5000 and no shifts: a full 3 x 3 window sums 18 and takes 0x5000 * 4/9 = 9102, and 18 * 9102 / 2^15 = 4.9999
// is truncated to 4. A global 2 x 2 pool of pixels 49152 above the zero, with 0x4000 and a right shift of 18, has the
// product 98304; 16 of the shift round it to 3, which with the zero shifted by the other 2 gives (3 + 360 + 2) / 4.
TEST(NamedEntries, SixteenBitAveragesRoundInTwoSteps) {
  const auto constant = [](Dims dims, double above) {
    return HostTensor::from_formula({"cH", dims, {kZeros.in}}, [=](const Index&) { return above; });
  };
  const Blocked halving_in(constant({1, 5, 5, 32}, 2));
  const Blocked halving_out(TensorSpec{"cH", {1, 2, 2, 32}, {kZeros.out}});
  avgpoolh3x3t_stride2x2_00(halving_out, halving_in, kZeros, PackedScale{0x5000, 0, 0});
  EXPECT_EQ(halving_out.tensor.codes(), std::vector<double>(4 * 32, kZeros.out + 4));

  // The code is 49152 + 100 = 49252, which still fits 16 bits. The image is 4 x 4, larger than the
  // 2 x 2 pool asked for below.
  const Blocked global_in(constant({1, 4, 4, 32}, 49152));
  const Blocked global_out(TensorSpec{"cH", {1, 1, 1, 32}, {kZeros.out}});
  avgpoolh_NxMto1x1(global_out, global_in, kZeros, PackedScale{0x4000, 18, 0}, 2, 2);
  EXPECT_EQ(global_out.tensor.codes(), std::vector<double>(32, 91));
}

TEST(NamedEntries, AveragesOfAnyWindowOrBlock) {
  const PoolWindow kTiles{{3, 3}, {5, 5}};
  // The stride equals the window, so the tiles do not overlap: 7 rows of 7 tiles, with the last 4
  // of the 39 columns left out.
  expect_averages({false, {3, 5}, {3, 5}}, 15, 0,
                  [&](auto& out, auto& in, PackedScale scale) { blockAvgb(out, in, kZeros, scale, kTiles); });
  expect_averages({true, {3, 5}, {3, 5}}, 15, 0,
                  [&](auto& out, auto& in, PackedScale scale) { blockAvgh(out, in, kZeros, scale, kTiles); });
  // The window exceeds the image on both axes, so the one result averages all 21 x 39 = 819
  // pixels, which is also the count behind the scale.
  expect_averages({true, {30, 50}, {1, 1}}, kHeight * kWidth, 0,
                  [&](auto& out, auto& in, PackedScale scale) { avgpoolh_NxMto1x1(out, in, kZeros, scale, 30, 50); });

  for (const char* type : {"cB", "wB"}) {
    // Rows in one block of each layout; `Blocked` divides by the same numbers when it describes
    // the table.
    const uint32_t rows = type[0] == 'c' ? 8 : 2;
    const auto padded = [&](auto& out, auto& in, PackedScale scale) {
      avgpoolb3x3wt_slice_stride1_11(out, in, kZeros, scale, 0, rows);
    };
    const auto halving = [&](auto& out, auto& in, PackedScale scale) {
      avgpoolb3x3wt_stride2_00(out, in, kZeros, scale, rows);
    };
    const auto global = [&](auto& out, auto& in, PackedScale scale) {
      avgpoolb_NxMto1x1(out, in, kZeros, scale, 11, 50, rows);
    };
    expect_averages({false, {3, 3}, {1, 1}, {1, 1}}, 4, 0, padded, type);
    expect_averages({false, {3, 3}, {2, 2}}, 4, 0, halving, type);
    // The row stride of 11 limits the expectation to one result row, (21 - 11) / 11 + 1 = 1, so
    // only the top 11 rows are averaged. A stride of 1 would expect 11 rows.
    expect_averages({false, {11, 50}, {11, 1}}, 11 * kWidth, 0, global, type);
  }
}

// ---- Maxima

constexpr PackedScale kHalf{0x4000, 3, 3};

// The default result has a step of 2, which matches the factor of one half in `kHalf`. The windows
// start at the image's own corner; the edge digits only move the image within its blocks.
void expect_maxima(const Shape& shape, auto run, uint32_t depth = kDepth, Quantization result = {kZeros.out, 2}) {
  const Blocked in(HostTensor::random({shape.type(), {1, kHeight, kWidth, depth}, {kZeros.in}, shape.edge_pad()}, 2));
  const Blocked out({shape.type(), shape.result(kHeight, kWidth, depth), result});
  run(out, in);
  EXPECT_LE(out.tensor.largest_error([&](const Index& at) { return std::ranges::max(shape.values(in.tensor, at)); }),
            0.5);
}

TEST(NamedEntries, MaximaOfOneShape) {
  const Named<PoolKernel> kEntries[] = {NAMED(maxpoolb2x2t_slice_stride2x2_00), NAMED(maxpoolb3x3t_slice_stride1x1_11),
                                        NAMED(maxpoolb3x3t_slice_stride2x2_00), NAMED(maxpoolb3x3t_slice_stride2x2_11),
                                        NAMED(maxpoolb5x5t_slice_stride1x1_22), NAMED(maxpoolb7x7t_slice_stride4x4_00),
                                        NAMED(maxpoolb7x7t_slice_stride4x4_22), NAMED(maxpoolh2x2t_slice_stride2x2_00),
                                        NAMED(maxpoolh3x3t_slice_stride2x2_00), NAMED(maxpoolh3x3t_slice_stride2x2_11),
                                        NAMED(maxpoolh7x7t_slice_stride3x3_00), NAMED(maxpoolb3x3t_stride1x2_11)};
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    expect_maxima(
        Shape::of(entry.name), [&](auto& out, auto& in) { entry.kernel(out, in, kZeros, kHalf); }, 32);
  }

  const auto expect_copies = [](const char* name, auto run) {
    SCOPED_TRACE(name);
    // These kernels take no zeros or scale, so the output has to share the input's zero and step
    // for the maximum to keep its code.
    expect_maxima(Shape::of(name), run, kDepth, {kZeros.in});
  };
  expect_copies("b1x2t_stride1x2", maxpoolb1x2t_slice_stride1x2_00);
  expect_copies("b2x1t_stride2x1", maxpoolb2x1t_slice_stride2x1_00);
  expect_copies("h2x1t_stride2x1", maxpoolh2x1t_slice_stride2x1_00);
  // The stride is spelled out as 4x8 because the kernel's own name, with `4n`, would be read as 4
  // on both axes.
  expect_copies("b2x2t_stride4x8", [](auto& out, auto& in) { maxpoolb2x2t_slice_stride4n_00(out, in, 4, 8); });
}

TEST(NamedEntries, MaximaAtAnyEdge) {
  // The last argument is the first pixel's place in its block, pad row times block columns plus
  // pad column. Here the digits 2 and 2 give 6 * 8 + 6 = 54, and it has to agree with the padding
  // that the name produces.
  expect_maxima(
      Shape::of("b5x5t_stride2_22"),
      [](auto& out, auto& in) { maxpoolb5x5t_slice_stride2x2(out, in, kZeros, kHalf, 54); }, 32);
  expect_maxima(Shape::of("b3x3t_stride2_11"),
                [](auto& out, auto& in) { maxpool_b_special(out, in, 3, 2, kZeros, kHalf, 63); });
  expect_maxima(Shape::of("h3x3t_stride2_11"),
                [](auto& out, auto& in) { maxpool_h_special(out, in, 3, 2, kZeros, kHalf, 31); });
  expect_maxima(Shape::of("b2x9t_stride1_01"),
                [](auto& out, auto& in) { maxpoolNxM_b_stride1(out, in, 2, 9, kZeros, kHalf, 7); });
  // With 4 columns in a 16-bit block, the digits 3 and 3 mean 5 rows and 1 column of padding,
  // hence 5 * 4 + 1 = 21.
  expect_maxima(Shape::of("h4x3t_stride1_33"),
                [](auto& out, auto& in) { maxpoolNxM_h_stride1(out, in, 4, 3, kZeros, kHalf, 21); });
}

// ---- Depthwise convolution

// With every tap 1, the result is the sum of the window.
void expect_window_sums(const Shape& shape, auto run) {
  const uint32_t size = shape.window[0];
  // Byte kernels with windows of 5 or 7 read their input in another layout than the 3 x 3 ones;
  // the output keeps the shape's own type.
  const char* type = shape.is_16_bit || size == 3 ? shape.type() : "c#B";
  const Blocked in(HostTensor::random({type, {1, kHeight, kWidth, kDepth}, {}, shape.edge_pad()}, 3, 0, 200));
  // A step of 64 keeps the largest sum within a byte: 49 pixels of 200 make 9800, about code 153.
  const Blocked out({shape.type(), shape.result(kHeight, kWidth), {0, 64}});
  // Each word holds three taps of 1 below a zero top byte. The factor 2 goes with the two chunk
  // records, and both arrays have to outlive `run`, since the filter refers to them by pointer.
  const std::vector<uint32_t> taps(2 * size * tap_groups(size) * kChunkChannels, 0x010101);
  std::array<ChunkRecord, 2> records = {};
  for (ChunkRecord& record : records) record.scales.fill(ChannelScale{0x4000, 11}.pack());
  run(out, in, DepthwiseFilter{reinterpret_cast<const uint8_t*>(taps.data()), records.data(), 16});
  const auto sum = [&](const Index& at) {
    const std::vector<double> values = shape.values(in.tensor, at);
    return std::accumulate(values.begin(), values.end(), 0.0);
  };
  EXPECT_LE(out.tensor.largest_error(sum), 0.5);
}

TEST(NamedEntries, Depthwise) {
  const Named<OneEdgeDepthwiseKernel> kOneEdge[] = {
      NAMED(dwconvbbb3x3t_stride1_00), NAMED(dwconvbbb3x3t_stride1_22),  NAMED(dwconvbbb3x3t_stride2_01),
      NAMED(dwconvbbb3x3t_stride2_10), NAMED(dwconvbbb3x3t_stride2_11),  NAMED(dwconvbbb5x5t_stride1_00),
      NAMED(dwconvbbb5x5t_stride2_00), NAMED(dwconvbbb7x7wt_stride2_00), NAMED(dwconvhbh2x2t_stride2_00),
      NAMED(dwconvhbh3x3t_stride1_00), NAMED(dwconvhbh3x3t_stride1_22),  NAMED(dwconvhbh3x3t_stride2_11),
      NAMED(dwconvhbh5x5t_stride1_22), NAMED(dwconvhbh5x5t_stride2_11),  NAMED(dwconvhbh5x5t_stride2_22),
      NAMED(dwconvhbh7x7t_stride2_33)};
  for (const auto& entry : kOneEdge) {
    SCOPED_TRACE(entry.name);
    expect_window_sums(Shape::of(entry.name), entry.kernel);
  }

  const Named<AnyEdgeDepthwiseKernel> kAnyEdge[] = {NAMED(dwconvbbb3x3t_stride1), NAMED(dwconvbbb3x3t_stride2),
                                                    NAMED(dwconvhbh2x2t_stride2), NAMED(dwconvhbh3x3t_stride1),
                                                    NAMED(dwconvhbh3x3t_stride2), NAMED(dwconvhbh5x5t_stride2)};
  for (const auto& entry : kAnyEdge) {
    SCOPED_TRACE(entry.name);
    // These names carry no edge digits because the edge is an argument, so digits are appended to
    // make the parser produce the matching padding.
    const Shape shape = Shape::of(entry.name + std::string("_22"));
    expect_window_sums(shape, [&](auto& out, auto& in, const DepthwiseFilter& filter) {
      // The place of the first pixel for the digits 2 and 2: 6 * 4 + 2 = 26 with 4 columns to a
      // block, 6 * 8 + 6 = 54 with 8.
      entry.kernel(out, in, filter, shape.is_16_bit ? 26 : 54);
    });
  }
}

}  // namespace
}  // namespace kivra

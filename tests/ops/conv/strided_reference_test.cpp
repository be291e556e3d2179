/*
 * Checks reference convolutions by comparing them with slower or simpler ways to the same result.
 * The dilated one is held against a direct sum in double precision, and against the plain
 * reference where the dilation is 1. The stride-two one reads an input that a packing op has
 * rearranged first, and must match the plain reference at stride 2. The last tests pin down that
 * packed layout slot by slot, using image values that tell which pixel they came from, and then
 * its refusals and its requantization.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

// The status expected when a window leaves the input, when the stride is not 2 by 2, or when the
// packed channels are too few.
constexpr int32_t kStrideFatal = -1;

// Each axis has its own factor here and in filter_value, so mixing up two axes changes the sums.
double image_value(const Index& at) { return std::sin(0.3 * at[1] + 0.7 * at[2] + 1.1 * at[3] + 0.1 * at[0]); }
double filter_value(const Index& at) { return std::cos(0.5 * at[0] + 0.9 * at[1] + 0.2 * at[2] + 1.3 * at[3]); }

// A pair of row and column counts, used for strides, dilations and filter sizes alike.
struct Window {
  uint32_t rows, columns;
};

// Output (y, x) of a convolution at the given strides and dilations, in double precision.
double direct_sum(const HostTensor& in, const HostTensor& filter, const Index& at, Window stride, Window dilation) {
  // Adds neither bias nor scale, so it matches only runs with zero biases and unit scales.
  double sum = 0;
  for (int row = 0; row < static_cast<int>(filter.dims()[0]); ++row) {
    for (int column = 0; column < static_cast<int>(filter.dims()[1]); ++column) {
      for (int c = 0; c < static_cast<int>(in.dims()[3]); ++c) {
        // There is no bounds check, so callers must keep the window inside the input. With stride
        // 1 and dilation 2, output row 4 and filter row 2 read input row 4 + 4 = 8, the last of 9.
        const Index pixel{at[0], at[1] * static_cast<int>(stride.rows) + row * static_cast<int>(dilation.rows),
                          at[2] * static_cast<int>(stride.columns) + column * static_cast<int>(dilation.columns), c};
        // The filter is indexed by row, column, input channel and output channel, so at[3] picks
        // the filter and c runs over the depth.
        sum += in.value(pixel) * filter.value({row, column, c, at[3]});
      }
    }
  }
  return sum;
}

TEST(DilatedReference, SpreadsTheTapsOfTheFilter) {
  const HostTensor in = HostTensor::from_formula({"ff", {1, 9, 8, 3}}, image_value);
  const HostTensor filter = HostTensor::from_formula({"ff", {3, 3, 3, 2}}, filter_value);
  const HostTensor stride = HostTensor::shape({1, 1, 1, 1}), zeros = row_of("ff", {0, 0}), ones = row_of("ff", {1, 1});
  // The caller names the output size, which must fit the dilated window. At dilation 2 three taps
  // span 5 pixels, leaving 9 - 5 + 1 = 5 rows and 8 - 5 + 1 = 4 columns.
  const auto dilated = [&](float dh, float dw, Dims out, const HostTensor& scales) {
    return run_op("ConvLayer_valid.dilated@ff*3.t*4", {{"ff", out}},
                  {in, filter, stride, zeros, scales, row_of("ff", {dh, dw})});
  };
  // Rows oh, oh + 2 and oh + 4; dilation elements are cut to integers; a scale of 0 or below acts as 1.
  const OpRun two = dilated(2.9f, 2.0f, {1, 5, 4, 2}, row_of("ff", {0, -3}));
  ASSERT_EQ(two.status, 0);
  EXPECT_LE(two.output().largest_error([&](const Index& at) {
    return direct_sum(in, filter, at, {1, 1}, {2, 2});
  }),
            1e-5);
  // Unequal dilations would expose swapped rows and columns. The undilated width spans 3 pixels
  // and leaves 8 - 3 + 1 = 6 columns.
  const OpRun mixed = dilated(2.0f, 1.0f, {1, 5, 6, 2}, ones);
  ASSERT_EQ(mixed.status, 0);
  EXPECT_LE(mixed.output().largest_error([&](const Index& at) {
    return direct_sum(in, filter, at, {1, 1}, {2, 1});
  }),
            1e-5);

  // With dilation 1 it is the plain reference, to the bit.
  const OpRun one = dilated(1.0f, 1.0f, {1, 7, 6, 2}, ones);
  const OpRun plain =
      run_op("ConvLayer@ff*3.t*5", {{"ff", {1, 7, 6, 2}}}, {in, filter, stride, zeros, ones, stride, stride});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.output().values(), plain.output().values());

  // A window that would reach past the input, or a negative dilation, is refused.
  EXPECT_EQ(dilated(2.0f, 2.0f, {1, 6, 4, 2}, ones).status, kStrideFatal);
  // A negative dilation gets a status of its own, distinct from that of a window too large for the
  // input.
  EXPECT_EQ(dilated(-1.0f, 1.0f, {1, 5, 4, 2}, ones).status, kBadParameter);
}

// Packs the image for the filter's shape and convolves the packed input.
HostTensor packed_convolution(const HostTensor& in, const HostTensor& filter, const TensorSpec& out) {
  const uint32_t rows = filter.dims()[0], columns = filter.dims()[1];
  // Each group of up to 32 channels takes 128 packed ones, 32 for each pixel of a 2 x 2 block. A
  // depth of 33 needs two groups, so 256.
  const uint32_t packed_depth = 128 * ((in.dims()[3] + 31) / 32);
  // Odd filter widths above 1 need one more packed column, because second columns move right. A 12
  // wide image packs to 6 columns for a 2 wide filter and to 7 for a 3 wide one.
  const uint32_t packed_width = (in.dims()[2] + 1) / 2 + (columns > 1 && columns % 2 == 1 ? 1 : 0);
  GraphWriter graph;
  const TensorId packed = graph.op("ConvLayer_SpaceToDepth_stride2@ff*2.s4",
                                   {"ff", {1, (in.dims()[1] + 1) / 2, packed_width, packed_depth}},
                                   {graph.preset(in), graph.shape({rows, columns, 1, 1})});
  // Bias and scale equal those of the plain convolution that the result is compared with.
  const TensorId bias = graph.constant(row_of("ff", {0.5}, out.dims[3]));
  const TensorId ones = graph.constant(filled(channels("ff", out.dims[3]), 1));
  // Only the input is packed: the filter keeps its ordinary shape, and the stride still has to be
  // given as 2 by 2.
  const TensorId result = graph.op("ConvLayer_stride2@ff*3.t*3", out,
                                   {packed, graph.constant(filter), graph.shape({1, 2, 2, 1}), bias, ones});
  const Inspection run = inspect(graph);
  EXPECT_EQ(run.status, 0);
  return run[result];
}

// Depths on both sides of 32 cover one and two channel groups, and the filters cover one column,
// even widths and odd widths.
TEST(StrideTwoReference, ReadsThePackedInputAsThePlainOneAtStrideTwo) {
  struct Case {
    Window filter;
    uint32_t depth;
  } cases[] = {{{1, 1}, 5}, {{2, 2}, 33}, {{3, 3}, 40}, {{1, 3}, 8}, {{3, 1}, 8}, {{5, 5}, 33}};
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::from_formula({"ff", {1, 11, 12, c.depth}}, image_value);
    const HostTensor filter =
        HostTensor::from_formula({"ff", {c.filter.rows, c.filter.columns, c.depth, 3}}, filter_value);
    // Only whole windows count: a 3 x 3 filter over 11 x 12 gives (11 - 3) / 2 + 1 = 5 rows and
    // (12 - 3) / 2 + 1 = 5 columns.
    const TensorSpec out{"ff", {1, (11 - c.filter.rows) / 2 + 1, (12 - c.filter.columns) / 2 + 1, 3}};
    const HostTensor stride = HostTensor::shape({1, 2, 2, 1});
    const HostTensor plain =
        result_of("ConvLayer@ff*3.t*5", out,
                  {in, filter, stride, row_of("ff", {0.5}, 3), filled(channels("ff", 3), 1), stride, stride});
    // The values must be equal exactly, without a tolerance.
    EXPECT_EQ(packed_convolution(in, filter, out).values(), plain.values())
        << c.filter.rows << "x" << c.filter.columns << " of depth " << c.depth;
  }
}

TEST(StrideTwoReference, RefusesAnotherStrideAndTooFewPackedChannels) {
  const HostTensor in = HostTensor::from_formula({"ff", {1, 2, 2, 128}}, image_value);
  const HostTensor filter = HostTensor::from_formula({"ff", {1, 1, 33, 1}}, filter_value);
  const HostTensor one = row_of("ff", {1});
  const LogCapture log(VELKOR_LOG_ERROR);
  // The 128 packed channels are too few for this filter as well, so the status alone would not
  // show that the stride was refused. The logged message does.
  const OpRun two_by_one = run_op("ConvLayer_stride2@ff*3.t*3", {{"ff", {1, 2, 2, 1}}},
                                  {in, filter, HostTensor::shape({1, 2, 1, 1}), one, one});
  EXPECT_EQ(two_by_one.status, kStrideFatal);
  // The refusal must come before anything is written to the output.
  EXPECT_TRUE(std::ranges::all_of(two_by_one.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  EXPECT_TRUE(log.contains("conv:239::ERROR:Oops: s2 conv is not stride 2?")) << log.text();
  // 33 channels need 256 packed ones.
  EXPECT_EQ(run_op("ConvLayer_stride2@ff*3.t*3", {{"ff", {1, 2, 2, 1}}},
                   {in, filter, HostTensor::shape({1, 2, 2, 1}), one, one})
                .status,
            kStrideFatal);
}

// Row, column and channel sit in separate decimal places, so a value names its pixel: row 3,
// column 2, channel 0 gives 33.
double source_value(const Index& at) { return 1 + at[1] * 10 + at[2] + at[3] * 100; }

// The packed tensor of an image of 4 rows, `width` columns and `depth` channels, its values named by source_value.
HostTensor packed_image(Window kernel, uint32_t depth, uint32_t packed_width, const HostTensor& tile = real(0),
                        uint32_t width = 4) {
  const HostTensor in = HostTensor::from_formula({"ff", {1, 4, width, depth}}, source_value);
  return result_of("ConvLayer_SpaceToDepth_stride2@ff*2.s4.t", {"ff", {1, 2, packed_width, 128 * ((depth + 31) / 32)}},
                   {in, HostTensor::shape({kernel.rows, kernel.columns, 1, 1}), tile});
}

double source(int y, int x, int c = 0) { return source_value({0, y, x, c}); }

TEST(SpaceToDepthPacking, PutsEachTapWhereTheStrideTwoFilterReadsIt) {
  // An odd width above 1 moves the second column one packed column to the right.
  const HostTensor odd = packed_image({3, 3}, 1, 3);
  // Image column x lands in packed column x / 2 if x is even and (x + 1) / 2 if odd. A 3 wide
  // window starting at column 0 thus finds column 0 in packed column 0, and columns 1 and 2
  // together in packed column 1.
  EXPECT_EQ(odd.value({0, 0, 0, 0}), source(0, 0));
  EXPECT_EQ(odd.value({0, 0, 0, 64}), source(1, 0));
  EXPECT_EQ(odd.value({0, 0, 1, 0}), source(0, 2));
  EXPECT_EQ(odd.value({0, 0, 1, 64}), source(1, 2));
  EXPECT_EQ(odd.value({0, 0, 1, 32}), source(0, 1));
  EXPECT_EQ(odd.value({0, 0, 1, 96}), source(1, 1));
  EXPECT_EQ(odd.value({0, 0, 2, 32}), source(0, 3));
  EXPECT_EQ(odd.value({0, 0, 2, 96}), source(1, 3));
  EXPECT_EQ(odd.value({0, 1, 2, 96}), source(3, 3));
  for (const int slot : {0, 64}) {  // the last packed column holds only second columns
    // Reads the raw storage, as the slot has no source pixel and must keep its fill.
    EXPECT_EQ(odd.storage().at(odd.geometry().byte_offset({0, 0, 2, slot})), kPoison) << slot;
  }

  // An even width keeps the whole 2 x 2 block together.
  const HostTensor even = packed_image({2, 2}, 1, 2);
  // A slot is 64 for the second row plus 32 for the second column. Packed row 1, column 1 covers
  // the block at (2, 2), so slot 96 holds pixel (3, 3).
  for (const auto& [slot, dy, dx] : {std::tuple{0, 0, 0}, {32, 0, 1}, {64, 1, 0}, {96, 1, 1}}) {
    EXPECT_EQ(even.value({0, 1, 1, slot}), source(2 + dy, 2 + dx)) << slot;
  }
  // An odd width ends in a packed column of first columns alone, with no neighbour to the right or diagonally.
  const HostTensor ragged = packed_image({2, 2}, 1, 3, real(0), 5);
  EXPECT_EQ(ragged.value({0, 0, 2, 0}), source(0, 4));
  EXPECT_EQ(ragged.value({0, 0, 2, 64}), source(1, 4));
  for (const int slot : {32, 96}) {
    EXPECT_EQ(ragged.storage().at(ragged.geometry().byte_offset({0, 0, 2, slot})), kPoison) << slot;
  }
  // One column: the second row takes slot 32.
  EXPECT_EQ(packed_image({3, 1}, 1, 2).value({0, 1, 0, 32}), source(3, 0));

  // Channels 32 to 39 start the second group of 128.
  const HostTensor deep = packed_image({2, 2}, 40, 2);
  // Channel 39 is number 7 of the second group, so the block's first pixel has it at 128 + 7 =
  // 135.
  EXPECT_EQ(deep.value({0, 0, 0, 135}), source(0, 0, 39));
  EXPECT_EQ(deep.value({0, 0, 0, 128 + 96 + 5}), source(1, 1, 37));
}

TEST(SpaceToDepthPacking, RunsOnlyForATileSelectorOfZero) {
  // Negative zero compares equal to zero, so it must be accepted as the selector.
  packed_image({2, 2}, 1, 2, real(-0.0f));
  const HostTensor in = HostTensor::from_formula({"ff", {1, 4, 4, 1}}, source_value);
  // NaN compares unequal to zero, so it is refused just like 1.
  for (const float selector : {1.0f, NAN}) {
    EXPECT_EQ(run_op("ConvLayer_SpaceToDepth_stride2@ff*2.s4.t", {{"ff", {1, 2, 2, 128}}},
                     {in, HostTensor::shape({2, 2, 1, 1}), real(selector)})
                  .status,
              kUnsupported)
        << selector;
  }
  // An output too narrow for the moved column is refused.
  EXPECT_EQ(
      run_op("ConvLayer_SpaceToDepth_stride2@ff*2.s4", {{"ff", {1, 2, 2, 128}}}, {in, HostTensor::shape({3, 3, 1, 1})})
          .status,
      kShapeMismatch);
}

TEST(SpaceToDepthPacking, RequantizesIntoTheOutputsStep) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 2, 2, 1}, {10, 0.5f}}, {10, 12, 14, 16});
  const HostTensor out = result_of("ConvLayer_SpaceToDepth_stride2@fB*2.s4", {"fB", {1, 1, 1, 128}, {0, 0.25f}},
                                   {in, HostTensor::shape({2, 2, 1, 1})});
  // With offset 10 and step 0.5 the input codes stand for 0, 0.5 * 2 = 1, 2 and 3. At step 0.25
  // and offset 0 these become 0, 4, 8 and 12.
  EXPECT_EQ(out.code({0, 0, 0, 0}), 0);
  EXPECT_EQ(out.code({0, 0, 0, 32}), 4);
  EXPECT_EQ(out.code({0, 0, 0, 64}), 8);
  EXPECT_EQ(out.code({0, 0, 0, 96}), 12);
}

}  // namespace
}  // namespace vrek::testing

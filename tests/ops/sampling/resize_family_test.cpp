#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr int32_t kUnsupportedStatus = kUnsupported;

HostTensor flag(int value) { return HostTensor::scalar(static_cast<float>(value)); }

TEST(ResizeReferences, FlagsChooseTheIndicesAndBothTogetherFail) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 4, 1}}, {10, 20, 30, 40});
  // With aligned corners 6 outputs over 4 inputs lie 0.6 apart, and round to the nearest index.
  const OpRun nearest = run_op("ResizeNearestNeighbor@t*4", {{"ff", {1, 1, 6, 1}}}, {in, flag(1), flag(0)});
  EXPECT_THAT(nearest.output().values(), ElementsAre(10, 20, 20, 30, 30, 40));
  // Six inputs to three outputs with aligned corners: output 1 lies at 2.5 and reads index 3.
  const OpRun halves = run_op("ResizeNearestNeighbor@t*4", {{"ff", {1, 1, 3, 1}}},
                              {HostTensor::from_values({"ff", {1, 1, 6, 1}}, {1, 2, 3, 4, 5, 6}), flag(1), flag(0)});
  EXPECT_THAT(halves.output().values(), ElementsAre(1, 4, 6));
  // Half-pixel centres floor (i + 0.5) 4 / 6: 0.33, 1, 1.67, 2.33, 3, 3.67.
  const OpRun centred = run_op("ResizeNearestNeighbor@t*4", {{"ff", {1, 1, 6, 1}}}, {in, flag(0), flag(1)});
  EXPECT_THAT(centred.output().values(), ElementsAre(10, 20, 20, 30, 40, 40));
  const OpRun linear = run_op("ResizeBilinear@t*4", {{"ff", {1, 1, 8, 1}}}, {in, flag(0), flag(1)});
  EXPECT_THAT(linear.output().values(), ElementsAre(10, 12.5, 17.5, 22.5, 27.5, 32.5, 37.5, 40));
  for (const std::string signature : {"ResizeNearestNeighbor@t*4", "ResizeBilinear@t*4", "ResizeTrilinear@t*4"}) {
    const LogCapture log;
    EXPECT_EQ(run_op(signature, {{"ff", {1, 1, 8, 1}}}, {in, flag(1), flag(1)}).status, -1) << signature;
    EXPECT_TRUE(log.contains("Only one of align corners or half pixel centers may be true simultaneously"));
  }
}

// An output of sizes alone is not written, and its taps are not planned: these sizes would take dozens of gigabytes.
TEST(ResizeReferences, AnOutputOfSizesAloneIsNotPlanned) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 4, 1}}, {10, 20, 30, 40});
  for (const std::string signature : {"ResizeNearestNeighbor@t*4", "ResizeBilinear@t*4", "ResizeTrilinear@t*4"}) {
    EXPECT_EQ(run_op(signature, {{"s4", {0xF0000000, 2, 96, 1}}}, {in, flag(0), flag(0)}).status, 0) << signature;
  }
}

TEST(ResizeNearSlice, TiledAndGenericPathsCopyTheSamePixels) {
  const ResizeAxisRecord height{.input_size = 5, .output_size = 11, .half_pixel = true};
  const ResizeAxisRecord width{.input_size = 7, .output_size = 40, .align_corners = true};
  for (const std::string type : {"cB", "fH", "cH"}) {
    const HostTensor in = HostTensor::random({type, {2, 5, 7, 35}}, 5);
    const TensorSpec out{type, {2, 11, 40, 35}};
    const OpRun generic = run_op("ResizeNear_slice@t*2.fi*2", {out}, {in, height.record(), width.record()});
    const OpRun tiled = run_op("ResizeNear_slice@" + type + "*2.fi*2", {out}, {in, height.record(), width.record()});
    ASSERT_EQ(tiled.status, 0);
    EXPECT_EQ(tiled.output().codes(), generic.output().codes()) << type;
  }
  // Whole factors on blocks: the kernel of the factor, and any other ratio the tiled path, alike.
  const HostTensor in = HostTensor::random({"CB", {1, 3, 5, 40}}, 9);
  const ResizeAxisRecord twice_h{.input_size = 3, .output_size = 6}, twice_w{.input_size = 5, .output_size = 10};
  const OpRun special = run_op("ResizeNear_slice.tcm_special@CB*2.fi*2", {{"CB", {1, 6, 10, 40}}},
                               {in, twice_h.record(), twice_w.record()});
  const OpRun tiled =
      run_op("ResizeNear_slice.tcm@CB*2.fi*2", {{"CB", {1, 6, 10, 40}}}, {in, twice_h.record(), twice_w.record()});
  EXPECT_EQ(special.output().codes(), tiled.output().codes());
  EXPECT_EQ(special.output().code({0, 5, 9, 39}), in.code({0, 2, 4, 39}));
  // The 8-bit scratch form has no batch record: output batch b copies input batch b.
  const HostTensor batches = HostTensor::random({"cB", {3, 3, 5, 8}}, 10);
  const OpRun scratch =
      run_op("ResizeNear_slice.tcm.scratch.qu8@cB.fi.cB.fi*2", {{"cB", {2, 6, 10, 8}}, {"fi", {1, 1, 1, 16}}},
             {batches, twice_h.record(), twice_w.record()});
  ASSERT_EQ(scratch.status, 0);
  EXPECT_EQ(scratch.output().code({1, 5, 9, 7}), batches.code({1, 2, 4, 7}));
}

// The float reference against the cubic convolution kernel in doubles: four taps around each output's position, their
// indices clamped to the image, for each way of placing the outputs that the flags give.
TEST(ResizeCubic, TheReferenceWeighsFourClampedTapsByTheKernel) {
  const Dims from = {2, 3, 5, 2}, to = {2, 7, 4, 2};
  const HostTensor in = HostTensor::random({"ff", from}, 3, -1, 1);
  const double a = -0.5;
  const auto kernel = [&](double d) {
    d = std::abs(d);
    return d <= 1 ? ((a + 2) * d - (a + 3)) * d * d + 1 : d < 2 ? ((a * d - 5 * a) * d + 8 * a) * d - 4 * a : 0;
  };
  for (const auto& [corners, centres] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
    const auto position = [&](int o, size_t axis) {
      const double inputs = from[axis], outputs = to[axis];
      if (corners) return o * (inputs - 1) / (outputs - 1);
      return centres ? (o + 0.5) * inputs / outputs - 0.5 : o * inputs / outputs;
    };
    const OpRun run = run_op(
        "ResizeCubic@t*5", {{"ff", to}},
        {in, HostTensor::scalar(float(a)), HostTensor::scalar(int32_t{corners}), HostTensor::scalar(int32_t{centres})});
    ASSERT_EQ(run.status, 0);
    for_each_index(to, [&](const Index& i) {
      const double y = position(i[1], 1), x = position(i[2], 2);
      double sum = 0;
      for (int row = int(std::floor(y)) - 1; row <= int(std::floor(y)) + 2; ++row) {
        for (int column = int(std::floor(x)) - 1; column <= int(std::floor(x)) + 2; ++column) {
          const Index at = {i[0], std::clamp(row, 0, int(from[1]) - 1), std::clamp(column, 0, int(from[2]) - 1), i[3]};
          sum += kernel(row - y) * kernel(column - x) * in.value(at);
        }
      }
      EXPECT_NEAR(run.output().value(i), sum, 1e-5) << corners << centres;
    });
  }
}

TEST(ResizeCubic, FixedPhasesKeepOffsetsAndConstants) {
  const auto special = [](const HostTensor& in, const TensorSpec& out, float scale) {
    return run_op(
        "ResizeCubic_special@cH*2.t*5", {out},
        {in, flag(0), HostTensor::scalar(scale), flag(0), HostTensor::scalar(scale), HostTensor::scalar(-0.75f)});
  };
  // Ratio 1 multiplies by 32767 / 32768: 1000 above the offset stays 1000, 30000 becomes 29999.
  const Quantization quant{100, 1};
  const HostTensor in = HostTensor::from_codes({"cH", {1, 1, 2, 1}, quant}, {1100, 30100});
  const OpRun run = special(in, {"cH", {1, 2, 4, 1}, quant}, 0.5f);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().code({0, 0, 0, 0}), 1100);
  EXPECT_EQ(run.output().code({0, 0, 2, 0}), 30099);
  for (const float scale : {0.5f, 0.25f}) {
    const uint32_t f = scale == 0.5f ? 2 : 4;
    const HostTensor flat = HostTensor::from_formula({"cH", {1, 3, 3, 33}, quant}, [](const Index&) { return 5000; });
    for (const int centres : {0, 1}) {
      const OpRun constant = run_op("ResizeCubic_special@cH*2.t*7", {{"cH", {1, 3 * f, 3 * f, 33}, quant}},
                                    {flat, flag(0), flag(0), flag(centres), HostTensor::scalar(scale), flag(0),
                                     HostTensor::scalar(scale), HostTensor::scalar(-0.5f)});
      ASSERT_EQ(constant.status, 0);
      EXPECT_THAT(constant.output().values(), Each(::testing::DoubleNear(5000, 1))) << f << centres;
    }
  }
  EXPECT_EQ(run_op("ResizeCubic_special@cH*2.t*7", {{"cH", {1, 2, 4, 1}}},
                   {in, flag(0), flag(1), flag(1), HostTensor::scalar(0.5f), flag(0), HostTensor::scalar(0.5f),
                    HostTensor::scalar(-0.75f)})
                .status,
            kUnsupportedStatus);
  EXPECT_EQ(special(in, {"cH", {1, 2, 6, 1}, quant}, 1 / 3.0f).status, kUnsupportedStatus);
  // Rows halved and columns quartered: no phase table fits both.
  EXPECT_EQ(
      run_op("ResizeCubic_special@cH*2.t*5", {{"cH", {1, 2, 8, 1}, quant}},
             {in, flag(0), HostTensor::scalar(0.5f), flag(0), HostTensor::scalar(0.25f), HostTensor::scalar(-0.75f)})
          .status,
      kUnsupportedStatus);
  // The row offset moves the rows that the slice reads: output row 0 lies on input row 1, 2000 above the offset.
  const HostTensor rows =
      HostTensor::from_formula({"cH", {1, 3, 2, 1}, quant}, [](const Index& at) { return 1000 + 1000 * at[1]; });
  const OpRun moved =
      run_op("ResizeCubic_special@cH*2.t*5", {{"cH", {1, 2, 4, 1}, quant}},
             {rows, flag(0), HostTensor::scalar(0.5f), flag(1), HostTensor::scalar(0.5f), HostTensor::scalar(-0.75f)});
  ASSERT_EQ(moved.status, 0);
  EXPECT_EQ(moved.output().code({0, 0, 0, 0}), 2100);
}

// The fixed phases' requantizing factor at every exponent from 2^-16 to past its cap of 2^24, on both sides of each
// power of two, where the rounding of the binade below reaches 2^15 and is held at 32767 as the ratio of 1 is: the
// samples that even outputs take unchanged land within the factor's precision of the exact product, or at the end of
// the codes.
TEST(ResizeCubic, FixedPhasesRequantizeWithinFifteenBitsAtEveryExponent) {
  const std::vector<double> distances = {-32768, -30000, -1000, -3, -1, 0, 1, 2, 7, 1000, 16384, 32767};
  std::vector<double> codes;
  for (const double d : distances) codes.push_back(32768 + d);
  const auto width = static_cast<uint32_t>(codes.size());
  std::vector<float> ratios = {0x1.8p-16f,
                               0.3f,
                               std::nextafter(1.0f, 0.0f),
                               1.0f,
                               std::nextafter(1.0f, 2.0f),
                               0x1p30f,
                               std::numeric_limits<float>::max()};
  for (int exponent = 1; exponent <= 25; ++exponent) {
    const float power = std::ldexp(1.0f, exponent);
    ratios.insert(ratios.end(), {power * (1 - 0x1p-17f), power, power * 1.37f});
  }
  for (const float ratio : ratios) {
    const HostTensor in = HostTensor::from_codes({"cH", {1, 1, width, 1}, {32768, ratio}}, codes);
    const OpRun run =
        run_op("ResizeCubic_special@cH*2.t*5", {{"cH", {1, 2, 2 * width, 1}, {32768, 1}}},
               {in, flag(0), HostTensor::scalar(0.5f), flag(0), HostTensor::scalar(0.5f), HostTensor::scalar(-0.75f)});
    ASSERT_EQ(run.status, 0) << ratio;
    for (int j = 0; j < static_cast<int>(width); ++j) {
      const double exact = distances[j] * double{ratio};
      const double expected = std::clamp(32768 + exact, 0.0, 65535.0);
      // Up to 1 the factor is held in units of 2^-15 (1 itself a unit short), above it to 15 bits.
      const double error = (ratio <= 1 ? std::abs(distances[j]) : std::abs(exact)) * 0x1p-15;
      EXPECT_LE(std::abs(run.output().code({0, 0, 2 * j, 0}) - expected), 0.5 + error)
          << std::hexfloat << ratio << " " << distances[j];
    }
  }
}

TEST(ArgmaxResize, UniformLabelsAnswerAtOnceAndOtherwiseEveryChannelCounts) {
  const ResizeAxisRecord height{.input_size = 4, .output_size = 8}, width{.input_size = 4, .output_size = 8};
  const HostTensor labels = HostTensor::from_formula({"cB", {1, 4, 4, 1}}, [](const Index&) { return 7; });
  const HostTensor in =
      HostTensor::from_formula({"cB", {1, 4, 4, 40}}, [](const Index& at) { return at[3] == 37 ? 200 : at[3]; });
  const OpRun shortcut = run_op("ArgmaxResize.depth.tcm@fi.cB*2.fi*2", {{"fi", {1, 1, 8, 8}}},
                                {in, labels, height.record(), width.record()});
  EXPECT_THAT(shortcut.output().codes(), Each(7));
  const HostTensor mixed =
      HostTensor::from_formula({"cB", {1, 4, 4, 1}}, [](const Index& at) { return at[2] == 3 ? 255 : 7; });
  // A window labelled 255 throughout takes the full path too.
  const HostTensor unlabelled = HostTensor::from_formula({"cB", {1, 4, 4, 1}}, [](const Index&) { return 255; });
  for (const HostTensor* labelled : {&mixed, &unlabelled}) {
    for (const std::string index_type : {"fi", "fs"}) {
      const OpRun full = run_op("ArgmaxResize.depth.tcm@" + index_type + ".cB*2.fi*2", {{index_type, {1, 1, 8, 8}}},
                                {in, *labelled, height.record(), width.record()});
      ASSERT_EQ(full.status, 0);
      EXPECT_THAT(full.output().codes(), Each(37)) << index_type;
    }
  }
  // Equal largest codes in two chunks of channels: the first of them.
  const HostTensor ties = HostTensor::from_formula(
      {"cB", {1, 4, 4, 40}}, [](const Index& at) { return at[3] == 12 || at[3] == 33 ? 250 : at[3]; });
  const OpRun first = run_op("ArgmaxResize.depth.tcm@fi.cB*2.fi*2", {{"fi", {1, 1, 8, 8}}},
                             {ties, mixed, height.record(), width.record()});
  ASSERT_EQ(first.status, 0);
  EXPECT_THAT(first.output().codes(), Each(12));
}

// The labels are read at the window's first pixel, which labels without images or channels do not have.
TEST(ArgmaxResize, LabelsWithoutPixelsAreRefused) {
  const ResizeAxisRecord height{.input_size = 4, .output_size = 8}, width{.input_size = 4, .output_size = 8};
  const HostTensor in = HostTensor::random({"cB", {1, 4, 4, 40}}, 3);
  for (const Dims& dims : {Dims{0, 4, 4, 1}, Dims{1, 4, 4, 0}}) {
    const OpRun run = run_op("ArgmaxResize.depth.tcm@fi.cB*2.fi*2", {{"fi", {1, 1, 8, 8}}},
                             {in, HostTensor({"cB", dims}), height.record(), width.record()});
    EXPECT_EQ(run.status, kShapeMismatch) << dims[0] << " " << dims[3];
  }
  // 2^31 by 2^31 output pixels, whose bytes wrap to 0 in 64 bits, do not fit the index either; 2^31 rows of no
  // columns have nothing to find.
  const ResizeAxisRecord huge{.input_size = 4, .output_size = 1u << 31},
      none{.input_size = 4, .output_size = 8, .count = 0};
  const HostTensor labels = HostTensor::random({"cB", {1, 4, 4, 1}}, 4);
  EXPECT_EQ(
      run_op("ArgmaxResize.depth.tcm@fi.cB*2.fi*2", {{"fi", {1, 1, 8, 8}}}, {in, labels, huge.record(), huge.record()})
          .status,
      kShapeMismatch);
  EXPECT_EQ(
      run_op("ArgmaxResize.depth.tcm@fi.cB*2.fi*2", {{"fi", {1, 1, 8, 8}}}, {in, labels, huge.record(), none.record()})
          .status,
      0);
}

TEST(ResizeBilinearGeneralFlat, TablesDriveEveryByteAndBadEntriesAreRefused) {
  const ResizeAxisRecord height{.input_size = 3, .output_size = 7, .table_words = true};
  const ResizeAxisRecord width{.input_size = 5, .output_size = 9};
  const HostTensor in = HostTensor::random({"FB", {1, 3, 5, 4}}, 4);
  const OpRun run =
      run_op("ResizeBilinear_general_slice_flat@FB*2.fi*4", {{"FB", {1, 7, 9, 4}}},
             {in, height.record(), width.record(), BilinearTables::rows(height), BilinearTables::columns(width, 4)});
  ASSERT_EQ(run.status, 0);
  // Row 0 and column 0 lie on input (0, 0); the last output of each axis lies between the last two inputs.
  EXPECT_EQ(run.output().code({0, 0, 0, 2}), in.code({0, 0, 0, 2}));
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      const double py = std::min(y * 3 / 7.0, 2.0), px = std::min(x * 5 / 9.0, 4.0);
      const int y0 = int(py), x0 = int(px), y1 = std::min(y0 + 1, 2), x1 = std::min(x0 + 1, 4);
      const double fy = py - y0, fx = px - x0;
      const double model = (1 - fy) * ((1 - fx) * in.code({0, y0, x0, 1}) + fx * in.code({0, y0, x1, 1})) +
                           fy * ((1 - fx) * in.code({0, y1, x0, 1}) + fx * in.code({0, y1, x1, 1}));
      EXPECT_NEAR(run.output().code({0, y, x, 1}), model, 1.0) << y << " " << x;
    }
  }
  // Exactly, by the 16-bit steps, from the tables' own entries: row 0 the weights, row 1 the sources.
  const auto entries = [](const HostTensor& table) {
    std::vector<uint16_t> words(table.storage().size() / 2);
    std::memcpy(words.data(), table.storage().data(), 2 * words.size());
    return words;
  };
  const std::vector<uint16_t> row_table = entries(BilinearTables::rows(height)),
                              column_table = entries(BilinearTables::columns(width, 4));
  const size_t row_entries = row_table.size() / 2, column_entries = column_table.size() / 2;
  for (int y = 0; y < 7; ++y) {
    const int64_t wy = row_table[y], upper = row_table[row_entries + y], lower = std::min<int64_t>(upper + 1, 2);
    for (int x = 0; x < 9; ++x) {
      const int64_t wx = column_table[x], left = column_table[column_entries + x], right = wx ? left + 1 : left;
      for (int c = 0; c < 4; ++c) {
        const auto at = [&](int64_t row, int64_t column) { return int64_t(in.code({0, int(row), int(column), c})); };
        const auto rows_of = [&](int64_t column) {
          return std::min<int64_t>(
              (128 * at(upper, column) * (32768 - wy) + 128 * at(lower, column) * wy + 32768) >> 16, 32767);
        };
        const int64_t v = ((((rows_of(left) * (32768 - wx) + rows_of(right) * wx) >> 5) + 32768) >> 16);
        ASSERT_EQ(run.output().code({0, y, x, c}), std::min<int64_t>(v, 32767) & 0xFF) << y << " " << x << " " << c;
      }
    }
  }
  // Slices of 8 rows, each with its own height record over the same tables, give the rows of the whole resize.
  const ResizeAxisRecord tall{.input_size = 6, .output_size = 20, .align_corners = true, .table_words = true};
  const HostTensor image = HostTensor::random({"FB", {2, 6, 5, 4}}, 8);
  const auto run_rows = [&](const ResizeAxisRecord& rows_record, uint32_t rows) {
    return run_op(
        "ResizeBilinear_general_slice_flat@FB*2.fi*4", {{"FB", {2, rows, 9, 4}}},
        {image, rows_record.record(), width.record(), BilinearTables::rows(tall), BilinearTables::columns(width, 4)});
  };
  const OpRun all = run_rows(tall, 20);
  ASSERT_EQ(all.status, 0);
  // Output (0, 0) of each batch lies on input (0, 0) of that batch.
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(all.output().code({b, 0, 0, c}), image.code({b, 0, 0, c})) << b;
  }
  for (uint32_t first = 0; first < 20; first += 8) {
    ResizeAxisRecord part = tall;
    part.first = first;
    part.count = std::min(8u, 20 - first);
    const OpRun slice = run_rows(part, *part.count);
    ASSERT_EQ(slice.status, 0);
    for_each_index(slice.output().dims(), [&](const Index& at) {
      ASSERT_EQ(slice.output().code(at), all.output().code({at[0], at[1] + int(first), at[2], at[3]}));
    });
  }
  // A source column past the input is refused before anything is written.
  const ResizeAxisRecord wide{.input_size = 50, .output_size = 9};
  EXPECT_EQ(
      run_op("ResizeBilinear_general_slice_flat@FB*2.fi*4", {{"FB", {1, 7, 9, 4}}},
             {in, height.record(), width.record(), BilinearTables::rows(height), BilinearTables::columns(wide, 4)})
          .status,
      kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

TEST(ResizeBilinearAA, WindowsWeighTheirTapsAndTheKernelsNeedTheirRatios) {
  const ResizeAxisRecord rows{.input_size = 4, .output_size = 2, .half_pixel = true};
  const ResizeAxisRecord columns{.input_size = 4, .output_size = 2, .half_pixel = true};
  const HostTensor in =
      HostTensor::from_values({"ff", {1, 4, 4, 1}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const HostTensor halves = resize_weights({{0.5, 0.5}, {0.5, 0.5}});
  const OpRun reference = run_op("ResizeBilinearAA_slice@t*2.fi*4", {{"ff", {1, 2, 2, 1}}},
                                 {in, rows.record(), columns.record(), halves, halves});
  EXPECT_THAT(reference.output().values(), ElementsAre(3.5, 5.5, 11.5, 13.5));

  // Byte tables of 32, 96, 96, 32 on a constant 200: 200 inside, the last window's taps past the edge add nothing.
  const ResizeAxisRecord down{.input_size = 8, .output_size = 4, .half_pixel = true};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), {32, 96, 96, 32});
  const HostTensor table = HostTensor::from_storage({"fi", {1, 1, 1, 4}}, bytes);
  const HostTensor constant = HostTensor::from_formula({"cB", {1, 8, 8, 32}}, [](const Index&) { return 200; });
  const OpRun special = run_op("ResizeBilinearAA_slice_special@cB*2.fi*4", {{"cB", {1, 4, 4, 32}}},
                               {constant, down.record(), down.record(), table, table});
  ASSERT_EQ(special.status, 0);
  EXPECT_EQ(special.output().code({0, 1, 2, 5}), 200);
  const ResizeAxisRecord thirds{.input_size = 9, .output_size = 3, .half_pixel = true};
  const LogCapture log;
  EXPECT_EQ(run_op("ResizeBilinearAA_slice_special@cB*2.fi*4", {{"cB", {1, 3, 3, 32}}},
                   {HostTensor::random({"cB", {1, 9, 9, 32}}, 1), thirds.record(), thirds.record(), table, table})
                .status,
            kUnsupported);
  EXPECT_TRUE(log.contains("No special impl for qu8 with wscale: 0x300000000"));
  // Columns halved but rows quartered, with the half-pixel fraction on both: no kernel has that either.
  const ResizeAxisRecord quarters{.input_size = 12, .output_size = 3, .half_pixel = true};
  EXPECT_EQ(run_op("ResizeBilinearAA_slice_special@cB*2.fi*4", {{"cB", {1, 3, 4, 32}}},
                   {HostTensor::random({"cB", {1, 12, 8, 32}}, 1), quarters.record(), down.record(), table, table})
                .status,
            kUnsupported);
  EXPECT_TRUE(log.contains("No special impl for qu8 with wscale: 0x200000000"));
}

}  // namespace
}  // namespace vrek::testing

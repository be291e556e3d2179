/*
 * Checks the bilinear, nearest and trilinear slice resizes against integer models that must match
 * code for code, apart from a few cases with a tolerance. Most tests build a pair of axis records
 * with axes, send them to the op through resize, and give the same records to byte_rule or
 * word_rule, which recompute a pixel from the records' 32.32 fixed-point positions. The kernels
 * for fixed factors round differently, so they have their own model, fixed_rule, which works from
 * the factor alone. Other tests compare two runs of the ops with each other, or pin results worked
 * by hand.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The records serve both as inputs to the op and as the source of offset and scale for the models,
// so both sides start from the same positions.
struct Axes {
  ResizeAxisRecord height, width;
};

// Sizes come as height, width of the input and then height, width of the output. One half_pixel
// flag applies to both axes.
Axes axes(uint32_t in_h, uint32_t in_w, uint32_t out_h, uint32_t out_w, bool half_pixel = false) {
  return {{.input_size = in_h, .output_size = out_h, .half_pixel = half_pixel},
          {.input_size = in_w, .output_size = out_w, .half_pixel = half_pixel}};
}

// The input order is data, height record, width record. The trilinear ops need a plane record
// between the data and the height, so they are run without this helper.
OpRun resize(const std::string& signature, const TensorSpec& out, const HostTensor& in, const Axes& a) {
  return run_op(signature, {out}, {in, a.height.record(), a.width.record()});
}

// The 8-bit fixed-point slice rule, worked in plain integers from the records' positions.
int byte_rule(const HostTensor& in, const ResizeAxisRecord& height, const ResizeAxisRecord& width, int b, int y, int x,
              int c) {
  // Splits a 32.32 position into two neighbours and the weight of the second, out of factor.
  // Before the first sample or from the last one on, both neighbours are the same border sample
  // with weight 0. A fraction of one half with factor 240 gives the weight 120.
  const auto tap = [](int64_t p, int64_t n, uint64_t factor) {
    // The shift rounds down, so a position of −0.5 has the whole part −1 and takes the first
    // sample.
    const int64_t whole = p >> 32;
    if (whole < 0) return std::tuple<int64_t, int64_t, uint64_t>{0, 0, 0};
    if (whole >= n - 1) return std::tuple<int64_t, int64_t, uint64_t>{n - 1, n - 1, 0};
    return std::tuple<int64_t, int64_t, uint64_t>{whole, whole + 1, ((p & 0xFFFFFFFF) * factor) >> 32};
  };
  // Counts the columns the last output needs: its whole column, the one after it, and those
  // before, but no more than the input has. The bias is left out here though the taps below add
  // it. If it carries the last position into the next whole column, that is the window's last one,
  // which is then taken alone.
  const int64_t window = std::min<int64_t>(
      width.input_size, ((width.offset() + int64_t{width.output_size - 1} * width.scale()) >> 32) + 2);
  // The bias 0x888888 is half of 2^32 / 240, so the truncating shift in tap rounds the row weight
  // to the nearest of 240 steps. On the columns 0xF000 does nearly the same for 0x8888 steps. A
  // bias can also carry a position just below a whole sample onto it.
  const auto [r0, r1, wy] = tap(height.offset() + 0x888888 + int64_t(y) * height.scale(), height.input_size, 240);
  const auto [c0, c1, wx] = tap(width.offset() + 0xF000 + int64_t(x) * width.scale(), window, 0x8888);
  const auto v = [&](int64_t column) {
    return (240 - wy) * uint64_t(in.code({b, int(r0), int(column), c})) +
           wy * uint64_t(in.code({b, int(r1), int(column), c}));
  };
  // Rows are blended first, then columns. The weights add up to 240 * 0x8888 = 8388480, just under
  // 2^23, and the shifts by 16 and 7 divide by 2^23 in two rounded steps. Rounding once would give
  // other codes: four samples of 100 pass through 12800 and come back as 100.
  const uint64_t sum = (0x8888 - wx) * v(c0) + wx * v(c1);
  return static_cast<int>(std::min<uint64_t>(((std::min<uint64_t>((sum + 0x8000) >> 16, 32767)) + 64) >> 7, 255));
}

// The 16-bit rule: 15-bit weights, a rounded doubling product along the row, and two rounding shifts.
int word_rule(const HostTensor& in, const ResizeAxisRecord& height, const ResizeAxisRecord& width, int b, int y, int x,
              int c) {
  const auto tap = [](int64_t p, int64_t n) {
    const int64_t whole = p >> 32;
    if (whole < 0) return std::tuple<int64_t, int64_t, int64_t>{0, 0, 0};
    if (whole >= n - 1) return std::tuple<int64_t, int64_t, int64_t>{n - 1, n - 1, 0};
    // Keeps the top 15 bits of the fraction. The bias 0x10000 added to the positions below is half
    // of the 2^17 dropped here, so the weight is rounded to the nearest.
    return std::tuple<int64_t, int64_t, int64_t>{whole, whole + 1, (p & 0xFFFFFFFF) >> 17};
  };
  const int64_t window = std::min<int64_t>(
      width.input_size, ((width.offset() + int64_t{width.output_size - 1} * width.scale()) >> 32) + 2);
  const auto [r0, r1, wy] = tap(height.offset() + 0x10000 + int64_t(y) * height.scale(), height.input_size);
  const auto [c0, c1, wx] = tap(width.offset() + 0x10000 + int64_t(x) * width.scale(), window);
  // Signed here, unlike in byte_rule, because the difference of two columns taken below can be
  // negative.
  const auto v = [&](int64_t column) {
    return (0x8000 - wy) * int64_t(in.code({b, int(r0), int(column), c})) +
           wy * int64_t(in.code({b, int(r1), int(column), c}));
  };
  // Equals the column difference times wx / 2^15, rounded. The product can reach about 2^47, so it
  // needs 64 bits.
  const int64_t t = (2 * (v(c1) - v(c0)) * wx + (1 << 15)) >> 16;
  // The sum carries a factor of 2^15, which is removed in two steps, first a rounded halving and
  // then a rounded shift by 14. Merging them into one shift changes codes that lie on the edge of
  // a step.
  return static_cast<int>(std::clamp<int64_t>((((v(c0) + t + 1) >> 1) + (1 << 13)) >> 14, 0, 65535));
}

TEST(ResizeBilinearKernels, FixedFactorsGiveTheirWorkedValues) {
  // Two-fold: the last two columns 10 and 20 end each row in 10, 15, 20, 20.
  const HostTensor edge = HostTensor::from_codes({"CB", {1, 1, 4, 1}}, {0, 0, 10, 20});
  const OpRun doubled =
      resize("ResizeBilinear_slice.tcm_special@CB*2.fi*2", {"CB", {1, 2, 8, 1}}, edge, axes(1, 4, 2, 8));
  ASSERT_EQ(doubled.status, 0);
  // Output 7 lies at column 3.5, which has no right neighbour, so it repeats 20. The single input
  // row serves both output rows.
  EXPECT_THAT(doubled.output().codes(), ElementsAre(0, 0, 0, 5, 10, 15, 20, 20, 0, 0, 0, 5, 10, 15, 20, 20));

  // The odd-odd pixel of (0, 1, 0, 0): cascaded means in 16 bits give 1, a single rounding in 8 bits gives 0.
  const std::vector<double> corner{0, 1, 0, 0};
  const OpRun words = resize("ResizeBilinear_slice_special@cH*2.fi*2", {"cH", {1, 4, 4, 1}},
                             HostTensor::from_codes({"cH", {1, 2, 2, 1}}, corner), axes(2, 2, 4, 4));
  const OpRun bytes = resize("ResizeBilinear_slice.tcm_special@CB*2.fi*2", {"CB", {1, 4, 4, 1}},
                             HostTensor::from_codes({"CB", {1, 2, 2, 1}}, corner), axes(2, 2, 4, 4));
  // The first means are (0 + 1 + 1) >> 1 = 1 and 0, and their mean is again (1 + 0 + 1) >> 1 = 1.
  // Rounding once gives (1 + 2) >> 2 = 0.
  EXPECT_EQ(words.output().code({0, 1, 1, 0}), 1);
  EXPECT_EQ(bytes.output().code({0, 1, 1, 0}), 0);

  // Half-pixel centres: output (1, 1) is (9a + 3b + 3c + d + 8) >> 4 of the top-left block.
  const HostTensor four = HostTensor::from_codes({"CB", {1, 2, 2, 1}}, {16, 32, 64, 200});
  const OpRun centred =
      resize("ResizeBilinear_slice.tcm_special@CB*2.fi*2", {"CB", {1, 4, 4, 1}}, four, axes(2, 2, 4, 4, true));
  EXPECT_EQ(centred.output().code({0, 0, 0, 0}), 16);
  // Output 1 lies at 1.5 / 2 − 0.5 = 0.25, so each axis weighs 3 to 1, and the sum 640 >> 4 gives
  // 40. Output 0 lies at −0.25 and keeps the corner code 16.
  EXPECT_EQ(centred.output().code({0, 1, 1, 0}), (9 * 16 + 3 * 32 + 3 * 64 + 200 + 8) >> 4);
  // The flat form's two-fold half-pixel kernel starts at the left edge too.
  const OpRun flat = resize("ResizeBilinear_slice_flat@fB*2.fi*2", {"fB", {1, 4, 4, 1}}, four.as(four.spec().as("fB")),
                            axes(2, 2, 4, 4, true));
  ASSERT_EQ(flat.status, 0);
  EXPECT_EQ(flat.output().code({0, 0, 0, 0}), 16);
  EXPECT_EQ(flat.output().code({0, 1, 1, 0}), (9 * 16 + 3 * 32 + 3 * 64 + 200 + 8) >> 4);

  // Two to one: 1, 2 over 3, 5 gives 3.
  const OpRun halved = resize("ResizeBilinear_slice.tcm_special@CB*2.fi*2", {"CB", {1, 1, 1, 1}},
                              HostTensor::from_codes({"CB", {1, 2, 2, 1}}, {1, 2, 3, 5}), axes(2, 2, 1, 1, true));
  // The sum is 11 and (11 + 2) >> 2 = 3; without the rounding term it would be 2.
  EXPECT_THAT(halved.output().codes(), ElementsAre(3));
}

// A width record whose positions fall, from column 1 to column -2: its window ends before the first column, yet the
// first output lies past it. Both take the first column, which is every tap's floor.
TEST(ResizeBilinearSlice, FallingPositionsReadTheFirstColumn) {
  const HostTensor in = HostTensor::from_codes({"CB", {1, 2, 3, 1}}, {10, 20, 30, 40, 50, 60});
  const ResizeAxisRecord height{.input_size = 2, .output_size = 2};
  // Written word by word to get a negative scale: two outputs from position 1 in steps of −3. The
  // last position −2 gives a window of −2 + 2 = 0 columns.
  const HostTensor falling = RecordWords().word(0).word(2).word64(-(int64_t{3} << 32)).word64(int64_t{1} << 32).word(2);
  for (const auto& [signature, type] :
       {std::pair{"ResizeBilinear_slice.tcm@CB*2.fi*2", "CB"}, std::pair{"ResizeBilinear_slice@fB*2.fi*2", "fB"}}) {
    const OpRun run = run_op(signature, {{type, {1, 2, 2, 1}}}, {in.as(in.spec().as(type)), height.record(), falling});
    ASSERT_EQ(run.status, 0) << signature;
    // Output 0 lies on column 1, yet its codes 20 and 50 must not appear.
    EXPECT_THAT(run.output().codes(), ElementsAre(10, 10, 40, 40)) << signature;
  }
}

TEST(ResizeBilinearSlice, TilePathsFollowTheIntegerRuleInEveryLayoutAndBatch) {
  // Input and output share this quantization, so no rescaling enters and the codes must equal the
  // bare integer rule.
  const Quantization same{100, 0.5f};
  for (const std::string type : {"fB", "cB", "CB", "fH", "cH"}) {
    // The first case enlarges two batches of 40 channels; the second shrinks a single batch of 3
    // channels with half-pixel centres.
    for (const auto& [a, in_dims, out_dims] :
         {std::tuple{axes(5, 7, 11, 40), Dims{2, 5, 7, 40}, Dims{2, 11, 40, 40}},
          std::tuple{axes(9, 9, 4, 5, true), Dims{1, 9, 9, 3}, Dims{1, 4, 5, 3}}}) {
      SCOPED_TRACE(type);
      const HostTensor in = HostTensor::random({type, in_dims, same}, 7);
      const std::string signature =
          "ResizeBilinear_slice" + std::string(type[0] == 'C' ? ".tcm@" : "@") + type + "*2.fi*2";
      const OpRun run = resize(signature, {type, out_dims, same}, in, a);
      ASSERT_EQ(run.status, 0);
      const HostTensor& out = run.output();
      for (int b = 0; b < int(out_dims[0]); ++b) {
        for (int y = 0; y < int(out_dims[1]); ++y) {
          for (int x = 0; x < int(out_dims[2]); ++x) {
            for (int c = 0; c < int(out_dims[3]); ++c) {
              const int expected = type.back() == 'H' ? word_rule(in, a.height, a.width, b, y, x, c)
                                                      : byte_rule(in, a.height, a.width, b, y, x, c);
              ASSERT_EQ(out.code({b, y, x, c}), expected) << y << " " << x;
            }
          }
        }
      }
    }
  }
}

// Blending equal samples must not shift them, which is not obvious, since the 8-bit weights add up
// to slightly less than 2^23. Each of the 256 channels holds its own code, so one run covers all
// of them. Code 255 is the tightest: it passes through 32640, and (32640 + 64) >> 7 = 255.
TEST(ResizeBilinearSlice, EqualSamplesComeBackForEveryCode) {
  std::vector<double> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = i;
  const OpRun bytes = resize("ResizeBilinear_slice@fB*2.fi*2", {"fB", {1, 3, 1, 256}},
                             HostTensor::from_codes({"fB", {1, 2, 1, 256}},
                                                    [&] {
                                                      std::vector<double> twice = codes;
                                                      twice.insert(twice.end(), codes.begin(), codes.end());
                                                      return twice;
                                                    }()),
                             axes(2, 1, 3, 1));
  ASSERT_EQ(bytes.status, 0);
  for (int y = 0; y < int(3); ++y) {
    for (int c = 0; c < int(256); ++c) ASSERT_EQ(bytes.output().code({0, y, 0, c}), c);
  }
  const HostTensor words = HostTensor::random({"cH", {1, 2, 2, 32}}, 3);
  std::vector<double> flat_rows;
  for (int y = 0; y < int(2); ++y) {
    for (int x = 0; x < int(2); ++x) {
      // Repeats the channels of pixel (0, 0) at all four positions, so each blend mixes equal
      // codes.
      for (int c = 0; c < int(32); ++c) flat_rows.push_back(words.code({0, 0, 0, c}));
    }
  }
  const OpRun same = resize("ResizeBilinear_slice@cH*2.fi*2", {"cH", {1, 5, 3, 32}},
                            HostTensor::from_codes({"cH", {1, 2, 2, 32}}, flat_rows), axes(2, 2, 5, 3));
  for (int c = 0; c < int(32); ++c) EXPECT_EQ(same.output().code({0, 4, 2, c}), words.code({0, 0, 0, c}));
}

TEST(ResizeBilinearSlice, WideWindowsTakeTheGenericRoutine) {
  // 128 columns needed (96 for 16-bit codes) stays on the fixed-point path, one more takes the float routine; both
  // write every batch.
  for (const auto& [type, width] : {std::pair{"fB", 128u}, {"fB", 129u}, {"fH", 96u}, {"fH", 97u}}) {
    const Axes a = axes(2, width, 3, width);
    const HostTensor in = HostTensor::random({type, {2, 2, width, 2}}, width);
    const OpRun run = resize(std::string("ResizeBilinear_slice@") + type + "*2.fi*2", {type, {2, 3, width, 2}}, in, a);
    ASSERT_EQ(run.status, 0);
    // Guards the setup: the limits are counted in columns needed, and equal input and output
    // widths are meant to make that the full width.
    ASSERT_EQ(a.width.columns_needed(), width);
    const bool tiled = width == 128 || width == 96;
    for (int b = 0; b < int(2); ++b) {
      for (int x = 0; x < int(width); x += 9) {
        // Row 1 lies between the two input rows: one rounding or the other, never more than one code apart.
        const double model = (in.code({b, 0, x, 1}) * (1 - 2 / 3.0) + in.code({b, 1, x, 1}) * (2 / 3.0));
        EXPECT_NEAR(run.output().code({b, 1, x, 1}), model, 1.0) << width;
        // At the limit, exactly the fixed-point rule.
        if (tiled) {
          const int rule = type[1] == 'H' ? word_rule(in, a.height, a.width, b, 1, x, 1)
                                          : byte_rule(in, a.height, a.width, b, 1, x, 1);
          EXPECT_EQ(run.output().code({b, 1, x, 1}), rule) << width << " " << x;
        }
      }
    }
  }
}

TEST(ResizeSlices, SlicesOfEightRowsEqualTheWholeResize) {
  const Axes whole = axes(6, 5, 20, 9, true);
  for (const std::string signature :
       {"ResizeBilinear_slice@cB*2.fi*2", "ResizeBilinear_slice@fH*2.fi*2", "ResizeNear_slice@cB*2.fi*2",
        "ResizeNear_slice@t*2.fi*2", "ResizeTrilinear_slice@cB*2.fi*3"}) {
    SCOPED_TRACE(signature);
    const bool planes = signature.find("Trilinear") != std::string::npos;
    // The signature with type t gets cB tensors; only the fH one is run with 16-bit codes.
    const std::string type = signature.find("fH") != std::string::npos ? "fH" : "cB";
    const HostTensor in = HostTensor::random({type, {2, 6, 5, 8}}, 11);
    const ResizeAxisRecord batch{.input_size = 2, .output_size = 3};
    const auto run = [&](const Axes& a, uint32_t rows) {
      std::vector<HostTensor> inputs{in, a.height.record(), a.width.record()};
      // The trilinear op expects the plane record straight after the data, before height and
      // width.
      if (planes) inputs.insert(inputs.begin() + 1, batch.record());
      return run_op(signature, {{type, {planes ? 3u : 2u, rows, 9, 8}}}, inputs);
    };
    const OpRun all = run(whole, 20);
    ASSERT_EQ(all.status, 0);
    for (uint32_t first = 0; first < 20; first += 8) {
      const uint32_t count = std::min(8u, 20 - first);
      Axes part = whole;
      // Only first and count change. The output size stays 20, so the positions are still those of
      // the whole resize; putting the slice's row count there would change the scale.
      part.height.first = first;
      part.height.count = count;
      const OpRun slice = run(part, count);
      ASSERT_EQ(slice.status, 0);
      for_each_index(slice.output().dims(), [&](const Index& at) {
        // Row 0 of a slice is row first of the whole. The slices start at 0, 8 and 16, and the
        // last has only 4 rows.
        ASSERT_EQ(slice.output().code(at), all.output().code({at[0], at[1] + int(first), at[2], at[3]}));
      });
    }
  }
}

// The single-rounding bilinear value of an integer factor k: weights out of K = k, or 2k with half-pixel centres.
// A factor of 0 stands for halving, the mean of each 2 x 2 box.
int fixed_rule(const HostTensor& in, int k, bool half_pixel, int y, int x, int c) {
  // Positions are multiples of 1/k, or of 1/(2k) with half-pixel centres, as (o + 0.5) / k − 0.5 =
  // (2o + 1 − k) / (2k). In these units each weight is a whole number, so the model has no
  // rounding before the last line.
  const int unit = k == 0 ? 2 : half_pixel ? 2 * k : k;
  const auto tap = [&](int o, int size) {
    const double position = k == 0 ? 2 * o + 0.5 : half_pixel ? (o + 0.5) / k - 0.5 : double(o) / k;
    const int low = int(std::floor(position));
    // The product is whole up to floating-point error, which lround removes. For k = 4 with
    // half-pixel centres, output 1 lies at −0.125, so low is −1 and the weight is 0.875 * 8 = 7.
    const int weight = int(std::lround((position - low) * unit));
    // The neighbours are clamped one by one and the weight is kept. Below the first sample both
    // become 0, and the two weights add up to that sample whole.
    return std::tuple{std::clamp(low, 0, size - 1), std::clamp(low + 1, 0, size - 1), weight};
  };
  const auto [r0, r1, wy] = tap(y, in.dims()[1]);
  const auto [c0, c1, wx] = tap(x, in.dims()[2]);
  const auto v = [&](int row, int column) { return int(in.code({0, row, column, c})); };
  const int sum =
      (unit - wy) * ((unit - wx) * v(r0, c0) + wx * v(r0, c1)) + wy * ((unit - wx) * v(r1, c0) + wx * v(r1, c1));
  // Rounds once, halves upwards. The sum is never negative, and even 16-bit codes at unit 16 stay
  // below 2^24, so int is wide enough.
  return (sum + unit * unit / 2) / (unit * unit);
}

TEST(ResizeBilinearKernels, EveryPixelOfTheFixedFactorsFollowsTheRule) {
  // fixed_rule rounds once and so cannot describe a kernel that cascades its means, as the
  // two-fold 16-bit one in FixedFactorsGiveTheirWorkedValues does. In 16 bits the two-fold case
  // listed here is the one with half-pixel centres.
  struct Case {
    const char* type;
    int factor;  // 0 halves
    bool half_pixel;
    uint32_t depth = 35;
  };
  // 8-bit depths of 4, 5 and 7 blocks take groups of four blocks and the remainders.
  for (const Case& c : {Case{"CB", 2, false},
                        {"CB", 2, true},
                        {"CB", 4, false},
                        {"CB", 4, true},
                        {"CB", 8, false},
                        {"CB", 2, true, 128},
                        {"CB", 4, false, 160},
                        {"CB", 2, false, 224},
                        {"CB", 0, true, 100},
                        {"CH", 2, true},
                        {"CH", 4, false},
                        {"CH", 4, true},
                        {"CH", 8, false},
                        {"CH", 8, true}}) {
    SCOPED_TRACE(::testing::Message() << c.type << " x" << c.factor << (c.half_pixel ? " half-pixel" : "") << " depth "
                                      << c.depth);
    // Halving gets even input sizes, 6 x 10, so that every 2 x 2 box is complete.
    const uint32_t in_h = c.factor == 0 ? 6 : 3, in_w = c.factor == 0 ? 10 : 5;
    const uint32_t out_h = c.factor == 0 ? in_h / 2 : in_h * c.factor,
                   out_w = c.factor == 0 ? in_w / 2 : in_w * c.factor;
    const HostTensor in = HostTensor::random({c.type, {1, in_h, in_w, c.depth}}, uint32_t(c.factor));
    const Axes a = axes(in_h, in_w, out_h, out_w, c.half_pixel);
    const std::string signature = std::string(c.type) == "CB" ? "ResizeBilinear_slice.tcm_special@CB*2.fi*2"
                                                              : "ResizeBilinear_slice.tcm_special@CH*2.fi*2";
    const OpRun run = resize(signature, {c.type, {1, out_h, out_w, c.depth}}, in, a);
    ASSERT_EQ(run.status, 0);
    for_each_index(run.output().dims(), [&](const Index& at) {
      ASSERT_EQ(run.output().code(at), fixed_rule(in, c.factor, c.half_pixel, at[1], at[2], at[3]))
          << at[1] << " " << at[2];
    });
  }
}

TEST(ResizeBilinearSlice, FixedRatioFormsWithoutTheirRatiosTakeTheSlicePath) {
  // Three-fold, and two-fold rows or columns with three-fold on the other axis: no kernel has these, whatever the scale
  // of one axis alone says.
  for (const Axes& a : {axes(3, 4, 9, 12), axes(3, 4, 9, 8), axes(3, 4, 6, 12), axes(4, 3, 8, 6, true)}) {
    const HostTensor in = HostTensor::random({"CB", {1, a.height.input_size, a.width.input_size, 35}}, 2);
    const TensorSpec out{"CB", {1, a.height.output_size, a.width.output_size, 35}};
    const OpRun special = resize("ResizeBilinear_slice.tcm_special@CB*2.fi*2", out, in, a);
    const OpRun slice = resize("ResizeBilinear_slice.tcm@CB*2.fi*2", out, in, a);
    ASSERT_EQ(special.status, 0);
    EXPECT_EQ(special.output().codes(), slice.output().codes());
  }
}

TEST(ResizeBilinearSlice, RequantizesWhereTheQuantizationsDiffer) {
  // Codes 20 and 110 with zero point 10 and scale 1 stand for 10 and 100. At scale 2 these are 5
  // and 50 steps above the zero point, hence 15 and 60.
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 2}, {10, 1}}, {20, 110});
  for (const auto& [quant, expected] : {std::pair{Quantization{10, 1}, std::vector<double>{20, 110}},
                                        {Quantization{11, 1}, {21, 111}},
                                        {Quantization{10, 2}, {15, 60}}}) {
    const OpRun run = resize("ResizeBilinear_slice@fB*2.fi*2", {"fB", {1, 1, 1, 2}, quant}, in, axes(1, 1, 1, 1));
    EXPECT_EQ(run.output().codes(), expected);
  }
  // A ratio of 1.001 is within the tile path's tolerance, but not within the 16-bit fixed kernels' tighter one.
  const HostTensor words = HostTensor::from_codes({"cH", {1, 1, 1, 1}, {0, 1.001f}}, {60000});
  const OpRun kernel =
      resize("ResizeBilinear_slice_special@cH*2.fi*2", {"cH", {1, 1, 1, 1}, {0, 1}}, words, axes(1, 1, 1, 1));
  ASSERT_EQ(kernel.status, 0);
  // The exact result is 60000 * 1.001 = 60060, so this kernel rescales.
  EXPECT_NEAR(kernel.output().code({0, 0, 0, 0}), 60060, 1);
  const OpRun tiles = resize("ResizeBilinear_slice@cH*2.fi*2", {"cH", {1, 1, 1, 1}, {0, 1}}, words, axes(1, 1, 1, 1));
  // Here the two scales count as equal and the code comes back unchanged, 60 below the rescaled
  // one.
  EXPECT_EQ(tiles.output().code({0, 0, 0, 0}), 60000);
}

// The 16-bit rule's rounded mean, worked by hand: columns 1000 and 1001 at the weight 16383 give t = 16383, and
// (32768000 + 16383 + 1) >> 1 lies exactly on the final rounding step.
TEST(ResizeBilinearSlice, SixteenBitRuleRoundsTheMeanOfTheRowAndItsStep) {
  // One output at the fraction 0x7FFD0000, which the column bias 0x10000 takes to the weight 16383.
  const HostTensor width = RecordWords().word(0).word(1).word64(0).word64(0x7FFD0000).word(2);
  const ResizeAxisRecord height{.input_size = 1, .output_size = 1};
  const HostTensor in = HostTensor::from_codes({"fH", {1, 1, 2, 1}}, {1000, 1001});
  const OpRun run = run_op("ResizeBilinear_slice@fH*2.fi*2", {{"fH", {1, 1, 1, 1}}}, {in, height.record(), width});
  ASSERT_EQ(run.status, 0);
  // The halved mean is 16392192, and adding 8192 gives exactly 1001 * 16384. Without the + 1 in
  // the mean it would be one less and the result 1000.
  EXPECT_EQ(run.output().code({0, 0, 0, 0}), 1001);
}

TEST(ResizeBilinearSlice, OutputsOfOtherSizesAreRefused) {
  const HostTensor in = HostTensor::random({"fB", {1, 4, 4, 3}}, 1);
  for (const std::string signature :
       {"ResizeBilinear_slice@fB*2.fi*2", "ResizeBilinear_slice@t*2.fi*2", "ResizeNear_slice@fB*2.fi*2"}) {
    // The records describe 8 x 8 outputs, while the tensor has 7 columns; height, batch and depth
    // agree, so the width alone must cause the refusal.
    EXPECT_EQ(resize(signature, {"fB", {1, 8, 7, 3}}, in, axes(4, 4, 8, 8)).status, kShapeMismatch) << signature;
  }
}

TEST(ResizeTrilinearSlice, EqualPlanesGiveBackTheSampleAndWholePositionsTheBilinearPlane) {
  const HostTensor in = HostTensor::random({"fB", {3, 4, 4, 5}}, 2);
  const ResizeAxisRecord planes{.input_size = 3, .output_size = 5};
  const Axes a = axes(4, 4, 7, 6);
  const OpRun tri = run_op("ResizeTrilinear_slice@fB*2.fi*3", {{"fB", {5, 7, 6, 5}}},
                           {in, planes.record(), a.height.record(), a.width.record()});
  ASSERT_EQ(tri.status, 0);
  // Plane 0 lies on batch 0: the bilinear slice of that batch.
  const OpRun flat = resize("ResizeBilinear_slice@fB*2.fi*2", {"fB", {3, 7, 6, 5}}, in, a);
  for (int y = 0; y < int(7); ++y) {
    for (int c = 0; c < int(5); ++c) EXPECT_EQ(tri.output().code({0, y, 3, c}), flat.output().code({0, y, 3, c}));
  }
  // Every plane blends the bilinear planes of its two batches with the 8-bit row weight of its biased position:
  // (240 - w) p + w q, then the column weights' 0x8888 and two rounding shifts.
  for (int plane = 0; plane < 5; ++plane) {
    const int64_t p = planes.offset() + 0x888888 + int64_t{plane} * planes.scale();
    // Five planes from three step by 0.6, so plane 4 lies at 2.4, past the last batch. Both
    // neighbours are then batch 2, with weight 0.
    const int b0 = std::min<int>(int(p >> 32), 2), b1 = std::min(b0 + 1, 2);
    const uint64_t w = b0 == 2 ? 0 : ((p & 0xFFFFFFFF) * 240) >> 32;
    for_each_index(Dims{1, 7, 6, 5}, [&](const Index& at) {
      // The model starts from bilinear planes already rounded to 8 bits, so the blend between
      // planes is a second rounding and not part of one larger sum.
      const uint64_t first = flat.output().code({b0, at[1], at[2], at[3]});
      const uint64_t second = flat.output().code({b1, at[1], at[2], at[3]});
      const uint64_t t = std::min<uint64_t>((((240 - w) * first + w * second) * 0x8888 + 0x8000) >> 16, 32767);
      const uint64_t expected = w == 0 ? first : std::min<uint64_t>((t + 64) >> 7, 255);
      ASSERT_EQ(tri.output().code({plane, at[1], at[2], at[3]}), expected) << plane << " " << at[1] << " " << at[2];
    });
  }
  std::vector<double> constant(3 * 4 * 4 * 5, 77);
  const OpRun same = run_op(
      "ResizeTrilinear_slice@fB*2.fi*3", {{"fB", {5, 7, 6, 5}}},
      {HostTensor::from_codes({"fB", {3, 4, 4, 5}}, constant), planes.record(), a.height.record(), a.width.record()});
  for (const double code : same.output().codes()) ASSERT_EQ(code, 77);
  // Halfway between planes of 0 and 1 the weight is 120: v = 120, t = (120 x 0x8888 + 0x8000) >> 16 = 64, and
  // (64 + 64) >> 7 = 1.
  const ResizeAxisRecord halves{.input_size = 2, .output_size = 4};
  const HostTensor steps =
      HostTensor::from_formula({"fB", {2, 4, 4, 5}, {0, 1}}, [](const Index& at) { return at[0]; });
  const OpRun between = run_op("ResizeTrilinear_slice@fB*2.fi*3", {{"fB", {4, 7, 6, 5}, {0, 1}}},
                               {steps, halves.record(), a.height.record(), a.width.record()});
  ASSERT_EQ(between.status, 0);
  // The exact mean is 0.5, so this pins that the two shifts take the half up to 1.
  EXPECT_EQ(between.output().code({1, 3, 2, 4}), 1);
}

}  // namespace
}  // namespace vrek::testing

/*
 * Runs grid-sampling ops through run_op and compares their outputs with values worked out on the
 * host. One test checks every pixel against a model in doubles: unnormalize turns a grid value
 * into a pixel position, padded then brings it into the image or leaves it outside, and the test
 * blends or picks the neighbours. Others pin small inputs whose results can be checked by hand,
 * including volumes, where the grid carries a third coordinate. The last test compares the 16-bit
 * volume forms with the 2-D op, using a table altered so that the volume sampler stays on one
 * plane.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The integer travels as the code of a one-element tensor. A double holds every int32_t exactly,
// so the conversion loses nothing.
HostTensor int_word(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// Fixes the input order for these signatures: data, grid, align, mode, padding. Align goes in as a
// float scalar of 1 or 0, while mode and padding go in as integer words. Signatures that take more
// words, such as those ending in fi*4, have to call run_op themselves.
OpRun sample(const char* signature, const TensorSpec& out, const HostTensor& in, const HostTensor& grid, bool align,
             int mode, int padding) {
  return run_op(signature, {out},
                {in, grid, HostTensor::scalar(align ? 1.0f : 0.0f), int_word(mode), int_word(padding)});
}

// The reference sampling in double precision.
double unnormalize(double g, double size, bool align) {
  // With align, −1 and 1 land on the centres of the first and last pixels; without it, on their
  // outer edges. For size 5 and g = 0.5 this gives 1.5 / 2 * 4 = 3 with align and (1.5 * 5 − 1) /
  // 2 = 3.25 without.
  return align ? (g + 1) / 2 * (size - 1) : ((g + 1) * size - 1) / 2;
}

double padded(double c, double size, int padding, bool align) {
  if (padding == 1) return std::clamp(c, 0.0, size - 1);
  // Zeros padding leaves the position outside the image, so the caller must count pixels outside
  // as 0.
  if (padding != 2) return c;
  // The span would be 0 here, and fmod by 0 gives NaN.
  if (align && size == 1) return 0;
  // Reflection is about pixel centres with align and about the outer edges without, hence the
  // shift by 0.5. For size 4, c = 4.5 without align: a = 5, extra = 1, and 5 / 4 floors to the odd
  // 1, so the result is 4 − 1 − 0.5 = 2.5.
  const double span = align ? size - 1 : size, a = align ? std::fabs(c) : std::fabs(c + 0.5);
  const double extra = std::fmod(a, span);
  const bool odd = static_cast<int64_t>(std::floor(a / span)) % 2 != 0;
  // Without align a reflected position may still lie up to half a pixel outside, as c = −0.5 does,
  // and the clamp moves it to the border pixel.
  return std::clamp((odd ? span - extra : extra) - (align ? 0 : 0.5), 0.0, size - 1);
}

TEST(GridSampleReference, AgreesWithADoubleModelInEveryModeAndPadding) {
  const TensorSpec in_spec{"ff", {2, 3, 5, 3}};
  const TensorSpec grid_spec{"ff", {2, 4, 3, 2}};
  const HostTensor in = HostTensor::random(in_spec, 3, -2, 2);
  // Values past ±1 are needed here: they send positions outside the image, where the three
  // paddings differ.
  const HostTensor grid = HostTensor::random(grid_spec, 4, -1.7, 1.7);
  const TensorSpec out_spec{"ff", {2, 4, 3, 3}};
  for (const int mode : {0, 1}) {
    for (const int padding : {0, 1, 2}) {
      for (const bool align : {false, true}) {
        const OpRun run = sample("GridSample@t*4.fi*2", out_spec, in, grid, align, mode, padding);
        ASSERT_EQ(run.status, 0);
        for_each_index(out_spec.dims, [&](const Index& i) {
          // Component 0 of the grid is x and goes with the width 5; component 1 is y and goes with
          // the height 3.
          const double x = padded(unnormalize(grid.value({i[0], i[1], i[2], 0}), 5, align), 5, padding, align);
          const double y = padded(unnormalize(grid.value({i[0], i[1], i[2], 1}), 3, align), 3, padding, align);
          const auto at = [&](double yk, double xk) {
            // Gives zeros padding its zeros. Under the other paddings x0 + 1 can still reach 5,
            // but only when x is exactly 4, where its weight fx is 0.
            return xk >= 0 && xk < 5 && yk >= 0 && yk < 3 ? in.value({i[0], int(yk), int(xk), i[3]}) : 0.0;
          };
          double expected;
          if (mode == 1) {
            // In the default rounding mode nearbyint takes halves to the even pixel, which
            // std::round would not.
            expected = at(std::nearbyint(y), std::nearbyint(x));
          } else {
            const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
            expected = (1 - fx) * (1 - fy) * at(y0, x0) + fx * (1 - fy) * at(y0, x0 + 1) +
                       (1 - fx) * fy * at(y0 + 1, x0) + fx * fy * at(y0 + 1, x0 + 1);
          }
          ASSERT_NEAR(run.output().value(i), expected, 2e-5)
              << "mode " << mode << " padding " << padding << " align " << align;
        });
      }
    }
  }
}

TEST(GridSampleReference, WorkedPositions) {
  const HostTensor row = HostTensor::from_values({"ff", {1, 1, 4, 1}}, {10, 20, 30, 40});
  const TensorSpec two{"ff", {1, 1, 2, 1}};
  // Zeros, align false: −1 maps to −0.5 and 1 to 3.5, each half a pixel.
  const HostTensor edges = HostTensor::from_values({"ff", {1, 1, 2, 2}}, {-1, 0, 1, 0});
  // At −0.5 half the weight falls on the missing column −1, leaving 10 / 2 = 5; at 3.5 half falls
  // on column 4, leaving 40 / 2 = 20.
  EXPECT_THAT(sample("GridSample@t*4.fi*2", two, row, edges, false, 0, 0).output().values(), ElementsAre(5, 20));
  // With aligned corners they map to 0 and 3.
  EXPECT_THAT(sample("GridSample@t*4.fi*2", two, row, edges, true, 0, 0).output().values(), ElementsAre(10, 40));
  // Reflection: −1.5 comes back to 0.5 and 4.5 to 2.5.
  const HostTensor beyond = HostTensor::from_values({"ff", {1, 1, 2, 2}}, {-1.5, 0, 1.5, 0});
  EXPECT_THAT(sample("GridSample@t*4.fi*2", two, row, beyond, false, 0, 2).output().values(), ElementsAre(15, 35));
  // Nearest on W = 8: 2.5 takes pixel 2 and 3.5 pixel 4.
  const HostTensor eight = HostTensor::from_values({"ff", {1, 1, 8, 1}}, {0, 1, 2, 3, 4, 5, 6, 7});
  const HostTensor halves = HostTensor::from_values({"ff", {1, 1, 2, 2}}, {-0.25, 0, 0, 0});
  EXPECT_THAT(sample("GridSample@t*4.fi*2", two, eight, halves, false, 1, 0).output().values(), ElementsAre(2, 4));
  // Any other mode writes nothing.
  const OpRun other = sample("GridSample@t*4.fi*2", two, row, edges, false, 2, 0);
  EXPECT_EQ(other.status, 0);
  // The status is 0 here too, so only the output can tell. The check rules out the bilinear result
  // and pins no other contents.
  EXPECT_THAT(other.output().values(), ::testing::Not(ElementsAre(5, 20)));
}

TEST(GridSampleReference, VolumesBelowTheFirstPlaneWeighItOnly) {
  // Two planes of one voxel: z = −0.25 under zeros padding gives 0.75 of the first.
  const HostTensor volume = HostTensor::from_values({"ff", {2, 1, 1, 1}}, {8, 100});
  // The components are x, y, z. With two planes z = −0.75 maps to ((0.25 * 2) − 1) / 2 = −0.25,
  // and 0.75 * 8 = 6.
  const HostTensor grid = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {0, 0, -0.75});
  const OpRun run = sample("GridSample5D.reduced@t*4.fi*2", {"ff", {1, 1, 1, 1}}, volume, grid, false, 0, 0);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ElementsAre(6));
  // The 8-bit form computes the same and stores the nearest code.
  const HostTensor codes = HostTensor::from_codes({"fB", {2, 1, 1, 1}, {0, 1}}, {8, 100});
  // Grid code 128 stands for 0 and code 32 for (32 − 128) / 128 = −0.75, the same point as in the
  // float run.
  const OpRun coded =
      sample("GridSample5D.reduced@fB*3.t.fi*2", {"fB", {1, 1, 1, 1}, {0, 1}}, codes,
             HostTensor::from_codes({"fB", {1, 1, 1, 3}, {128, 1.0f / 128}}, {128, 128, 32}), false, 0, 0);
  ASSERT_EQ(coded.status, 0);
  EXPECT_EQ(coded.output().code({0, 0, 0, 0}), 6);
}

TEST(GridSampleVolume, AFlatZFractionGivesThePlaneOnceMoreThroughTheNearWeight) {
  const Quantization grid_quant{32768, 1.0f / 16384};
  const TensorSpec in_spec{"fH", {3, 4, 5, 6}, {500, 1}};
  const HostTensor volume = HostTensor::random(in_spec, 9);
  const TensorSpec grid2_spec{"fH", {1, 3, 4, 2}, grid_quant};
  const HostTensor grid2 = HostTensor::random(grid2_spec, 10);
  const GridSampleTable table{grid_quant, 16, 5, 4, false, GridSampleTable::Padding::kZeros};
  const HostTensor words = table.record();
  // The plane z = 1 as the 2-D sampler sees it: one batch of the volume.
  std::vector<double> plane, codes3, table3;
  for_each_index({1, 4, 5, 6}, [&](const Index& i) { plane.push_back(volume.code({1, i[1], i[2], i[3]})); });
  for_each_index({1, 3, 4, 1}, [&](const Index& i) {
    codes3.push_back(grid2.code({0, i[1], i[2], 0}));
    codes3.push_back(grid2.code({0, i[1], i[2], 1}));
    // The z code can be any number, because the z scale in the table is set to 0 below.
    codes3.push_back(12345);
  });
  // The volume table starts as the 2-D table, so x and y are computed from the same words in both
  // runs; only the z words are replaced and one word is appended.
  for (int k = 0; k < 17; ++k) table3.push_back(words.code({0, 0, 0, k}));
  table3[4] = 0;        // z scale: every code at ...
  table3[5] = 0x10000;  // ... plane 1, fraction 0.
  table3.push_back(0);
  const HostTensor plane_tensor = HostTensor::from_codes({"fH", {1, 4, 5, 6}, in_spec.quant}, plane);
  const auto word = [](int32_t v) { return int_word(v); };
  const OpRun flat = run_op("GridSample@fH*3.t.fi*4", {{"fH", {1, 3, 4, 6}}},
                            {plane_tensor, grid2, HostTensor::scalar(0.0f), word(0), word(0), word(0), words});
  ASSERT_EQ(flat.status, 0);
  for (const char* form : {"GridSample5D.reduced.u16@fH*3.t.fi*4", "GridSample5D.reduced.u16.tcm@FH*3.t.fi*4",
                           "GridSample5D.reduced.d1@FH*3.t.fi*4"}) {
    // The tensors must have the memory letter that the signature names, so it is read from the
    // character after the @.
    const char memory = std::string(form).find("@F") != std::string::npos ? 'F' : 'f';
    const std::string h = std::string(1, memory) + "H";
    const OpRun run = run_op(
        form, {{h, {1, 3, 4, 6}}},
        {HostTensor::from_codes({h, {3, 4, 5, 6}, in_spec.quant},
                                [&] {
                                  std::vector<double> all;
                                  for_each_index(in_spec.dims, [&](const Index& i) { all.push_back(volume.code(i)); });
                                  return all;
                                }()),
         HostTensor::from_codes({h, {1, 3, 4, 3}, grid_quant}, codes3), HostTensor::scalar(0.0f), word(0), word(0),
         word(0), HostTensor::from_codes({"fi", {1, 1, 1, 18}}, table3)});
    ASSERT_EQ(run.status, 0) << form;
    for_each_index({1, 3, 4, 6}, [&](const Index& i) {
      const int64_t v = static_cast<int64_t>(flat.output().code(i));
      // The near weight for fraction 0 is 65535 out of 65536, not a full 1. Codes up to 32768
      // survive the rounding, and larger ones drop by one: 20000 stays 20000, while 40000 becomes
      // 39999. The product can exceed a signed 32-bit integer, hence int64_t.
      ASSERT_EQ(run.output().code(i), std::min<int64_t>((v * 65535 + 32768) >> 16, 65535)) << form;
    });
  }
}

}  // namespace
}  // namespace vrek::testing

// A small cloud through the whole chain of sparse ops, against the convolution worked out on the dense grid.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using namespace sparse_fixture;

// Extents run z, y, x. Output x = 6 and 7 read only inputs 5 to 8, past the last site, so at least
// 3 * 2 * 2 = 12 positions stay inactive whatever the data.
constexpr std::array<uint32_t, 3> kIn{3, 4, 8}, kOut{3, 2, 8};  // no site beyond x = 4
// With a kernel of 3 these lead from kIn to kOut: along y, (4 + 2 * 1 - 3) / 2 + 1 = 2. A change
// to one of them needs the extents changed to match.
constexpr std::array<int, 3> kStride{1, 2, 1}, kPad{1, 1, 1};
constexpr uint32_t kInChannels = 3, kOutChannels = 2, kPoints = 10;
constexpr int kDenseZero = 3;
// The convolution starts from its base codes whatever its output's zero, and the grid takes the rows' encoding.
const Quantization kFeatureQuant{10, 0.05f}, kWeightQuant{128, 0.002f}, kOutQuant{kDenseZero, 0.1f};

// Each output position in turn: a site where some offset reads an input site, then the base plus each offset's
// rescaled sum, clamped after each; the dense zero code elsewhere.
std::vector<double> dense_model(const std::vector<std::array<int, 3>>& sites, const std::vector<double>& features,
                                const std::vector<double>& weights, const std::vector<double>& base) {
  const float scale = kFeatureQuant.step * kWeightQuant.step / kOutQuant.step;
  std::vector<double> dense;
  for (int oz = 0; oz < int(kOut[0]); ++oz)
    for (int oy = 0; oy < int(kOut[1]); ++oy)
      for (int ox = 0; ox < int(kOut[2]); ++ox) {
        std::vector<long> value(base.begin(), base.end());
        bool active = false;
        for (int t = 0; t < 27; ++t) {
          // t counts the offsets with x fastest, the order in which the weights are laid out: t =
          // 14 is offset (1, 1, 2). Padding can make a coordinate negative, and then no site
          // matches.
          const std::array<int, 3> in{oz * kStride[0] - kPad[0] + t / 9, oy * kStride[1] - kPad[1] + t / 3 % 3,
                                      ox * kStride[2] - kPad[2] + t % 3};
          // A site's place in the list is also the row of its features, so the two must keep the
          // same order.
          const auto point = std::ranges::find(sites, in);
          const bool read = point != sites.end();
          active = active || read;
          for (uint32_t co = 0; co < kOutChannels; ++co) {
            long sum = 0;
            // Testing `read` first keeps the end iterator from being turned into a row. A missing
            // neighbour leaves the sum at 0, which adds nothing below.
            for (uint32_t ci = 0; read && ci < kInChannels; ++ci) {
              sum += long(features[size_t(point - sites.begin()) * kInChannels + ci] - kFeatureQuant.offset) *
                     long(weights[(size_t(t) * kInChannels + ci) * kOutChannels + co] - kWeightQuant.offset);
            }
            // Halves round away from zero. The scale is about 0.001, so a sum of 1700 gives q =
            // 1.7, then 2.2, cut to 2, and -1700 gives -2.
            const float q = float(sum) * scale;
            // The clamp has to stay inside the loop over offsets: from 250, adding 10 and then -20
            // ends at 235, where a single clamp at the end would give 240.
            value[co] = std::clamp(value[co] + long(std::trunc(q + std::copysign(0.5f, q))), 0L, 255L);
          }
        }
        // Channels vary fastest, then x, y and z, as in the dims of the dense output that this is
        // compared with.
        for (uint32_t co = 0; co < kOutChannels; ++co) dense.push_back(active ? double(value[co]) : kDenseZero);
      }
  return dense;
}

// Two tables hold the chain together: the 32 slots for input sites set the number of rows in the
// feature map, and the 64 for output sites that of the offsets and results. Each status is
// asserted before the next op reads the outputs.
TEST(SparsePipeline, EqualsTheConvolutionOnTheDenseGrid) {
  const std::vector<std::array<int, 3>> sites{{0, 0, 0}, {0, 1, 2}, {1, 1, 1}, {1, 2, 2}, {1, 3, 4},
                                              {2, 0, 4}, {2, 3, 0}, {0, 3, 3}, {2, 2, 2}, {1, 0, 3}};
  std::vector<double> rows, features, weights;
  for (const auto& [z, y, x] : sites) rows.insert(rows.end(), {0, double(z), double(y), double(x)});
  uint32_t state = 99;
  // Takes bits 12 to 19 of a linear congruential generator, whose lowest bits repeat after few
  // steps. The seed is fixed and features are drawn before weights, so reordering the draws
  // changes the whole case.
  const auto next = [&] { return double(((state = state * 1664525u + 1013904223u) >> 12) % 256); };
  for (uint32_t i = 0; i < kPoints * kInChannels; ++i) features.push_back(next());
  for (uint32_t i = 0; i < 27 * kInChannels * kOutChannels; ++i) weights.push_back(next());
  const std::vector<double> base{120, 40};

  const HostTensor in_shape = HostTensor::shape({1, kIn[0], kIn[1], kIn[2]});
  const HostTensor out_shape = HostTensor::shape({1, kOut[0], kOut[1], kOut[2]});
  const HostTensor kernel = HostTensor::shape({3, 3, 3, 1});
  const HostTensor strides = per_axis({double(kStride[0]), double(kStride[1]), double(kStride[2])});
  const HostTensor leading = pads({double(kPad[0]), double(kPad[1]), double(kPad[2])});
  const HostTensor dilations = per_axis({1, 1, 1});

  const OpRun keys = run_op(
      "SquashCoords@fi*2.ni.t", {{"fi", {1, 1, 1, kPoints}}},
      {words(rows), HostTensor::scalar(int32_t(0)), HostTensor::shape({1, kIn[0], kIn[1], kIn[2], kInChannels})});
  ASSERT_EQ(keys.status, 0);
  const OpRun inputs =
      run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, 32}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
             {keys.output(), HostTensor::scalar(int32_t(kPoints))});
  ASSERT_EQ(inputs.status, 0);
  // 64 is a power of two above the 3 * 2 * 8 = 48 output positions, so no choice of sites can
  // overfill the table.
  const OpRun outputs =
      run_op("GenHashTable@Fi.fi.Fi.fi.t*6", {{"Fi", {1, 1, 1, 64}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 1}}},
             {keys.output(), in_shape, kernel, strides, leading, dilations, out_shape});
  ASSERT_EQ(outputs.status, 0);
  const OpRun bloom = run_op("GenBloom@Fi*2", {{"Fi", {1, 1, 1, 16}}}, {keys.output().as({"Fi", {1, 1, 1, kPoints}})});
  ASSERT_EQ(bloom.status, 0);
  const OpRun neighbours =
      run_op("GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi", {{"Fi", {1, 1, 64, 28}}, {"Fi", {1, 1, 1, 1}}},
             {in_shape, outputs.outputs[0].as({"fi", {1, 1, 1, 64}}), bloom.output().as({"fi", {1, 1, 1, 16}}),
              inputs.outputs[0], inputs.outputs[1], kernel, strides, leading, dilations, out_shape, words({0})});
  ASSERT_EQ(neighbours.status, 0);
  // The 10 rows of features become 32, one for each slot. The table must be the one that the
  // offsets were made from, or the convolution would pair offsets with the wrong rows.
  const OpRun map =
      run_op("SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi",
             {{"FB", {1, 1, 32, kInChannels}, kFeatureQuant}, {"Fi", {1, 1, 1, 32}}},
             {keys.output(), HostTensor::from_codes({"FB", {1, 1, kPoints, kInChannels}, kFeatureQuant}, features),
              HostTensor::scalar(int32_t(kPoints)), inputs.outputs[0], inputs.outputs[1]});
  ASSERT_EQ(map.status, 0);
  const OpRun convolved =
      run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 64, kOutChannels}, kOutQuant}},
             {map.outputs[0], neighbours.outputs[0],
              HostTensor::from_codes({"f5B", {3, 3, 3, kInChannels, kOutChannels}, kWeightQuant}, weights),
              HostTensor::from_codes({"fB", {1, 1, 1, kOutChannels}}, base)});
  ASSERT_EQ(convolved.status, 0);
  const OpRun narrowed = run_op("Bit16to8@FB.FH", {{"FB", {1, 1, 64, kOutChannels}, kOutQuant}}, {convolved.output()});
  ASSERT_EQ(narrowed.status, 0);
  // The offset of kOutQuant, 3, is the code that the model expects wherever no output site lies.
  const OpRun dense = run_op("SparseToDense@fB.fi.fB", {{"fB", {kOut[0], kOut[1], kOut[2], kOutChannels}, kOutQuant}},
                             {outputs.outputs[0].as({"fi", {1, 1, 1, 64}}),
                              narrowed.output().as({"fB", {1, 1, 64, kOutChannels}, kOutQuant})});
  ASSERT_EQ(dense.status, 0);

  const std::vector<double> expected = dense_model(sites, features, weights, base);
  // Codes must agree exactly, all 48 * 2 of them, so the model has to round and clamp just as the
  // op does.
  EXPECT_EQ(dense.output().codes(), expected);
  // The case reaches both ends of the range and leaves some sites inactive, so that clamping and filling are tested.
  EXPECT_GT(std::ranges::count(expected, kDenseZero), 0);
  // The fill code is 3, so inactive positions cannot be counted here as clamped ones.
  EXPECT_GT(std::ranges::count(expected, 255) + std::ranges::count(expected, 0), 0);
}

}  // namespace
}  // namespace vrek::testing

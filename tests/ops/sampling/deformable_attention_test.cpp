/*
 * Compares the fused deformable attention operator with a double-precision model that samples the
 * value image bilinearly at one location per level and sums the samples by attention weight.
 * coordinate_words() and attention_weights() build operands that the model decodes by the same
 * fixed-point rules, so the two must change together. A second test pins the result for queries
 * whose samples all fall outside the image.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

// The sizes of one case. All levels sample the same height by width image; they differ in location
// and weight.
struct Attention {
  uint32_t batches, height, width, depth, levels, queries;
  bool wide_weights;  // 16-bit attention weights.
};

// Codes 0 to 255 of a location span 1.6 times the image about its centre, so that some samples fall outside.
std::vector<double> coordinate_words(const Attention& a) {
  // Gives scale and offset in 1/65536 of a pixel, applied to the code less 128. For size 5 they
  // are 2048 and 131072: code 128 lands on the centre, 2.0, and code 0 on 2 - 128/32 = -2,
  // outside.
  const auto axis = [](double size) {
    return std::pair<double, double>(std::round(65536 * size / 160), std::round(65536 * (size / 2 - 0.5)));
  };
  const auto [xs, xo] = axis(a.width);
  const auto [ys, yo] = axis(a.height);
  return {xs, xo, ys, yo};
}

// Attention weights whose reals sum to one for each query, as after a softmax.
HostTensor attention_weights(const Attention& a, uint32_t seed) {
  // The codes of one query add up to this number, and the step is its reciprocal, so the reals add
  // up to one.
  const double unit = a.wide_weights ? 65280 : 255;
  std::vector<double> codes(size_t(a.batches) * a.levels * a.queries);
  uint32_t state = seed;
  for (uint32_t b = 0; b < a.batches; ++b) {
    for (uint32_t q = 0; q < a.queries; ++q) {
      double left = unit;
      for (uint32_t l = 0; l < a.levels; ++l) {
        state = state * 1664525 + 1013904223;
        // The last level takes what is left, which makes the sum exact. Earlier levels take less
        // than two thirds of the remainder, so it never goes negative: with 255 left and a draw of
        // 750 the share is floor(127.5) = 127, leaving 128.
        const double share = l + 1 == a.levels ? left : std::floor(left * ((state >> 8) % 1000) / 1500.0);
        codes[(size_t(b) * a.levels + l) * a.queries + q] = share;
        left -= share;
      }
    }
  }
  return HostTensor::from_codes(
      {a.wide_weights ? "FH" : "FB", {a.batches, a.levels, a.queries, 1}, {0, float(1 / unit)}}, codes);
}

TEST(DeformableAttention, TracksADoubleModel) {
  const Attention cases[] = {
      {2, 5, 6, 16, 4, 7, false}, {1, 4, 7, 32, 5, 9, false}, {1, 6, 5, 40, 8, 5, true}, {1, 5, 6, 32, 4, 6, true}};
  double worst = 0;
  for (const Attention& a : cases) {
    const TensorSpec value_spec{"FB", {a.batches, a.height, a.width, a.depth}, {37, 0.05f}};
    const HostTensor value = HostTensor::random(value_spec, a.depth);
    const HostTensor locations = HostTensor::random({"FB", {a.batches, a.levels, a.queries, 2}}, a.levels);
    const HostTensor weights = attention_weights(a, a.queries);
    const std::vector<double> words = coordinate_words(a);
    const TensorSpec out_spec{"FB", {a.batches, 1, a.queries, a.depth}, {120, 0.04f}};
    // The signatures differ in the type of the weights alone. The second output is only supplied;
    // its contents are not compared.
    const OpRun run = run_op(a.wide_weights ? "fused_deform_attn@FB*4.FH.fi" : "fused_deform_attn@FB*5.fi",
                             {out_spec, {"FB", {1, 1, 1, 256}}},
                             {value, locations, weights, HostTensor::from_codes({"fi", {1, 1, 1, 4}}, words)});
    ASSERT_EQ(run.status, 0);
    for_each_index(out_spec.dims, [&](const Index& i) {
      double sum = 0;
      bool touches = false;
      for (uint32_t l = 0; l < a.levels; ++l) {
        const Index entry{i[0], int(l), i[2], 0};
        const double x = (words[0] * (locations.code(entry) - 128) + words[1]) / 65536;
        const double y = (words[2] * (locations.code({i[0], int(l), i[2], 1}) - 128) + words[3]) / 65536;
        // floor, not truncation, keeps the fractions in 0 to 1 left of the image: x = -0.25 gives
        // x0 = -1 and fx = 0.75.
        const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
        // A neighbour outside adds a real 0, so a sample on the edge fades out rather than
        // repeating the border pixel.
        const auto at = [&](double xk, double yk) {
          const bool inside = xk >= 0 && xk < a.width && yk >= 0 && yk < a.height;
          touches = touches || inside;
          return inside ? value.value({i[0], int(yk), int(xk), i[3]}) : 0.0;
        };
        const double sampled = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) +
                               (1 - fx) * fy * at(x0, y0 + 1) + fx * fy * at(x0 + 1, y0 + 1);
        sum += weights.value(entry) * sampled;
      }
      // The expectation is clamped to the byte range but not rounded, so the final rounding of the
      // output uses up to 0.5 of the bound.
      const double expected = touches ? std::clamp(sum / 0.04 + 120, 0.0, 255.0) : 120;
      worst = std::max(worst, std::fabs(run.output().code(i) - expected));
    });
  }
  // The bound stated in the docs.
  EXPECT_LE(worst, 1.5);
}

TEST(DeformableAttention, AQueryWithNoSampleInsideGivesTheZeroPoint) {
  const Attention a{1, 4, 6, 16, 5, 3, false};
  const HostTensor value = HostTensor::random({"FB", {1, 4, 6, 16}, {200, 0.1f}}, 1);
  // Code 0 puts x near -2.3 and y near -1.7, so all four neighbours are outside in both
  // directions.
  const HostTensor locations = HostTensor::from_codes({"FB", {1, 5, 3, 2}}, std::vector<double>(30, 0));
  const OpRun run = run_op(
      "fused_deform_attn@FB*5.fi", {{"FB", {1, 1, 3, 16}, {77, 0.1f}}, {"FB", {1, 1, 1, 256}}},
      {value, locations, attention_weights(a, 5), HostTensor::from_codes({"fi", {1, 1, 1, 4}}, coordinate_words(a))});
  ASSERT_EQ(run.status, 0);
  for_each_index({1, 1, 3, 16}, [&](const Index& i) { ASSERT_EQ(run.output().code(i), 77); });
  // Also where the attention weights do not sum to one, which the zero-point correction alone would not undo.
  const OpRun heavy = run_op(
      "fused_deform_attn@FB*5.fi", {{"FB", {1, 1, 3, 16}, {77, 0.1f}}, {"FB", {1, 1, 1, 256}}},
      {value, locations, HostTensor::from_codes({"FB", {1, 5, 3, 1}, {0, 1 / 255.0f}}, std::vector<double>(15, 100)),
       HostTensor::from_codes({"fi", {1, 1, 1, 4}}, coordinate_words(a))});
  ASSERT_EQ(heavy.status, 0);
  for_each_index({1, 1, 3, 16}, [&](const Index& i) { ASSERT_EQ(heavy.output().code(i), 77); });
}

}  // namespace
}  // namespace vrek::testing

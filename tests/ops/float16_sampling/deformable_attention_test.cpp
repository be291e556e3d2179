#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "bilinear_model.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

enum class Combine { kSum, kMean, kMax, kMin };

struct AttentionCase {
  const char* signature;
  Combine combine;
  uint32_t samples, queries, depth;
  bool aligned;
};

// One sample of the double model: the scale rounded to float16 as the graphs expect, the floor and fraction, and the
// corners inside the map weighed by the attention weight.
double sample_model(const HostTensor& value, int b, double gx, double gy, double a, bool aligned, int c) {
  const int height = int(value.dims()[1]), width = int(value.dims()[2]);
  const auto scale = [&](int size) {
    return HostTensor::from_values({"fe", {1, 1, 1, 1}}, {aligned ? (size - 1) / 2.0 : size / 2.0}).value({});
  };
  const double x = (gx + 1) * scale(width) - (aligned ? 0 : 0.5), y = (gy + 1) * scale(height) - (aligned ? 0 : 0.5);
  return bilinear_at(value, b, x, y, c, a);
}

std::vector<HostTensor> attention_inputs(const HostTensor& value, const HostTensor& locations,
                                         const HostTensor& weights, float aligned) {
  return {value.as({"Fe", value.dims()}), locations.as({"Fe", locations.dims()}), weights.as({"Fe", weights.dims()}),
          HostTensor::scalar(aligned)};
}

TEST(DeformableAttentionFp16, EveryModeAgreesWithADoubleModel) {
  const AttentionCase cases[] = {
      {"fused_deform_attn.fp16.sum@Fe*5.t", Combine::kSum, 5, 7, 16, true},
      {"fused_deform_attn.fp16.mean@Fe*5.t", Combine::kMean, 3, 6, 24, false},  // the sum times 1/3
      {"fused_deform_attn.fp16.max@Fe*5.t", Combine::kMax, 4, 9, 32, true},     // the fast form
      {"fused_deform_attn.fp16.min@Fe*5.t", Combine::kMin, 8, 5, 32, false},    // the fast form
      {"fused_deform_attn.fp16.sum@Fe*5.t", Combine::kSum, 70, 2, 80, false},   // two groups, two chunks
  };
  for (const AttentionCase& c : cases) {
    const HostTensor value = HostTensor::random({"fe", {2, 4, 6, c.depth}}, c.depth, -2, 2);
    const HostTensor locations = HostTensor::random({"fe", {2, c.samples, c.queries, 2}}, c.samples, -1.3, 1.3);
    const HostTensor weights = HostTensor::random({"fe", {2, c.samples, c.queries, 1}}, c.queries, 0, 1);
    const OpRun run =
        run_op(c.signature, {{"Fe", {2, 1, c.queries, c.depth}}, {"Fe", {1, 1, 1, 3 * c.samples * c.queries}}},
               attention_inputs(value, locations, weights, c.aligned ? 1.0f : 0.0f));
    ASSERT_EQ(run.status, 0) << c.signature;
    const double error = run.output().largest_error([&](const Index& o) {
      double result = c.combine == Combine::kMax ? -INFINITY : c.combine == Combine::kMin ? INFINITY : 0;
      for (int p = 0; p < int(c.samples); ++p) {
        const double s =
            sample_model(value, o[0], locations.value({o[0], p, o[2], 0}), locations.value({o[0], p, o[2], 1}),
                         weights.value({o[0], p, o[2], 0}), c.aligned, o[3]);
        result = c.combine == Combine::kMax   ? std::max(result, s)
                 : c.combine == Combine::kMin ? std::min(result, s)
                                              : result + s;
      }
      return c.combine == Combine::kMean ? result / c.samples : result;
    });
    EXPECT_LE(error, c.samples * 4.0 / 1024) << c.signature << " case " << &c - cases;
    // The scratch holds the last batch's locations and weights, queries first.
    const HostTensor& scratch = run.outputs[1];
    for (int q = 0; q < int(c.queries); ++q) {
      for (int p = 0; p < int(c.samples); ++p) {
        const int k = q * int(c.samples) + p;
        ASSERT_EQ(scratch.code({0, 0, 0, 2 * k}), locations.code({1, p, q, 0}));
        ASSERT_EQ(scratch.code({0, 0, 0, 2 * k + 1}), locations.code({1, p, q, 1}));
        ASSERT_EQ(scratch.code({0, 0, 0, int(2 * c.samples * c.queries) + k}), weights.code({1, p, q, 0}));
      }
    }
  }
}

TEST(DeformableAttentionFp16, WorkedSamples) {
  // A 1 x 4 map of one channel, 1, 2, 4, 8; half-pixel centres, so x' = 2 (x + 1) - 0.5.
  const HostTensor value = HostTensor::from_values({"fe", {1, 1, 4, 1}}, {1, 2, 4, 8});
  struct Case {
    const char* signature;
    std::vector<double> xs;  // the samples of the one query, all at y' = 0 with weight 0.5
    double expected;
  };
  const Case cases[] = {
      {"fused_deform_attn.fp16.sum@Fe*5.t", {-1}, 0.25},  // x' = -0.5: half of column 0, times 0.5
      {"fused_deform_attn.fp16.sum@Fe*5.t", {0.75}, 4},   // x' = 3 = W - 1: column 3 alone
      {"fused_deform_attn.fp16.mean@Fe*5.t", {-0.75, -0.25, 0.25}, (1 + 2 + 4) / 6.0},
      {"fused_deform_attn.fp16.max@Fe*5.t", {-3, -3, -3, -3}, 0},  // nothing inside: zero, not minus infinity
      {"fused_deform_attn.fp16.min@Fe*5.t", {-3, 5}, 0},
  };
  for (const Case& c : cases) {
    const auto samples = uint32_t(c.xs.size());
    std::vector<double> pairs;
    for (const double x : c.xs) pairs.insert(pairs.end(), {x, 0});
    const HostTensor locations = HostTensor::from_values({"fe", {1, samples, 1, 2}}, pairs);
    const HostTensor weights = HostTensor::from_values({"fe", {1, samples, 1, 1}}, std::vector<double>(samples, 0.5));
    const OpRun run = run_op(c.signature, {{"Fe", {1, 1, 1, 1}}, {"Fe", {1, 1, 1, 3 * samples}}},
                             attention_inputs(value, locations, weights, 0));
    ASSERT_EQ(run.status, 0);
    EXPECT_NEAR(run.output().value({}), c.expected, 1.0 / 1024) << "case " << &c - cases;
  }
  // The fast form (4 or 8 samples of 32 channels) writes zeros for a query that has no sample inside, as the others do.
  const HostTensor deep = HostTensor::random({"fe", {1, 2, 3, 32}}, 5, 1, 2);
  const HostTensor outside = HostTensor::from_values({"fe", {1, 4, 1, 2}}, {-3, 0, 3, 0, 0, -3, 0, 3});
  for (const char* signature : {"fused_deform_attn.fp16.max@Fe*5.t", "fused_deform_attn.fp16.min@Fe*5.t"}) {
    const OpRun run =
        run_op(signature, {{"Fe", {1, 1, 1, 32}}, {"Fe", {1, 1, 1, 12}}},
               attention_inputs(deep, outside, HostTensor::from_values({"fe", {1, 4, 1, 1}}, {1, 1, 1, 1}), 0));
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(run.output().values(), ::testing::Each(0.0)) << signature;
  }
  // A negative largest sample stays negative.
  const HostTensor negative = HostTensor::from_values({"fe", {1, 1, 2, 1}}, {-3, -5});
  const HostTensor two = HostTensor::from_values({"fe", {1, 2, 1, 2}}, {-0.5, 0, 0.5, 0});  // columns 0 and 1
  const HostTensor ones = HostTensor::from_values({"fe", {1, 2, 1, 1}}, {1, 1});
  const OpRun largest = run_op("fused_deform_attn.fp16.max@Fe*5.t", {{"Fe", {1, 1, 1, 1}}, {"Fe", {1, 1, 1, 6}}},
                               attention_inputs(negative, two, ones, 0));
  EXPECT_EQ(largest.output().value({}), -3);
}

TEST(DeformableAttentionFp16, WideMapsRoundTheirScaleToFloat16) {
  // W = 4100 with corners aligned: the scale 2049.5 becomes 2050, so x = 0 lands exactly on column 2050.
  const HostTensor value = HostTensor::from_formula({"fe", {1, 1, 4100, 1}}, [](const Index& i) { return i[2] % 2; });
  const HostTensor location = HostTensor::from_values({"fe", {1, 1, 1, 2}}, {0, 0});
  const HostTensor weight = HostTensor::from_values({"fe", {1, 1, 1, 1}}, {1});
  const OpRun run = run_op("fused_deform_attn.fp16.sum@Fe*5.t", {{"Fe", {1, 1, 1, 1}}, {"Fe", {1, 1, 1, 3}}},
                           attention_inputs(value, location, weight, 1));
  EXPECT_EQ(run.output().value({}), 0);  // column 2050 is even; 2049.5 would blend to 0.5
}

// The largest and the smallest sample pass over a sample that is a NaN, wherever it lies among the query's samples:
// a NaN attention weight on column 0, beside weights of 1 on columns 1 and 2, of values 3 and -5, in every order,
// in the slow form (three samples) and the fast one (four of 32 channels).
TEST(DeformableAttentionFp16, ExtremesPassOverANaNSampleInEveryOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const uint32_t depth : {1u, 32u}) {
    const HostTensor value = HostTensor::from_formula({"fe", {1, 1, 3, depth}}, [](const Index& i) {
      return std::array{1.0, 3.0, -5.0}[i[2]];
    });
    // Column c lies at x = c - 1 with the corners aligned.
    const std::array<double, 3> columns = {-1, 0, 1}, weights = {nan, 1, 1};
    std::vector<size_t> order = {0, 1, 2};
    if (depth == 32) order = {0, 1, 1, 2};  // four samples make the fast form
    const uint32_t samples = static_cast<uint32_t>(order.size());
    do {
      std::vector<double> pairs, attention;
      for (const size_t c : order) {
        pairs.insert(pairs.end(), {columns[c], 0});
        attention.push_back(weights[c]);
      }
      for (const auto& [signature, expected] : {std::pair{"fused_deform_attn.fp16.max@Fe*5.t", 3.0},
                                                std::pair{"fused_deform_attn.fp16.min@Fe*5.t", -5.0}}) {
        const OpRun run = run_op(signature, {{"Fe", {1, 1, 1, depth}}, {"Fe", {1, 1, 1, 3 * samples}}},
                                 attention_inputs(value, HostTensor::from_values({"fe", {1, samples, 1, 2}}, pairs),
                                                  HostTensor::from_values({"fe", {1, samples, 1, 1}}, attention), 1));
        ASSERT_EQ(run.status, 0) << signature;
        EXPECT_THAT(run.output().values(), ::testing::Each(expected))
            << signature << " " << depth << " channels, samples of columns " << ::testing::PrintToString(order);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(DeformableAttentionFp16, RefusesAScratchTooSmallForTheTransposedInputs) {
  const HostTensor value = HostTensor::random({"fe", {1, 2, 2, 4}}, 1);
  const HostTensor locations = HostTensor::random({"fe", {1, 3, 2, 2}}, 2);
  const HostTensor weights = HostTensor::random({"fe", {1, 3, 2, 1}}, 3);
  EXPECT_EQ(run_op("fused_deform_attn.fp16.sum@Fe*5.t", {{"Fe", {1, 1, 2, 4}}, {"Fe", {1, 1, 1, 17}}},
                   attention_inputs(value, locations, weights, 0))
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

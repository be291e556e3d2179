// Float16 products with a bias per column, against double-precision sums.

#include <gtest/gtest.h>

#include <cmath>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

struct ProductCase {
  Dims a, b;
  uint32_t columns;
};

// Within one float16 unit of the result, beyond what summing K terms in float may cost, and with the bits of the sum
// formed in the one order.
TEST(Fp16MatMul, MatchesDoubleProducts) {
  const ProductCase cases[] = {
      {{1, 1, 7, 133}, {1, 1, 40, 133}, 40},  // K = 64 * 2 + 5
      {{1, 1, 3, 5}, {1, 1, 70, 5}, 70},
      {{2, 3, 4, 64}, {2, 1, 33, 64}, 33},  // every plane of A meets the first plane of B's batch
      // Enough rows for A's rows to lie in lanes: a last tile of rows cut short, two batches
      {{2, 1, 47, 70}, {2, 1, 31, 70}, 30},
      // an odd K, whose last column is not one of a pair
      {{1, 1, 47, 75}, {1, 1, 20, 75}, 20},
      // and two passes over B's rows in runs, the last one short
      {{1, 1, 77, 1500}, {1, 1, 29, 1500}, 29},
      // Rows whose vectors of lanes split unevenly into blocks, against blocks of B's rows cut short
      {{1, 1, 80, 40}, {1, 1, 50, 40}, 50},
      {{1, 1, 32, 9}, {1, 1, 7, 9}, 7},
      // No terms at all: each output is its bias, in either arrangement
      {{1, 1, 40, 0}, {1, 1, 24, 0}, 24},
      {{1, 1, 3, 0}, {1, 1, 24, 0}, 24},
  };
  for (const ProductCase& c : cases) {
    const HostTensor a = HostTensor::random({"fe", c.a}, 3, -2, 2);
    const HostTensor b = HostTensor::random({"fe", c.b}, 4, -1, 1);
    const HostTensor bias = HostTensor::random({"fe", {1, 1, 1, c.columns}}, 5, -4, 4);
    GraphWriter graph;
    const TensorId out = graph.op("MatMul_bias_flat.fp16@fe*4", {"fe", {c.a[0], c.a[1], c.a[2], c.columns}},
                                  {graph.preset(a), graph.preset(b), graph.preset(bias)});
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    const HostTensor result = run[out];
    double worst = 0;
    size_t differing = 0;
    for (int n = 0; n < static_cast<int>(c.a[0]); ++n) {
      for (int i = 0; i < static_cast<int>(c.a[1]); ++i) {
        for (int m = 0; m < static_cast<int>(c.a[2]); ++m) {
          for (int j = 0; j < static_cast<int>(c.columns); ++j) {
            double sum = bias.value({0, 0, 0, j}), magnitudes = std::fabs(sum);
            float ordered = 0;  // from +0, one fma a term in the order of K, as on every instruction set
            for (int k = 0; k < static_cast<int>(c.a[3]); ++k) {
              const double term = a.value({n, i, m, k}) * b.value({n, 0, j, k});
              sum += term;
              magnitudes += std::fabs(term);
              ordered = std::fma(static_cast<float>(a.value({n, i, m, k})), static_cast<float>(b.value({n, 0, j, k})),
                                 ordered);
            }
            const float bits = float{kivra::Float16(ordered + static_cast<float>(bias.value({0, 0, 0, j})))};
            differing += result.value({n, i, m, j}) != bits;
            const double unit = std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(sum), 0x1p-14)), -14) - 10);
            const double summing = (c.a[3] + 1) * magnitudes * 0x1p-24;
            worst = std::max(worst, std::max(std::fabs(result.value({n, i, m, j}) - sum) - summing, 0.0) / unit);
          }
        }
      }
    }
    EXPECT_LE(worst, 1) << "K = " << c.a[3];
    EXPECT_EQ(differing, 0u) << "K = " << c.a[3];
  }
}

TEST(Fp16MatMul, RefusesShapesThatDoNotMeet) {
  const TensorSpec a{"fe", {1, 1, 4, 8}};
  const struct {
    Dims b, bias;
  } cases[] = {{{1, 1, 16, 7}, {1, 1, 1, 16}},
               {{1, 1, 16, 8}, {1, 1, 1, 15}},
               {{1, 1, 16, 8}, {1, 1, 2, 16}},
               {{1, 1, 15, 8}, {1, 1, 1, 16}},
               {{1, 0, 16, 8}, {1, 1, 1, 16}}};  // B without a row of columns to read
  for (const auto& c : cases) {
    GraphWriter graph;
    graph.op("MatMul_bias_flat.fp16@fe*4", {"fe", {1, 1, 4, 16}},
             {graph.preset(HostTensor::random(a, 1)), graph.preset(HostTensor::random({"fe", c.b}, 2)),
              graph.preset(HostTensor::random({"fe", c.bias}, 3))});
    EXPECT_EQ(inspect(graph).status, kShapeMismatch);
  }
}

}  // namespace
}  // namespace vrek::testing

// Einsum's fixed contraction against sums worked out on the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks a contraction of a rank-5 and a rank-4 input over two shared axes, k and v, into a rank-4
// output. Every test builds host tensors, passes them to run_op and looks at the status and then
// at the stored codes. The sums come from constants, from a loop over the stored values, or from a
// case where float and double differ; the last test checks that bad shapes leave the output
// unwritten.
TEST(Einsum, WorkedSums) {
  struct Case {
    double a, b;  // every value of each input
    uint32_t k, v;
    Quantization out;
    double stored;
  };
  // With constant inputs the sum is k * v * a * b, and the code is the offset plus the sum over
  // the step. In the second row 0.125 / 0.01 is 12.5, which goes to 12 and then to 24. The offset
  // 12 is even, so rounding before or after adding it gives the same code. The last row would be
  // 250 + 128.
  const Case kCases[] = {
      {0.5, 0.5, 1, 2, {10, 0.25f}, 12},   // 2 x 0.25 = 0.5
      {0.5, 0.25, 1, 1, {12, 0.01f}, 24},  // 12.5 rounds to even
      {0.5, 0.25, 1, 3, {12, 0.01f}, 50},  // 3 x 0.125 = 0.375: 49.5 rounds to even
      {1, 1, 0, 2, {10, 0.25f}, 10},       // nothing summed
      {4, 4, 1, 4, {250, 0.5f}, 255},      // saturates
  };
  for (const char* signature : {"Einsum@fB.f5B.fB", "Einsum@t*3"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(c.stored));
      // The summed v is the last axis of the first input but the third of the second. The steps
      // hold all the inputs used here exactly.
      const TensorSpec first{"f5B", {1, c.k, 1, 1, c.v}, {1, 0.5f}}, second{"fB", {1, c.k, c.v, 1}, {2, 0.25f}};
      const OpRun run = run_op(signature, {{"fB", {1, 1, 1, 1}, c.out}},
                               {HostTensor::from_formula(first, [&](const Index&) { return c.a; }),
                                HostTensor::from_formula(second, [&](const Index&) { return c.b; })});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ElementsAre(c.stored));
    }
  }
}

TEST(Einsum, ContractsEveryPosition) {
  const TensorSpec first{"f5B", {2, 3, 2, 3, 4}, {100, 0.1f}}, second{"fB", {2, 3, 4, 5}, {90, 0.05f}};
  const TensorSpec out{"fB", {2, 2, 3, 5}, {128, 0.02f}};
  const auto a = HostTensor::random(first, 1, -0.5, 0.5), b = HostTensor::random(second, 2, -0.5, 0.5);
  const OpRun run = run_op("Einsum@fB.f5B.fB", {out}, {a, b});
  ASSERT_EQ(run.status, 0);
  EXPECT_LE(run.output().largest_error([&](const Index& i) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
      // Each output adds 12 products. The batch i[0] and k are shared by both inputs, i[1] and
      // i[2] come from the first alone, and i[3] from the second.
      for (int v = 0; v < 4; ++v) sum += a.value({i[0], k, i[1], i[2], v}) * b.value({i[0], k, v, i[3]});
    }
    return sum;
  }),
            0.51);
}

// 2^24 + 1 - 2^24 is 1 in doubles and 0 in floats.
TEST(Einsum, SumsInDoubles) {
  // The 1 has to stand between the large products: added to 2^24 in floats it would vanish, and
  // the code would be 10 and not 10 + 1 / 0.25 = 14.
  const OpRun run = run_op("Einsum@t*3", {{"fB", {1, 1, 1, 1}, {10, 0.25f}}},
                           {HostTensor::from_values({"f5f", {1, 1, 1, 1, 3}}, {4096, 1, -4096}),
                            HostTensor::from_values({"ff", {1, 1, 3, 1}}, {4096, 1, 4096})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(14));
}

TEST(Einsum, RefusesLabelsOfTwoSizesAndWrongRanks) {
  struct Case {
    const char* signature;
    TensorSpec out, first, second;
    const char* logged;
  };
  // The rows are, in order: v of 3 against 4, an output axis of 2 where the first input has 1, a
  // first input of rank 4, and an output of rank 5.
  const Case kCases[] = {
      {"Einsum@fB.f5B.fB", {"fB", {1, 1, 1, 1}}, {"f5B", {1, 2, 1, 1, 3}}, {"fB", {1, 2, 4, 1}}, "einsum:99::ERROR"},
      {"Einsum@fB.f5B.fB", {"fB", {1, 2, 1, 1}}, {"f5B", {1, 2, 1, 1, 3}}, {"fB", {1, 2, 3, 1}}, "einsum:99::ERROR"},
      {"Einsum@fB*3", {"fB", {1, 1, 1, 1}}, {"fB", {1, 1, 1, 2}}, {"fB", {1, 1, 2, 1}}, "einsum:91::ERROR"},
      {"Einsum@t*3", {"f5B", {1, 1, 1, 1, 1}}, {"f5B", {1, 1, 1, 1, 2}}, {"fB", {1, 1, 2, 1}}, "einsum:91::ERROR"},
  };
  for (const Case& c : kCases) {
    const LogCapture log;
    const OpRun run = run_op(c.signature, {c.out}, {HostTensor::random(c.first, 1), HostTensor::random(c.second, 2)});
    EXPECT_EQ(run.status, kShapeMismatch);
    EXPECT_THAT(run.output().storage(), Each(kPoison));
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing

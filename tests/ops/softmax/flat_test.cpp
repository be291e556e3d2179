/*
 * Checks the softmax ops for flat tensors against the formula over several types and depths,
 * against hand-worked codes, and against a table lookup for pairs of channels. Refusals cover a
 * table that is too short and an output of another shape.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/layers/softmax.h"
#include "tests/kernels/windows/softmax_formula.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

TEST(FlatSoftmax, TracksTheFormulaAtEveryDepth) {
  for (const auto& [type, step] : {std::pair{"fB", 0.1f}, {"FH", 0.01f}, {"ff", 1.0f}}) {
    for (const uint32_t depth : {1, 2, 3, 32, 33, 2100}) {
      // A negative beta turns the order round, so the smallest value takes the largest weight.
      for (const float beta : {0.7f, -0.5f}) {
        const HostTensor in = HostTensor::random({type, {2, 3, 13, depth}, {0, step}}, depth);
        GraphWriter graph;
        const TensorId out = softmax(graph, graph.preset(in), beta);
        EXPECT_LE(inspect(graph)[out].largest_error(softmax_formula(in, beta)), 4e-4) << type << depth << beta;
      }
    }
  }
}

TEST(FlatSoftmax, TheReferenceRoundsEachProbabilityOnceInTheOutputsEncoding) {
  // 1 / (1 + 1/e) and its complement, in 256ths; and a third each in steps of 2^-12, where 1 is far past the codes.
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {9, 8});
  // The exact shares are about 187.2 and 68.8 of 256, which round to 187 and 69.
  const OpRun run = run_op("Softmax@fB*2.t", {{"fB", in.dims(), {0, 0x1p-8f}}}, {in, HostTensor::scalar(1.0f)});
  EXPECT_THAT(run.output().codes(), ElementsAre(187, 69));
  const HostTensor ties = HostTensor::from_codes({"fB", {1, 1, 1, 3}}, {40, 40, 40});
  // A third is about 1365 steps of 2^-12, so all three codes saturate at 255.
  const OpRun fine = run_op("Softmax@fB*2.t", {{"fB", ties.dims(), {0, 0x1p-12f}}}, {ties, HostTensor::scalar(1.0f)});
  EXPECT_THAT(fine.output().codes(), ElementsAre(255, 255, 255));
}

TEST(FlatSoftmax, PairsShareWhatTheTableGivesTheLarger) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 3, 2}}, {255, 0, 7, 17, 9, 9});
  const auto pairs = [&](uint32_t entries) {
    const auto larger = [](const Index& at) { return 130 + at[3] / 5; };
    return run_op("Softmax.d2@fB*2.t.fB", {in.spec()},
                  {in, HostTensor::scalar(0), HostTensor::from_formula({"fB", {1, 1, 1, entries}}, larger)});
  };
  // The table gives 130 + d / 5 for a distance d, and the other channel gets 255 minus that. For
  // (255, 0) this is 181 and 74; for (7, 17) the second is larger and gets 132. A tie gives the
  // table's value to the second channel.
  EXPECT_THAT(pairs(256).output().codes(), ElementsAre(181, 74, 123, 132, 125, 130));
  // Distances run up to 255, so the table needs 256 entries.
  EXPECT_NE(pairs(255).status, 0);
}

TEST(FlatSoftmax, RefusesAnOutputOfOtherSizes) {
  const HostTensor in = HostTensor::random({"fB", {1, 2, 2, 8}}, 1);
  for (const char* signature : {"Softmax@ff.fB.t", "Softmax@t*3"}) {
    // The depth matches and only the height differs, 1 against 2.
    EXPECT_NE(run_op(signature, {{"ff", {1, 1, 2, 8}}}, {in, HostTensor::scalar(1.0f)}).status, 0);
  }
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks tensors whose contents outlive an execution: a placeholder op leaves its tensor as it
 * finds it, and a write op copies a value into that tensor through an aliased output. The variant
 * tests run the ops alone; the last test joins them in one graph and executes it twice.
 */
#include <gmock/gmock.h>

#include "input_fixture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::Each;

TEST(Placeholder, EveryVariantLeavesItsTensorAlone) {
  const auto variants = variants_matching("modified_placeholder.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 32, 64})}, {});
    EXPECT_EQ(run.status, 0) << variant.signature;
    EXPECT_THAT(run.output().storage(), Each(kPoison));
  }
}

TEST(WritePlaceholder, EveryVariantFillsItsOutputAndRefusesAShorterValue) {
  const auto variants = variants_matching(R"(write_placeholder\.impl@.*)");
  EXPECT_EQ(variants.size(), 12u);
  for (const Variant& variant : variants) {
    // Value and target have different seeds, so a run that merely kept the target would fail.
    const auto value = HostTensor::random(variant.operand(1, {1, 2, 3, 5}), 1);
    const auto target = HostTensor::random(variant.operand(2, {1, 2, 3, 5}), 2);
    EXPECT_EQ(run_op(variant.signature, {target.spec()}, {value, target}).output().storage(), value.storage())
        << variant.signature;
    // The output has 31 elements and the value only 30.
    EXPECT_EQ(run_op(variant.signature, {variant.operand(0, {1, 1, 1, 31})}, {value, target}).status, kShapeMismatch);
  }
}

TEST(Placeholder, StartsAtItsZeroPointAndKeepsWhatTheLastExecutionWrote) {
  const TensorSpec spec{"fH", {1, 2, 3, 5}, {300, 0.5f}};
  GraphWriter graph;
  const TensorId state = graph.op("modified_placeholder@fH", spec, {});
  // The state is read before it is written, so an execution returns what the previous one left. On
  // the first that is code 300, the offset, which stands for a real 0.
  graph.output(graph.op("NullRequant@fH*2", spec, {state}));
  graph.op_with_outputs("write_placeholder.impl@fH.FH.fH", {{spec, {.alias_of = state}}},
                        {graph.input(spec.as("FH")), state});

  const LoadedGraph loaded(graph.serialize());
  const auto first = HostTensor::random(spec, 3);
  EXPECT_THAT(loaded.execute({first}).outputs[0].codes(), Each(300));
  EXPECT_EQ(loaded.execute({HostTensor::random(spec, 4)}).outputs[0].codes(), first.codes());
}

}  // namespace
}  // namespace vrek::testing

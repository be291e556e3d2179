/*
 * Checks two ops that move operands before a convolution: one places a narrow slice in a wider,
 * zeroed tensor, the other spreads channel 0 over all output channels. Inputs are mostly filled by
 * where_from, whose values encode their coordinates and are at least 1, so neither a misplaced
 * element nor a missing one can pass for the right one. Both ops also convert to the output's
 * quantization and report a source that is too small through their status.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Each element names its own coordinates, so that a misplaced one shows where it came from.
double where_from(const Index& at) { return 1000 * at[0] + 100 * at[1] + 10 * at[2] + at[3] + 1; }

// The offset along dimension 2 travels as the depth of `carrier`, a tensor that matters only for
// its shape.
OpRun widen(const TensorSpec& out, const HostTensor& slice, Dims carrier) {
  return run_op("SlicingWeights@t*3", {out}, {slice, HostTensor::shape(std::move(carrier))});
}

TEST(SlicingWeights, PlacesTheSliceAtTheOffsetAndZeroesTheRest) {
  const HostTensor slice = HostTensor::from_formula({"ff", {2, 1, 3, 2}}, where_from);
  const OpRun run = widen({"ff", {2, 1, 8, 2}}, slice, {1, 1, 1, 2});
  ASSERT_EQ(run.status, 0);
  // Positions 2 to 4 hold the slice, so output position 4 must show slice position 2.
  EXPECT_EQ(run.output().largest_error([](const Index& at) {
    return at[2] >= 2 && at[2] < 5 ? where_from({at[0], at[1], at[2] - 2, at[3]}) : 0.0;
  }),
            0);
}

TEST(SlicingWeights, QuantizesIntoTheOutputAndStoresItsOffsetForZero) {
  const HostTensor slice = HostTensor::from_values({"ff", {1, 1, 3, 1}}, {1, 2, 3});
  // With step 0.5 and offset 10, the value 1 becomes 1 / 0.5 + 10 = 12, and the gaps store 10, the
  // code of real 0.
  const OpRun run = widen({"fB", {1, 1, 8, 1}, {10, 0.5f}}, slice, {1, 1, 1, 2});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(10, 10, 12, 14, 16, 10, 10, 10));
}

TEST(SlicingWeights, OffsetsAtTheEdges) {
  const HostTensor slice = HostTensor::from_formula({"ff", {1, 1, 3, 1}}, where_from);
  struct Case {
    Dims carrier;
    std::vector<double> values;
  } cases[] = {
      {{1, 1, 5}, {0, 1, 11, 21}},   // a carrier of rank 3 has depth 1
      {{1, 1, 1, 3}, {0, 0, 0, 1}},  // the slice runs past the output's end
      {{1, 1, 1, 4}, {0, 0, 0, 0}},  // an offset of the whole width
      {{1, 1, 1, 9}, {0, 0, 0, 0}},  // and beyond it
  };
  // An offset at or past the width is no error: the run succeeds and writes only zeros. The
  // message prints the last carrier dimension, which for the carrier of rank 3 is 5 and not the
  // offset of 1.
  for (const Case& c : cases) {
    const OpRun run = widen({"ff", {1, 1, 4, 1}}, slice, c.carrier);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().values(), c.values) << c.carrier.back();
  }
}

TEST(SlicingWeights, RefusesASliceSmallerThanTheOutputElsewhere) {
  // Each slice is one short in a single dimension: 0, 1 or 3. Only dimension 2 may be narrower
  // than the output.
  for (const Dims& slice : {Dims{1, 2, 3, 4}, Dims{2, 1, 3, 4}, Dims{2, 2, 3, 3}}) {
    EXPECT_EQ(widen({"ff", {2, 2, 8, 4}}, HostTensor::from_formula({"ff", slice}, where_from), {1, 1, 1, 2}).status,
              kShapeMismatch);
  }
}

TEST(BroadcastReplicate, CopiesChannelZeroIntoEveryChannel) {
  const HostTensor in = HostTensor::from_formula({"ff", {2, 2, 3, 5}}, where_from);
  // The source may be deeper than the output, here 5 channels against 4. Whole numbers are exact
  // at step 0.5, so no rounding error is allowed for.
  const OpRun run = run_op("ConvLayer.bcast_replicate@t*2", {{"fH", {2, 2, 3, 4}, {7, 0.5f}}}, {in});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([](const Index& at) { return where_from({at[0], at[1], at[2], 0}); }), 0);
}

TEST(BroadcastReplicate, RefusesASourceSmallerThanTheOutput) {
  // One short in batch, height and width in turn.
  for (const Dims& in : {Dims{1, 2, 3, 1}, Dims{2, 1, 3, 1}, Dims{2, 2, 2, 1}}) {
    EXPECT_EQ(run_op("ConvLayer.bcast_replicate@t*2", {{"ff", {2, 2, 3, 4}}},
                     {HostTensor::from_formula({"ff", in}, where_from)})
                  .status,
              kShapeMismatch);
  }
  // A source with one channel is enough.
  EXPECT_EQ(run_op("ConvLayer.bcast_replicate@t*2", {{"ff", {2, 2, 3, 4}}},
                   {HostTensor::from_formula({"ff", {2, 2, 3, 1}}, where_from)})
                .status,
            0);
}

}  // namespace
}  // namespace vrek::testing

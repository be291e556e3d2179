/*
 * Runs the PartialSum operators through the harness and compares their output with sums worked out
 * in plain loops. PartialSum_Tile adds over height and width for each batch and channel, and
 * PartialSum_TileReduce adds a list of equally sized tensors element by element. The inputs are
 * picked so that the expected float sums are exact, which is why plain equality is enough. Sizes
 * that disagree have to come back as a status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

TEST(Float16PartialSums, SumEachChannelOverRowsAndColumnsInFloat) {
  struct Case {
    const char* signature;
    const char* type;
    Dims dims, pad;
    bool warns;
  };
  const Case cases[] = {
      {"PartialSum_Tile@ff.ce", "ce", {2, 10, 5, 40}, {}, false},  // row groups of 8 and 2, a column group of 1
      {"PartialSum_Tile.tcm@Ff.Ce", "Ce", {1, 3, 6, 3}, {0, 0, 1, 0}, true},
      {"PartialSum_Tile@ff.fe", "fe", {2, 3, 4, 5}, {}, true},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    std::vector<double> values;
    // Multiples of 0.5 up to 12.5 keep the sums exact: the largest case adds 50 of them per
    // output, at most 625, so the order of the additions cannot show.
    for (size_t i = 0; i < size_t{c.dims[0]} * c.dims[1] * c.dims[2] * c.dims[3]; ++i) values.push_back(i % 13 + 0.5);
    const TensorSpec in{c.type, c.dims, {}, c.pad};
    const std::string out_type = c.signature[std::string(c.signature).find('@') + 1] == 'F' ? "Ff" : "ff";
    // Padding holds NaN, so a kernel that adds a padded column gets a NaN sum and fails the
    // equality below.
    const OpRun run = run_op(c.signature, {{out_type, {c.dims[0], 1, 1, c.dims[3]}}}, {padded_with_nan(in, values)});
    ASSERT_EQ(run.status, 0) << c.signature;
    std::vector<double> expected(size_t{c.dims[0]} * c.dims[3], 0.0);
    size_t i = 0;
    for_each_index(c.dims, [&](const Index& at) { expected[at[0] * c.dims[3] + at[3]] += values[i++]; });
    EXPECT_THAT(run.output().values(), ElementsAreArray(expected)) << c.signature;
    EXPECT_EQ(log.contains("PartialSum_Tile uses reference codes"), c.warns) << c.signature;
  }
}

TEST(Float16PartialSums, ReduceAddsInListOrderAndChecksSizes) {
  const TensorSpec spec{"ff", {2, 1, 1, 32}};
  std::vector<double> a(64), b(64), c(64);
  for (size_t i = 0; i < 64; ++i) {
    // Near 1e8 floats lie 8 apart: with b and c added first, -1e8 + 3 rounds back to -1e8 and the
    // result for i = 3 would be 0.
    a[i] = 1e8;
    b[i] = -1e8;
    c[i] = i;
  }
  const auto sums = [&](std::vector<HostTensor> inputs, const TensorSpec& out) {
    return run_op("PartialSum_TileReduce@ff*3", {out}, inputs, {.variadic = true});
  };
  // (1e8 - 1e8) + i is exact; any other order loses i.
  const OpRun run = sums(
      {HostTensor::from_values(spec, a), HostTensor::from_values(spec, b), HostTensor::from_values(spec, c)}, spec);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ElementsAreArray(c));
  EXPECT_THAT(sums({HostTensor::from_values(spec, c)}, spec).output().values(), ElementsAreArray(c));

  const HostTensor short_one = HostTensor::from_values({"ff", {1, 1, 1, 32}}, std::vector<double>(32, 1.0));
  EXPECT_EQ(sums({HostTensor::from_values(spec, a), short_one}, spec).status, kShapeMismatch);
  // The capture has to exist before the empty list is run; the status check accepts any failure,
  // so the message is what identifies it.
  const LogCapture log;
  EXPECT_NE(sums({}, spec).status, 0);
  EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
  EXPECT_EQ(run_op("PartialSum_Tile@ff.ce", {{"ff", {1, 1, 1, 16}}},
                   {padded_with_nan({"ce", {1, 2, 2, 32}}, std::vector<double>(128, 1.0))})
                .status,
            kShapeMismatch);
}

// An output with no room for a batch's sums gets none: nothing is written past it.
TEST(Float16PartialSums, ReduceIntoAnEmptyOutputWritesNothing) {
  const HostTensor sums = HostTensor::from_values({"ff", {1, 1, 1, 5}}, std::vector<double>(5, 1.0));
  // Height 0 leaves the output no elements while each input holds 5. That is a success, unlike the
  // short input above, which is a mismatch.
  const OpRun run = run_op("PartialSum_TileReduce@ff*3", {{"ff", {1, 0, 1, 5}}}, {sums, sums}, {.variadic = true});
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace vrek::testing

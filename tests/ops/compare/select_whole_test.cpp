// The whole-tensor selects: which input the output receives, and the query repack.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// True when each byte still holds kPoison, which is how these tests tell that a refused op wrote
// nothing. A tensor without bytes passes as well.
bool untouched_output(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// Predicates of step 0.5 and offset 10: code 12 stands for 1.0.
HostTensor predicate(double value) { return HostTensor::from_values({"qB", {1, 1, 1, 1}, {10, 0.5f}}, {value}); }

TEST(SelectScalar, TakesXForExactlyOne) {
  // The sum of 16 pins how many registrations the pattern finds, so a variant that is lost or
  // renamed fails here instead of going untested.
  const std::vector<Variant> variants = variants_matching("(MobileBert)?SelectScalar(\\.crt)?@.*qB");
  EXPECT_EQ(variants.size(), 2u * 4 + 2u * 3 + 2);
  for (const Variant& variant : variants) {
    // x carries pads that y and the output lack, so copying the storage as one run of bytes would
    // misplace its elements.
    const Dims dims = {2, 9, 5, 40};
    const auto x = HostTensor::random(variant.operand(1, dims, {3, 0.5f}, {0, 1, 2, 0}), 1);
    const auto y = HostTensor::random(variant.operand(2, dims, {3, 0.5f}), 2);
    // The values become predicate codes 12, 10, 14 and 11. Of these 12 alone selects x: 2.0 and
    // 0.5 show that the op neither tests for nonzero nor rounds.
    for (const double value : {1.0, 0.0, 2.0, 0.5}) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(value));
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {3, 0.5f})}, {x, y, predicate(value)});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().values(), ElementsAreArray(value == 1.0 ? x.values() : y.values()));
    }
    // An output, or a y that is not chosen, of other sizes.
    const auto other_y = HostTensor::random(variant.operand(2, {2, 9, 5, 39}, {3, 0.5f}), 2);
    // The predicate is 1 in both runs, so y is not the source, yet its last axis of 39 against 40
    // still fails the op.
    for (const OpRun& wrong : {run_op(variant.signature, {variant.operand(0, {2, 9, 5, 39})}, {x, y, predicate(1)}),
                               run_op(variant.signature, {variant.operand(0, dims)}, {x, other_y, predicate(1)})}) {
      EXPECT_EQ(wrong.status, kShapeMismatch);
      EXPECT_TRUE(untouched_output(wrong.output()));
    }
  }
}

// The test here is for zero, unlike the exact 1 of SelectScalar: 0 keeps x code for code, while
// 0.5 and -0.5 (predicate codes 11 and 9) fill the output with 17, the code of real 0.
TEST(SelectScalar, SectionZeroIfClearsToTheZeroOffset) {
  for (const char* signature : {"MobileBertSectionZeroIf.crt@cB*2.qB", "MobileBertSectionZeroIf.crt@CB*2.qB"}) {
    const std::string type = std::string(signature).find("@CB") != std::string::npos ? "CB" : "cB";
    const TensorSpec spec{type, {1, 9, 10, 33}, {17, 0.5f}};
    const auto x = HostTensor::random(spec, 3);
    EXPECT_THAT(run_op(signature, {spec}, {x, predicate(0)}).output().codes(), ElementsAreArray(x.codes()));
    for (const double value : {0.5, -0.5}) {
      EXPECT_THAT(run_op(signature, {spec}, {x, predicate(value)}).output().codes(), Each(17.0)) << value;
    }
  }
}

TEST(SelectScalarN, CopiesTheIndexedCandidate) {
  const TensorSpec spec{"cB", {1, 9, 10, 33}, {17, 0.5f}};
  const std::vector<HostTensor> candidates = {HostTensor::random(spec, 1), HostTensor::random(spec, 2),
                                              HostTensor::random(spec, 3)};
  struct Case {
    double index;
    int chosen;  // -1: no candidate
  };
  // The index is cut towards zero, so 1.7 picks candidate 1 and -0.5 still picks candidate 0. With
  // three candidates 3 is one past the end, and it is refused like -2 rather than clamped.
  for (const Case& c : {Case{2, 2}, Case{1.7, 1}, Case{0.4, 0}, Case{-0.5, 0}, Case{0, 0}, Case{3, -1}, Case{-2, -1}}) {
    SCOPED_TRACE(c.index);
    // The index operand goes first, so candidate k is input k + 1.
    std::vector<HostTensor> inputs = {HostTensor::from_values({"qH", {1, 1, 1, 1}, {100, 0.1f}}, {c.index})};
    inputs.insert(inputs.end(), candidates.begin(), candidates.end());
    const OpRun run = run_op("SelectScalarN.crt@cB.qH.cB*2", {spec}, inputs, {.variadic = true});
    if (c.chosen < 0) {
      EXPECT_EQ(run.status, kBadParameter);
      EXPECT_TRUE(untouched_output(run.output()));
    } else {
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ElementsAreArray(candidates[c.chosen].codes()));
    }
  }
  // The chosen candidate must have the output's sizes.
  const auto other = HostTensor::random({"cB", {1, 9, 10, 32}, {17, 0.5f}}, 4);
  // Index 1 picks `other`, whose last axis is 32 where the output has 33. Candidate 0 would fit,
  // but it is not the chosen one.
  const OpRun wrong = run_op("SelectScalarN.crt@cB.qH.cB*2", {spec},
                             {HostTensor::from_values({"qH", {1, 1, 1, 1}, {100, 0.1f}}, {1}), candidates[0], other},
                             {.variadic = true});
  EXPECT_EQ(wrong.status, kShapeMismatch);
  EXPECT_TRUE(untouched_output(wrong.output()));
}

TEST(QueryRepack, RowsOfEightColumns) {
  for (const std::string type : {"cB", "CB"}) {
    const std::string signature = "MobileBertQueryPackedEmbeddingRepack@" + type + "*2";
    // Input and output are padded on different axes, so the rows cannot be moved as one block of
    // storage.
    const auto in = HostTensor::random({type, {1, 1, 384, 128}, {}, {0, 0, 3, 0}}, 4);
    const TensorSpec out{type, {1, 48, 8, 128}, {}, {0, 2, 0, 0}};
    const OpRun run = run_op(signature, {out}, {in});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected;
    // Output row h, column w takes input row 8h + w: [0, 47, 7, c] comes from row 8 * 47 + 7 =
    // 383, the last one. The list must be filled in the order in which codes() returns elements.
    for_each_index(out.dims, [&](const Index& i) { expected.push_back(in.code({0, 0, 8 * i[1] + i[2], i[3]})); });
    EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
    // The result must not depend on the slice count; 48 output rows divide evenly by 4 but not by
    // 5.
    for (const uint32_t slices : {4, 5}) {
      EXPECT_THAT(run_op(signature, {out}, {in}, {.slices = slices}).output().codes(), ElementsAreArray(expected));
    }
    // 383 rows cannot fill 48 * 8 = 384 places.
    const OpRun wrong = run_op(signature, {out}, {HostTensor::random({type, {1, 1, 383, 128}}, 1)});
    EXPECT_EQ(wrong.status, -1);
    EXPECT_TRUE(untouched_output(wrong.output()));
  }
}

}  // namespace
}  // namespace vrek::testing

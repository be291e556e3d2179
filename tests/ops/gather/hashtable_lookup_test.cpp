/*
 * Runs lookups that search a key list for each requested value and give two outputs: the value
 * rows of the keys found, and one hit flag per lookup. Operands go in as lookups, keys, values.
 * The helpers build value rows whose codes reveal their row number, so expected results can be
 * derived from a plain list of rows with -1 for a miss. Further tests cover the flags' encoding,
 * an empty key list and tensors too small for their counts.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

HostTensor int_row(const std::vector<double>& values) {
  return HostTensor::from_codes({"fi", {1, 1, 1, uint32_t(values.size())}}, values);
}

// Values of `rows` rows of two elements: row r holds 10r + 1 and 10r + 2.
HostTensor value_rows(const std::string& type, uint32_t rows, Quantization quant = {}) {
  // No code is 0, so a zero in the output can't be mistaken for a copied row.
  std::vector<double> codes;
  for (uint32_t r = 0; r < rows; ++r) codes.insert(codes.end(), {10.0 * r + 1, 10.0 * r + 2});
  return HostTensor::from_codes({type, {rows, 1, 1, 2}, quant}, codes);
}

TEST(HashtableLookup, CopiesTheRowsOfFoundKeysAndFlagsTheHits) {
  struct Case {
    // In the third case, 16777217 has no exact float and rounds to 16777216, which hits row 0,
    // whereas 16777302 is exact and differs from 16777300, so it misses.
    std::vector<double> keys, lookups;
    std::vector<double> rows;  // the row each lookup receives, or -1 for zeros
  } const cases[] = {
      {{2, 5, 9}, {5, 1, 9}, {1, -1, 2}},
      {{-7, 0, 3, 8, 11, 40}, {40, -7, 3, 12, -8, 0, 8}, {5, 0, 2, -1, -1, 1, 3}},
      {{16777216, 16777300}, {16777217, 16777302}, {0, -1}},  // both sides compared as floats
      {{4}, {4, 5, 3}, {0, -1, -1}},
  };
  // In the fB encoding 0.0 has code 7, which tells a miss filled with code 0 apart from one filled
  // with an encoded zero.
  for (const auto& [type, quant] : {std::pair{std::string("fB"), Quantization{7, 0.5f}}, {"ff", {}}, {"fi", {}}}) {
    for (const Case& test : cases) {
      const uint32_t n = uint32_t(test.lookups.size());
      const HostTensor values = value_rows(type, uint32_t(test.keys.size()), quant);
      // A hit is 1.0, encoded as 3 + 1 / 0.25 = 7; a miss is the offset 3.
      const TensorSpec out{type, {n, 1, 1, 2}, quant}, hits{"fB", {1, 1, 1, n}, {3, 0.25f}};
      const std::string signature = type == "fB"   ? "Hashtable_lookup@fB*2.fi*2.fB"
                                    : type == "fi" ? "Hashtable_lookup@fi.fB.fi*3"
                                                   : "Hashtable_lookup@ff.fB.fi*2.ff";
      const OpRun run = run_op(signature, {out, hits}, {int_row(test.lookups), int_row(test.keys), values});
      ASSERT_EQ(run.status, 0) << type;
      std::vector<double> rows, flags;
      for (const double r : test.rows) {
        rows.insert(rows.end(), {r < 0 ? 0 : 10 * r + 1, r < 0 ? 0 : 10 * r + 2});  // a miss is code 0
        flags.push_back(r < 0 ? 3 : 7);                                             // the codes of 0.0 and 1.0
      }
      EXPECT_EQ(run.outputs[0].codes(), rows) << type;
      EXPECT_EQ(run.outputs[1].codes(), flags) << type;
    }
  }
}

TEST(HashtableLookup, HitFlagsFollowTheirEncoding) {
  // With a step of 1/255, 1.0 lands on 255, the top of the byte range.
  const OpRun run = run_op("Hashtable_lookup@fi.fB.fi*3", {{"fi", {2, 1, 1, 2}}, {"fB", {1, 1, 1, 2}, {0, 1 / 255.0f}}},
                           {int_row({1, 2}), int_row({0, 1}), value_rows("fi", 2)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[1].codes(), ElementsAre(255, 0));
}

TEST(HashtableLookup, AnEmptyKeyListMissesEveryLookup) {
  // The value tensor still has one row, so a lookup that wrongly hit would copy 1 and 2.
  const OpRun run = run_op("Hashtable_lookup@fi.fB.fi*3", {{"fi", {2, 1, 1, 2}}, {"fB", {1, 1, 1, 2}, {5, 1}}},
                           {int_row({1, 0}), HostTensor::from_codes({"fi", {1, 1, 1, 0}}, {}), value_rows("fi", 1)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].codes(), ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(run.outputs[1].codes(), ElementsAre(5, 5));
}

TEST(HashtableLookup, TensorsTooSmallForTheirCountsAreRefused) {
  struct Case {
    uint32_t value_rows, out_rows, hit_count;
  } const cases[] = {{2, 2, 2}, {3, 1, 2}, {3, 2, 1}};
  for (const Case& test : cases) {
    const OpRun run =
        run_op("Hashtable_lookup@fi.fB.fi*3", {{"fi", {test.out_rows, 1, 1, 2}}, {"fB", {1, 1, 1, test.hit_count}}},
               {int_row({1, 2}), int_row({0, 1, 2}), value_rows("fi", test.value_rows)});
    EXPECT_EQ(run.status, kShapeMismatch) << test.value_rows << test.out_rows << test.hit_count;
  }
}

}  // namespace
}  // namespace vrek::testing

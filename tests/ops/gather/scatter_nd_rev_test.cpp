/*
 * Checks a scatter done in reverse, in two steps. ScatterNdRevTbl enters each tuple's position in
 * the list at the table entry the tuple names, and entries no tuple reaches hold -1. ScatterNdRev
 * then reads such a table and, for each output row, copies the source row named there or writes
 * the fill value. The tests run the two ops separately, on tables written by hand for the second,
 * and compare with results worked out in plain loops.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

// Takes the tuples flat, two numbers each, so the count of values must be even: 16 values give 8
// rows of 2.
HostTensor pairs_of(const std::vector<double>& values) {
  return HostTensor::from_codes({"Fi", {1, 1, uint32_t(values.size() / 2), 2}}, values);
}

HostTensor base_of(int32_t base) { return RecordWords().word(0).word(uint32_t(base)).tensor(); }

TEST(ScatterNdRevTbl, EntersTheTuplesThatLieInTheTable) {
  // T0 x T1 x T2 = 2 x 3 x 4 entries, rows from base 5: only the first 12 can be targets.
  const std::vector<double> tuples = {
      5, 0,   // 0: entry 0
      7, 3,   // 1: entry 11
      4, 1,   // 2: c0 = base - 1
      8, 0,   // 3: c0 = base + T1
      6, 4,   // 4: c1 = T2
      6, -1,  // 5: a negative c1
      6, 2,   // 6: entry 6
      5, 0,   // 7: entry 0 again, which it keeps
  };
  const OpRun run = run_op("ScatterNdRevTbl@Fi*2.fi", {{"Fi", {2, 3, 4, 1}}}, {pairs_of(tuples), base_of(5)});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected(24, -1);
  // A tuple's entry is (c0 - base) * T2 + c1, so 7, 3 gives (7 - 5) * 4 + 3 = 11. Entry 0 gets 7
  // rather than 0 because the later tuple wins.
  expected[0] = 7, expected[11] = 1, expected[6] = 6;
  EXPECT_EQ(run.output().codes(), expected);
}

// A table of no entries, though its rows and columns are many: no tuple has a place.
TEST(ScatterNdRevTbl, AnEmptyTableTakesNoTuple) {
  // Less the base, the tuples are rows 0 and 1 of 31 and columns 0 and 2 of 5, so only the leading
  // 0 rules them out.
  const OpRun run = run_op("ScatterNdRevTbl@Fi*2.fi", {{"Fi", {0, 31, 5, 3}}}, {pairs_of({5, 0, 6, 2}), base_of(5)});
  EXPECT_EQ(run.status, 0);
}

TEST(ScatterNdRevTbl, EntersEveryTupleOfFullAndPartBlocks) {
  for (const uint32_t count : {32u, 33u, 64u, 300u}) {  // past 240 tuples, targets repeat and the later stays
    std::vector<double> tuples;
    std::vector<double> expected(80 * 3, -1);
    for (uint32_t t = 0; t < count; ++t) {
      // 7 shares no factor with 80, nor 80 with 3, so the pairs first repeat after 240 tuples:
      // tuple 240 returns to row 0, column 0 and replaces tuple 0.
      const uint32_t row = (t * 7) % 80, column = t % 3;
      tuples.insert(tuples.end(), {double(row), double(column)});
      expected[row * 3 + column] = t;
    }
    const OpRun run = run_op("ScatterNdRevTbl@Fi*2.fi", {{"Fi", {1, 80, 3, 1}}}, {pairs_of(tuples), base_of(0)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes(), expected) << count;
  }
}

TEST(ScatterNdRev, FetchesEachRowThroughTheTableOrFillsIt) {
  for (const std::string element : {"B", "H", "e"}) {
    for (const uint32_t depth : {1u, 127u, 128u, 129u}) {
      const std::vector<double> entries = {2, -1, 0, 7, 2, 3};  // 7 names no source row
      const HostTensor source = HostTensor::random({"F" + element, {1, 1, 4, depth}}, depth);
      // The second value is a decoy: only the first is expected in the output.
      const HostTensor fill = HostTensor::from_values({"f" + element, {1, 1, 1, 2}}, {1.0, 2.0});
      const std::vector<double> codes = source.codes();
      std::vector<double> expected;
      for (const double entry : entries) {
        for (uint32_t k = 0; k < depth; ++k) {
          // At depth 127, entry 2 copies codes 254 to 380; -1 and 7 both give the fill.
          expected.push_back(entry >= 0 && entry < 4 ? codes[size_t(entry) * depth + k] : fill.codes()[0]);
        }
      }
      const std::string signature = "ScatterNdRev@f" + element + "*2.Fi.F" + element;
      const OpRun run = run_op(signature, {{"f" + element, {1, 2, 3, depth}}},
                               {fill, HostTensor::from_codes({"Fi", {1, 1, 1, 6}}, entries), source});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes(), expected) << signature << " depth " << depth;
    }
  }
}

TEST(ScatterNdRev, ATableOfNothingGivesTheFillEverywhere) {
  const std::vector<double> none(6, -1);
  // The two bytes of 0x1234 differ, so a fill that repeats or swaps them shows.
  const std::pair<std::string, double> fills[] = {{"fH", 0x1234}, {"fe", 1.0}, {"fB", 0x56}};
  for (const auto& [type, fill] : fills) {
    const HostTensor fill_tensor = type == "fe" ? HostTensor::from_values({type, {1, 1, 1, 1}}, {fill})
                                                : HostTensor::from_codes({type, {1, 1, 1, 1}}, {fill});
    const std::string signature = "ScatterNdRev@" + type + "*2.fi." + type;
    const OpRun run = run_op(
        signature, {{type, {1, 2, 3, 5}}},
        {fill_tensor, HostTensor::from_codes({"fi", {1, 1, 1, 6}}, none), HostTensor::random({type, {1, 1, 2, 5}}, 1)});
    ASSERT_EQ(run.status, 0) << signature;
    if (type == "fe") {
      EXPECT_THAT(run.output().values(), ::testing::Each(1.0)) << signature;
    } else {
      EXPECT_THAT(run.output().codes(), ::testing::Each(fill)) << signature;
    }
  }
  // Five entries cannot serve 2 x 3 output rows. Each names a valid source row, so the count alone
  // is at fault.
  const OpRun short_table = run_op(
      "ScatterNdRev@fB*2.fi.fB", {{"fB", {1, 2, 3, 5}}},
      {HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {1}), HostTensor::from_codes({"fi", {1, 1, 1, 5}}, {0, 0, 0, 0, 0}),
       HostTensor::random({"fB", {1, 1, 2, 5}}, 1)});
  EXPECT_EQ(short_table.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

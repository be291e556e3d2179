/*
 * Runs the ops that pack coordinate rows into single integer keys and unpack them again, and the
 * op that narrows codes to their low byte. Expected keys are written as literals, as shifts, or
 * through the fixture's key3, and the unpacking tests reuse key 291 from the packing test. Several
 * outputs have more room than the op should fill, so that the poison left there reveals stray
 * writes. The refusal tests check that mismatched shapes yield kShapeMismatch.
 */
#include <gmock/gmock.h>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace sparse_fixture;

// A field is as wide as the extent itself needs, not the largest coordinate: 4 takes 3 bits. So
// (1, 2, 3) packs to (1 << 8) | (2 << 4) | 3 = 291, and (2, 4, 7) on the second grid to (2 << 7) |
// (4 << 4) | 7 = 327. A coordinate of -1 makes the whole key -1.
TEST(SquashCoords, PacksSitesByTheWidthsOfTheDenseExtents) {
  // [1, 4, 8, 8, 16]: z, y and x take 3, 4 and 4 bits; [1, 3, 5, 8, 2]: 2, 3 and 4.
  const OpRun run = run_op("SquashCoords@fi*2.ni.t", {{"fi", {1, 1, 1, 3}}},
                           {words({0, 1, 2, 3, /**/ 7, 1, 2, -1, /**/ 0, -1, 0, 0}), HostTensor::scalar(int32_t(0)),
                            HostTensor::shape({1, 4, 8, 8, 16})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(words_of(run.output()), ElementsAre(291, -1, -1));
  const OpRun other = run_op("SquashCoords@fi*2.ni.t", {{"fi", {1, 1, 1, 1}}},
                             {words({0, 2, 4, 7}), HostTensor::scalar(int32_t(0)), HostTensor::shape({1, 3, 5, 8, 2})});
  ASSERT_EQ(other.status, 0);
  EXPECT_THAT(words_of(other.output()), ElementsAre(327));
}

TEST(SquashCoords, WritesOneKeyForEachRowAndNoMore) {
  std::vector<double> rows, keys;
  for (int i = 0; i < 37; ++i) {
    // With 37 rows x only reaches 4, so every coordinate stays inside the 4 x 8 x 8 grid.
    rows.insert(rows.end(), {0, double(i % 4), double(i % 8), double(i / 8)});
    keys.push_back(double(key3(4, 8, 8, i % 4, i % 8, i / 8)));
  }
  GraphWriter graph;
  // The storage has one word more than the 37 keys, and that word must still hold the poison
  // afterwards.
  const TensorId out = graph.op(
      "SquashCoords@fi*2.ni.t", {"fi", {1, 1, 1, 37}, {}, {}, {1, 1, 1, 38}},
      {graph.constant(words(rows)), graph.scalar(int32_t(0)), graph.constant(HostTensor::shape({1, 4, 8, 8, 16}))});
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  const std::vector<int32_t> stored = words_of(run[out]);
  ASSERT_EQ(stored.size(), 38u);
  EXPECT_THAT(std::vector<double>(stored.begin(), stored.begin() + 37), ElementsAreArray(keys));
  EXPECT_EQ(stored[37], kPoisonWord);
}

// Layout 0 takes y and x from the last two columns and wants -1 in the second; layout 1 takes them
// from the second and third and wants -1 in the last. Extents of 8 need 4 bits, so (5, 6) gives
// 86. A 0 in the unused column is a value, not an empty mark, and turns the key into -1.
TEST(SquashCoords2D, CountsARowOnlyWhereItsUnusedColumnIsEmpty) {
  struct Case {
    int32_t layout;
    std::vector<double> row;
    int32_t key;
  } const cases[] = {
      {0, {0, -1, 5, 6}, (5 << 4) | 6}, {0, {0, 0, 5, 6}, -1}, {0, {0, -1, -1, 6}, -1},
      {1, {0, 5, 6, -1}, (5 << 4) | 6}, {1, {0, 5, 6, 0}, -1}, {1, {0, 5, -1, -1}, -1},
  };
  for (const Case& test : cases) {
    const OpRun run = run_op("SquashCoords2D@fi*2.ni.t.ni", {{"fi", {1, 1, 1, 1}}},
                             {words(test.row), HostTensor::scalar(int32_t(0)), HostTensor::shape({1, 8, 8, 16}),
                              HostTensor::scalar(test.layout)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(words_of(run.output()), ElementsAre(test.key)) << test.layout << " " << test.row[1];
  }
}

TEST(RestoreCoords, UnpacksKeysIntoRowsAndLeavesTheRestOfEachRow) {
  // Widths 11, 11 and 10 use every bit of a key.
  const int32_t full = int32_t((uint32_t(1500) << 21) | (uint32_t(2000) << 10) | 1000);
  for (const std::string signature : {"RestoreCoords@fi.Fi.t", "RestoreCoords@Fi.fi.t"}) {
    const std::string keys_type = signature == "RestoreCoords@fi.Fi.t" ? "Fi" : "fi";
    GraphWriter graph;
    const HostTensor keys = HostTensor::from_codes({keys_type, {1, 1, 1, 3}}, {291, -1, 0});
    const HostTensor wide = HostTensor::from_codes({keys_type, {1, 1, 1, 1}}, {double(full)});
    // The text before the types, "RestoreCoords@", is 14 characters long, so substr(14, 2) is the
    // output's type. Rows are five words wide while a key fills only four, which leaves the fifth
    // to check for poison.
    const TensorId small = graph.op(signature, {signature.substr(14, 2), {1, 1, 3, 5}},
                                    {graph.constant(keys), graph.constant(HostTensor::shape({1, 4, 8, 8, 16}))});
    const TensorId large =
        graph.op(signature, {signature.substr(14, 2), {1, 1, 1, 4}},
                 {graph.constant(wide), graph.constant(HostTensor::shape({1, 2047, 2047, 1000, 1}))});
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<int32_t> rows = words_of(run[small]);
    // Key 291 splits back into 291 >> 8 = 1, (291 >> 4) & 15 = 2 and 291 & 15 = 3, with 0 in the
    // leading column. Key -1 gives four words of -1, whereas key 0 is a real site at the origin.
    EXPECT_THAT(std::vector<int32_t>(rows.begin(), rows.begin() + 4), ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(std::vector<int32_t>(rows.begin() + 5, rows.begin() + 9), ElementsAre(-1, -1, -1, -1));
    EXPECT_THAT(std::vector<int32_t>(rows.begin() + 10, rows.begin() + 14), ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(rows[4], kPoisonWord);
    EXPECT_THAT(words_of(run[large]), ElementsAre(0, 1500, 2000, 1000));
  }
  // Extents of 2^31 give x and y 32 bits each: y takes none of the key's bits, and z starts beyond them.
  const OpRun beyond = run_op("RestoreCoords@fi.Fi.t", {{"fi", {1, 1, 1, 4}}},
                              {HostTensor::from_codes({"Fi", {1, 1, 1, 1}}, {5}),
                               HostTensor::shape({1, 2147483648u, 2147483648u, 2147483648u, 1})});
  ASSERT_EQ(beyond.status, 0);
  EXPECT_THAT(words_of(beyond.output()), ElementsAre(0, 0, 0, 5));
}

// In order: two rows for three keys, a dense shape of three extents instead of five, output rows
// of three columns where four are needed, and three output rows for two keys.
TEST(SquashCoords, RefusesKeysWithoutRowsAndRowsTooNarrow) {
  const HostTensor dense = HostTensor::shape({1, 4, 8, 8, 16});
  EXPECT_EQ(run_op("SquashCoords@fi*2.ni.t", {{"fi", {1, 1, 1, 3}}},
                   {words({0, 1, 2, 3, 0, 1, 2, 3}), HostTensor::scalar(int32_t(0)), dense})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("SquashCoords@fi*2.ni.t", {{"fi", {1, 1, 1, 1}}},
                   {words({0, 1, 2, 3}), HostTensor::scalar(int32_t(0)), HostTensor::shape({8, 8, 16})})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("RestoreCoords@fi.Fi.t", {{"fi", {1, 1, 2, 3}}},
                   {HostTensor::from_codes({"Fi", {1, 1, 1, 2}}, {1, 2}), dense})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("RestoreCoords@fi.Fi.t", {{"fi", {1, 1, 3, 4}}},
                   {HostTensor::from_codes({"Fi", {1, 1, 1, 2}}, {1, 2}), dense})
                .status,
            kShapeMismatch);
}

TEST(Bit16to8, KeepsTheLowByteWithoutLookingAtTheQuantization) {
  std::vector<double> codes;
  // A step of 263 changes both bytes, and the mask keeps the product in 16 bits. For i = 2 the
  // code 526 must become 14; rescaling between the two quantizations would give (526 - 300) * 2 /
  // 0.5 + 9 = 913 instead.
  for (int i = 0; i < 300; ++i) codes.push_back(double((i * 263) & 0xFFFF));
  codes[0] = 0x01FF;
  // The low byte of 0x0100 is 0, where clamping the code to a byte would give 255.
  codes[1] = 0x0100;
  const OpRun run = run_op("Bit16to8@FB.FH", {{"FB", {1, 1, 3, 100}, {9, 0.5f}}},
                           {HostTensor::from_codes({"FH", {1, 1, 3, 100}, {300, 2}}, codes)});
  ASSERT_EQ(run.status, 0);
  std::vector<double> low;
  for (const double code : codes) low.push_back(double(int(code) & 0xFF));
  EXPECT_EQ(run.output().codes(), low);
  EXPECT_EQ(low[0], 0xFF);
  EXPECT_EQ(low[1], 0);
}

TEST(Bit16to8, RefusesAnOutputSmallerThanItsInput) {
  // One element too many is enough for the refusal: 65 codes for 64 places.
  const OpRun run = run_op("Bit16to8@FB.FH", {{"FB", {1, 1, 1, 64}}},
                           {HostTensor::from_codes({"FH", {1, 1, 1, 65}}, std::vector<double>(65))});
  EXPECT_EQ(run.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

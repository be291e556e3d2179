#include <gmock/gmock.h>

#include <algorithm>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using namespace sparse_fixture;

TEST(SparseDataScatter, PutsEachPointsFeaturesInTheRowOfItsSlot) {
  // 70 points of three channels; the table holds all but point 40's key, and keys 70 and 71 are beyond the count.
  std::vector<double> keys, features;
  for (int i = 0; i < 72; ++i) keys.push_back(i * 13 + 7);
  keys[12] = -1;
  for (int i = 0; i < 72 * 3; ++i) features.push_back(1 + i % 250);
  std::vector<double> entered = keys;
  entered.erase(entered.begin() + 40);
  const OpRun hashed =
      run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, 128}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
             {words(entered), HostTensor::scalar(int32_t(69))});
  ASSERT_EQ(hashed.status, 0);
  const std::vector<int32_t> table = words_of(hashed.outputs[0]);
  // Point 40 gets a key whose home is empty, where it lands.
  int32_t absent = 5000;
  while (table[home_of(absent, 128)] != -1) ++absent;
  keys[40] = absent;

  const OpRun run = run_op("SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi", {{"FB", {1, 1, 128, 3}}, {"Fi", {1, 1, 1, 32}}},
                           {words(keys), HostTensor::from_codes({"FB", {1, 1, 72, 3}}, features),
                            HostTensor::scalar(int32_t(70)), hashed.outputs[0], hashed.outputs[1]});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected(128 * 3, 0);
  for (size_t i = 0; i < 70; ++i) {
    if (keys[i] == -1) continue;
    const auto held = std::ranges::find(table, int32_t(keys[i]));
    const size_t slot = held != table.end() ? size_t(held - table.begin()) : home_of(absent, 128);
    std::copy_n(features.begin() + 3 * i, 3, expected.begin() + 3 * slot);
  }
  EXPECT_EQ(run.outputs[0].codes(), expected);

  // A max probe count of 0 still reads each point's home slot: the points that settle there land, the others not.
  const OpRun homes = run_op("SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi", {{"FB", {1, 1, 128, 3}}, {"Fi", {1, 1, 1, 32}}},
                             {words(keys), HostTensor::from_codes({"FB", {1, 1, 72, 3}}, features),
                              HostTensor::scalar(int32_t(70)), hashed.outputs[0], words({0})});
  ASSERT_EQ(homes.status, 0);
  std::vector<double> at_home(128 * 3, 0);
  for (size_t i = 0; i < 70; ++i) {
    if (keys[i] == -1) continue;
    const size_t home = home_of(int32_t(keys[i]), 128);
    if (table[home] == int32_t(keys[i]) || table[home] == -1) {
      std::copy_n(features.begin() + 3 * i, 3, at_home.begin() + 3 * home);
    }
  }
  EXPECT_NE(at_home, std::vector<double>(128 * 3, 0));
  EXPECT_EQ(homes.outputs[0].codes(), at_home);
}

TEST(SparseDataScatter, RefusesAMapWithoutARowForEverySlot) {
  const OpRun run =
      run_op("SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi", {{"FB", {1, 1, 15, 3}}, {"Fi", {1, 1, 1, 32}}},
             {words({1}), HostTensor::from_codes({"FB", {1, 1, 1, 3}}, {1, 2, 3}), HostTensor::scalar(int32_t(1)),
              HostTensor::from_codes({"Fi", {1, 1, 1, 16}}, std::vector<double>(16, -1)), words({1})});
  EXPECT_EQ(run.status, kShapeMismatch);
}

TEST(SparseToDense, WritesRowsAtTheirSitesAndTheZeroCodeElsewhere) {
  // A grid of 2 x 3 x 4 sites of two channels: z, y and x take 2, 2 and 3 bits. Key 3 << 5 names z = 3 and 3 << 3
  // names y = 3, both off the grid; the fifth key, (0, 0, 0), has no row. The rows are in the grid's encoding.
  const int32_t site = key3(2, 3, 4, 1, 2, 3);
  const OpRun run = run_op("SparseToDense@fB.fi.fB", {{"fB", {2, 3, 4, 2}, {9, 1}}},
                           {words({-1, double(site), 3 << 5, 3 << 3, 0}),
                            HostTensor::from_codes({"fB", {1, 1, 4, 2}, {9, 1}}, {1, 2, 3, 4, 5, 6, 7, 8})});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected(2 * 3 * 4 * 2, 9);
  expected[((1 * 3 + 2) * 4 + 3) * 2] = 3;
  expected[((1 * 3 + 2) * 4 + 3) * 2 + 1] = 4;
  EXPECT_EQ(run.output().codes(), expected);
}

TEST(SparseToDense2D, PlacesSitesInTheFirstBatchAndLogsEach) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  const OpRun run = run_op("SparseToDense2D@fB.fi.fB", {{"fB", {1, 8, 8, 2}, {0, 1}}},
                           {words({(3 << 4) | 4}), HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {5, 6})});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected(128, 0);
  expected[(3 * 8 + 4) * 2] = 5;
  expected[(3 * 8 + 4) * 2 + 1] = 6;
  EXPECT_EQ(run.output().codes(), expected);
  EXPECT_TRUE(log.contains(
      "sparse_conv.cc:2133:SparseConv:SparseToDense2D: Writing to out(-1,3,4), decoded from keyval=52, (8,8)\n"));
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks the ops that list, for each output site, the table slots of its neighbours under a
 * convolution kernel. Neighbourhood hashes a small set of sites and builds their bloom filter by
 * running the real ops, then supplies the operands and works out expected rows by direct lookup.
 * The GenConvOffsets tests compare whole rows, while the Split tests compare the column of one
 * kernel offset. Cleared filters show that the filter is asked before the table, and a plane
 * covers the 2D variant.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <map>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using namespace sparse_fixture;

// Sites of a 4 x 4 x 4 grid in a table of 32 slots, with its max probe count and bloom filter, and the operands of a
// 3 x 3 x 3 kernel with pad 1 and stride 1 on them.
struct Neighbourhood {
  // The sites cover several situations: (1, 1, 1) has neighbours on several sides, (0, 0, 0) has a
  // kernel that hangs over the grid's edge, and (3, 3, 3) finds only itself.
  std::vector<std::array<int, 3>> sites{{0, 0, 0}, {1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {3, 3, 3}, {2, 1, 1}, {0, 3, 2}};
  HostTensor table{TensorSpec{"Fi", {1, 1, 1, 32}}}, max_probe{TensorSpec{"fi", {1, 1, 1, 1}}};
  HostTensor filter{TensorSpec{"fi", {1, 1, 1, 16}}};

  // The order matters: the keys are hashed first, and the table and max probe count come out of
  // that one run, so they belong together. The filter is built from the same keys.
  Neighbourhood() {
    std::vector<double> keys;
    for (const auto& [z, y, x] : sites) keys.push_back(key3(4, 4, 4, z, y, x));
    const OpRun hashed =
        run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, 32}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
               {words(keys), HostTensor::scalar(int32_t(keys.size()))});
    table = hashed.outputs[0];
    max_probe = hashed.outputs[1];
    // The filter starts from the poison of a fresh output, which only lets more keys through to a search.
    const OpRun bloom = run_op("GenBloom@Fi*2", {{"Fi", {1, 1, 1, 16}}}, {words(keys).as({"Fi", {1, 1, 1, 7}})});
    filter = bloom.output().as({"fi", {1, 1, 1, 16}});
  }

  // Pads of 1 give a centred kernel in both kinds of convolution.
  std::vector<HostTensor> operands(const HostTensor& bloom, int32_t submanifold) const {
    return {HostTensor::shape({1, 4, 4, 4}),
            table.as({"fi", table.dims()}),
            bloom,
            table,
            max_probe,
            HostTensor::shape({3, 3, 3, 1}),
            per_axis({1, 1, 1}),
            pads({1, 1, 1}),
            per_axis({1, 1, 1}),
            HostTensor::shape({1, 4, 4, 4}),
            words({double(submanifold)})};
  }

  // Row r of the neighbour table, worked out from the sites: the output key, then the slot of each neighbour or -1.
  std::vector<int32_t> expected_row(int32_t key, size_t width) const {
    // Starting from -1 means that an empty key, a neighbour off the grid, an absent site and the
    // columns beyond the kernel all need no further step.
    std::vector<int32_t> row(width, -1);
    if (key == -1) return row;
    row[0] = key;
    std::map<int32_t, int32_t> slot_of;
    const std::vector<int32_t> held = words_of(table);
    // Empty slots all land under the key -1, which is harmless because no site on the grid packs
    // to it.
    for (size_t slot = 0; slot < held.size(); ++slot) slot_of[held[slot]] = int32_t(slot);
    // An extent of 4 takes 3 bits, so key 73 splits into 73 >> 6 = 1, (73 >> 3) & 7 = 1 and 73 & 7
    // = 1.
    const int oz = key >> 6, oy = (key >> 3) & 7, ox = key & 7;
    size_t column = 1;
    for (int kz = 0; kz < 3; ++kz)
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx, ++column) {
          // The kernel starts one site before the output site, because the pad is 1 and the stride
          // is 1.
          const int z = oz - 1 + kz, y = oy - 1 + ky, x = ox - 1 + kx;
          // The bounds are checked before packing, since a 3-bit field could also hold 4. Skipping
          // a site still advances the column, as that happens in the loop header; otherwise later
          // neighbours would shift left.
          if (std::min({z, y, x}) < 0 || std::max({z, y, x}) > 3) continue;
          const auto slot = slot_of.find(key3(4, 4, 4, z, y, x));
          if (slot != slot_of.end()) row[column] = slot->second;
        }
    return row;
  }
};

TEST(GenConvOffsets, HoldsTheSlotOfEveryNeighbourAndTheRowsOwnInTheCentre) {
  const Neighbourhood cloud;
  const std::vector<int32_t> out_keys = words_of(cloud.table);
  for (const int32_t submanifold : {0, 1}) {  // with pad 1 and kernel 3 the two agree
    // A row needs 1 + 27 = 28 columns. The two extra ones are compared as well and must hold -1.
    const OpRun run = run_op("GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi", {{"Fi", {1, 1, 32, 30}}, {"Fi", {1, 1, 1, 1}}},
                             cloud.operands(cloud.filter, submanifold));
    ASSERT_EQ(run.status, 0);
    const std::vector<int32_t> table = words_of(run.outputs[0]);
    for (size_t r = 0; r < 32; ++r) {
      const std::vector<int32_t> row(table.begin() + r * 30, table.begin() + (r + 1) * 30);
      EXPECT_EQ(row, cloud.expected_row(out_keys[r], 30)) << r;
      if (out_keys[r] != -1) {
        // The centre offset (1, 1, 1) has index (1 * 3 + 1) * 3 + 1 = 13 and sits in column 14
        // behind the key. It reads the site itself, whose slot is r.
        EXPECT_EQ(row[14], int32_t(r));
      }
    }
  }
  // A cleared filter rules out every neighbour, though the table holds them.
  const HostTensor cleared = HostTensor::from_codes({"fi", {1, 1, 1, 16}}, std::vector<double>(16));
  const OpRun blocked = run_op("GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi",
                               {{"Fi", {1, 1, 32, 30}}, {"Fi", {1, 1, 1, 1}}}, cloud.operands(cleared, 1));
  ASSERT_EQ(blocked.status, 0);
  const std::vector<int32_t> table = words_of(blocked.outputs[0]);
  for (size_t r = 0; r < 32; ++r) {
    // The key in the first column does not depend on the filter, so it stays while the 27
    // neighbours become -1.
    std::vector<int32_t> row(28, -1);
    row[0] = out_keys[r];
    EXPECT_EQ(std::vector<int32_t>(table.begin() + r * 30, table.begin() + r * 30 + 28), row) << r;
  }
}

TEST(GenConvOffsets, RefusesRowsTooNarrowForTheKernel) {
  const Neighbourhood cloud;
  // 27 columns would hold the neighbours but not the key in front of them.
  const OpRun run = run_op("GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi", {{"Fi", {1, 1, 32, 27}}, {"Fi", {1, 1, 1, 1}}},
                           cloud.operands(cloud.filter, 1));
  EXPECT_EQ(run.status, kShapeMismatch);
}

TEST(GenConvOffsetsSplit, WritesTheColumnOfOneOffsetAndNothingElse) {
  const Neighbourhood cloud;
  const std::vector<int32_t> out_keys = words_of(cloud.table);
  for (const std::array<int32_t, 3> offset : {std::array{1, 1, 1}, std::array{0, 2, 1}, std::array{2, 0, 0}}) {
    std::vector<HostTensor> inputs = cloud.operands(cloud.filter, 1);
    for (const int32_t k : offset) inputs.push_back(HostTensor::scalar(k));
    // The output is three columns wide although one is written, so the word after each result can
    // be checked for poison.
    const OpRun run = run_op("GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3",
                             {{"fi", {1, 1, 32, 3}}, {"Fi", {1, 1, 1, 1}}}, inputs);
    ASSERT_EQ(run.status, 0);
    const std::vector<int32_t> column = words_of(run.outputs[0]);
    // The same numbering as the columns of expected_row: (1, 1, 1) is 13, (0, 2, 1) is 7 and (2,
    // 0, 0) is 18. The lookup below adds 1 to step over the key.
    const size_t t = size_t((offset[0] * 3 + offset[1]) * 3 + offset[2]);
    for (size_t r = 0; r < 32; ++r) {
      EXPECT_EQ(column[3 * r], cloud.expected_row(out_keys[r], 28)[1 + t]) << r;
      EXPECT_EQ(column[3 * r + 1], kPoisonWord);
    }
  }
}

// A submanifold kernel of even width 2 starts K / 2 = 1 before the site, so its offset (1, 1, 1) reads the site itself.
TEST(GenConvOffsetsSplit, AnEvenSubmanifoldKernelIsCentredByHalfItsWidth) {
  const Neighbourhood cloud;
  const std::vector<int32_t> out_keys = words_of(cloud.table);
  std::vector<HostTensor> inputs = cloud.operands(cloud.filter, 1);
  // Replaces the 3 x 3 x 3 kernel shape and leaves the pads and the submanifold flag as they were.
  inputs[5] = HostTensor::shape({2, 2, 2, 1});
  for (const int32_t k : {1, 1, 1}) inputs.push_back(HostTensor::scalar(k));
  const OpRun run = run_op("GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3",
                           {{"fi", {1, 1, 32, 1}}, {"Fi", {1, 1, 1, 1}}}, inputs);
  ASSERT_EQ(run.status, 0);
  const std::vector<int32_t> column = words_of(run.outputs[0]);
  // Starting 1 before the site and stepping 1 along each axis arrives back at the site, so every
  // occupied row holds its own slot.
  for (size_t r = 0; r < 32; ++r) EXPECT_EQ(column[r], out_keys[r] == -1 ? -1 : int32_t(r)) << r;
}

TEST(GenConvOffsetsSplit, SearchesOnlyWhatTheFilterLetsThrough) {
  const Neighbourhood cloud;
  const HostTensor cleared = HostTensor::from_codes({"fi", {1, 1, 1, 16}}, std::vector<double>(16));
  std::vector<HostTensor> inputs = cloud.operands(cleared, 1);
  for (const int32_t k : {1, 1, 1}) inputs.push_back(HostTensor::scalar(k));
  // The capture must exist before the op runs, and at debug level, for the messages checked below
  // to be recorded.
  LogCapture log(VELKOR_LOG_DEBUG);
  const OpRun blocked = run_op("GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3",
                               {{"fi", {1, 1, 32, 1}}, {"Fi", {1, 1, 1, 1}}}, inputs);
  ASSERT_EQ(blocked.status, 0);
  EXPECT_THAT(words_of(blocked.outputs[0]), Each(-1));
  EXPECT_TRUE(log.contains("sparse_conv.cc:1468:SparseConv:GenConvOffsets: Input hash dimensions are 1,1,1,32\n"));
  EXPECT_TRUE(log.contains("sparse_conv.cc:1557:SparseConv:GenConvOffsets: Bloom filter blocking missing inquiry\n"));
  EXPECT_FALSE(log.contains(":1551:"));

  // Drops the messages of the blocked run, so the checks below can only be met by the run with the
  // real filter.
  log.clear();
  inputs[2] = cloud.filter;
  ASSERT_EQ(run_op("GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3", {{"fi", {1, 1, 32, 1}}, {"Fi", {1, 1, 1, 1}}},
                   inputs)
                .status,
            0);
  // Site (1, 1, 1) is key 73 and finds itself.
  EXPECT_TRUE(
      log.contains("SparseConv:GenConvOffset: trying to do a hash_find for inoff...in_hash_size=32, inkey=73, "
                   "xyz=(1,1,1), max_xyz=(4,4,4)\n"));
  EXPECT_TRUE(
      log.contains("sparse_conv.cc:1554:SparseConv:GenConvOffset: y_stride=1, y_dilation=1, y_pad=1, is_subm=1, "
                   "y_centershift=1, y=1, yy=1, y_in=1\n"));
}

TEST(GenConvOffsetsSplit2D, FindsNeighboursOnAPlane) {
  // Sites (1, 1) and (1, 2) of a 4 x 4 plane; the offset (ky, kx) = (1, 2) reads the right-hand neighbour.
  const std::vector<double> keys{(1 << 3) | 1, (1 << 3) | 2};
  const OpRun hashed =
      run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, 8}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
             {words(keys), HostTensor::scalar(int32_t(2))});
  ASSERT_EQ(hashed.status, 0);
  const std::vector<int32_t> held = words_of(hashed.outputs[0]);
  // Taken from the table rather than assumed, because the slot depends on the hash.
  const int32_t right = int32_t(std::ranges::find(held, int32_t(keys[1])) - held.begin());
  const OpRun run =
      run_op("GenConvOffsetsSplit2D@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*2", {{"fi", {1, 1, 8, 1}}, {"Fi", {1, 1, 1, 1}}},
             {HostTensor::shape({1, 4, 4, 1}), hashed.outputs[0].as({"fi", {1, 1, 1, 8}}),
              HostTensor::from_codes({"fi", {1, 1, 1, 2}}, {-1, -1}), hashed.outputs[0], hashed.outputs[1],
              HostTensor::shape({3, 3, 1, 1}), per_axis({1, 1}), pads({1, 1}), per_axis({1, 1}),
              HostTensor::shape({1, 4, 4, 1}), words({1}), HostTensor::scalar(1), HostTensor::scalar(2)});
  ASSERT_EQ(run.status, 0);
  const std::vector<int32_t> column = words_of(run.outputs[0]);
  // From (1, 1) the offset reads y = 1 - 1 + 1 = 1 and x = 1 - 1 + 2 = 2, the second site. From
  // (1, 2) it reads (1, 3), which no site holds, so that row gets -1 like the empty ones.
  for (size_t r = 0; r < 8; ++r) EXPECT_EQ(column[r], held[r] == int32_t(keys[0]) ? right : -1) << r;
}

}  // namespace
}  // namespace vrek::testing

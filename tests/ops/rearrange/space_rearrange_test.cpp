#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/moves/move_rows.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

constexpr int32_t kWeirdDims = -1;

TEST(SpaceRearrange, EveryCaseOnEveryForm) {
  struct Case {
    std::string op;
    TensorSpec in;
    Dims out;
    int k;
    bool clears;
  };
  const Case cases[] = {
      {"space_rearrange@cB*2", {"cB", {1, 16, 1, 32}, {3, 0.5f}}, {1, 2, 8, 32}, 8, false},
      {"space_rearrange@CH*2", {"CH", {2, 16, 1, 40}, {9, 1}}, {2, 4, 4, 40}, 4, false},
      {"space_rearrange@ce*2", {"ce", {1, 1, 130, 32}}, {1, 8, 20, 32}, 4, false},
      {"space_rearrange@cB*2", {"cB", {2, 1, 130, 33}, {3, 0.5f}, {0, 3, 0, 0}}, {2, 8, 24, 33}, 8, false},
      {"space_rearrange@CB*2", {"CB", {1, 2, 8, 32}, {3, 0.5f}}, {1, 16, 1, 32}, 8, false},
      {"space_rearrange@cH*2", {"cH", {1, 8, 20, 32}, {9, 1}}, {1, 1, 130, 32}, 4, false},
      {"space_rearrange_ref@cB*2", {"cB", {1, 4, 1, 32}, {3, 0.5f}}, {1, 1, 8, 32}, 8, true},
      {"space_rearrange_ref@Ce*2", {"Ce", {1, 1, 130, 32}}, {1, 8, 24, 32}, 8, true},
      {"space_rearrange@t*2", {"ff", {2, 20, 1, 3}}, {2, 3, 8, 3}, 8, true},
      {"space_rearrange.ref@t*2", {"fB", {1, 8, 24, 5}, {7, 1}}, {1, 1, 130, 5}, 8, true},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 3);
    const TensorSpec out{c.in.type, c.out, c.in.quant};
    const OpRun run = run_op(c.op, {out}, {in});
    ASSERT_EQ(run.status, 0) << c.op;
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      const std::optional<Index> source = moves::rearranged_source(o, c.in.dims, c.out, c.k);
      return source ? in.value(*source) : c.clears ? 0.0 : run.output().value(o);
    }),
              0)
        << c.op;
  }
}

TEST(SpaceRearrange, TheWorkedPositions) {
  const TensorSpec column{"cB", {1, 16, 1, 32}};
  const HostTensor in = HostTensor::random(column, 1);
  const OpRun eight = run_op("space_rearrange@cB*2", {{"cB", {1, 2, 8, 32}}}, {in});
  const OpRun four = run_op("space_rearrange@cH*2", {{"cH", {1, 4, 4, 32}}}, {in.as({"cH", column.dims})});
  for (int d = 0; d < 32; ++d) {
    EXPECT_EQ(eight.output().code({0, 1, 3, d}), in.code({0, 11, 0, d}));
    EXPECT_EQ(four.output().code({0, 2, 3, d}), in.code({0, 11, 0, d}));
  }
  const HostTensor row = HostTensor::random({"cB", {1, 1, 130, 32}}, 2);
  const OpRun tiles = run_op("space_rearrange_ref@cB*2", {{"cB", {1, 8, 24, 32}}}, {row});
  ASSERT_EQ(tiles.status, 0);
  EXPECT_EQ(tiles.output().code({0, 0, 17, 5}), row.code({0, 0, 129, 5}));
  EXPECT_EQ(tiles.output().code({0, 0, 14, 5}), row.code({0, 0, 70, 5}));
}

TEST(SpaceRearrange, NoCaseAndOutputsTooSmallAreRefused) {
  for (const char* op : {"space_rearrange@cB*2", "space_rearrange_ref@cB*2", "space_rearrange@t*2"}) {
    const LogCapture log(VELKOR_LOG_ERROR);
    const TensorSpec spec{"cB", {1, 1, 8, 32}, {5, 1}};
    const OpRun run = run_op(op, {spec}, {HostTensor::random(spec, 1)});
    EXPECT_EQ(run.status, kWeirdDims) << op;
    EXPECT_TRUE(log.contains("rearrange:71::ERROR:space rearrange: Weird in/out dimension!")) << log.text();
    const OpRun small = run_op(op, {{"cB", {1, 1, 8, 32}, {5, 1}}}, {HostTensor::random({"cB", {1, 16, 1, 32}}, 1)});
    EXPECT_EQ(small.status, kShapeMismatch) << op;
    EXPECT_TRUE(std::ranges::all_of(small.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

}  // namespace
}  // namespace vrek::testing

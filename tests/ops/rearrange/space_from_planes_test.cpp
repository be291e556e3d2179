#include <gmock/gmock.h>

#include <algorithm>

#include "ops/rearrange/space_depth.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace space_from_planes {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kFailed = -1;
constexpr const char* kDepthWarning = "depth_to_space:29:WARNING:Depth to space using reference code!";
constexpr const char* kFlatWarning = "d2s_shortd:1314:WARNING:d2s.shortD.flatout using reference codes";

HostTensor blocks(int height, int width) {
  return HostTensor::from_values({"fi", {1, 1, 1, 2}}, {double(height), double(width)});
}

HostTensor scalar(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

bool untouched(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// The input element of output element o: plane k = (h mod bh) bw + (w mod bw) is a group of batches or channels.
Index plane_source(const Index& o, int bh, int bw, bool batches, int out_batches, int out_depth) {
  const int k = (o[1] % bh) * bw + o[2] % bw;
  if (batches) return {k * out_batches + o[0], o[1] / bh, o[2] / bw, o[3]};
  return {o[0], o[1] / bh, o[2] / bw, k * out_depth + o[3]};
}

struct PlaneCase {
  TensorSpec in;
  int bh, bw;
  bool batches;
  bool announced;
  Dims out_pad = {};
  int crop_rows = 0;  // rows that the output leaves off
};

TEST(BatchOrDepthToSpace, EveryPathMatchesTheIndexFormula) {
  const PlaneCase cases[] = {
      {{"cB", {1, 3, 5, 128}, {3, 0.5f}}, 2, 2, false, false},
      {{"cB", {2, 3, 5, 192}, {3, 0.5f}}, 3, 2, false, false, {}, 4},
      {{"cB", {1, 2, 3, 288}, {3, 0.5f}}, 3, 3, false, false},
      {{"CB", {1, 3, 5, 128}, {3, 0.5f}, {0, 3, 5, 0}}, 2, 2, false, false, {0, 1, 2, 0}},
      {{"cB", {8, 3, 4, 40}, {3, 0.5f}}, 2, 2, true, false, {}, 3},
      {{"cB", {6, 3, 4, 40}, {3, 0.5f}, {0, 0, 4, 0}}, 2, 3, true, false},
      {{"cB", {8, 2, 3, 33}, {3, 0.5f}}, 1, 8, true, false},
      {{"cB", {1, 3, 2, 256}, {3, 0.5f}}, 1, 4, false, false},
      {{"CB", {8, 3, 3, 40}, {3, 0.5f}, {0, 5, 6, 0}}, 2, 4, true, false, {0, 3, 1, 0}},
      {{"cH", {1, 3, 3, 128}, {9, 1}, {0, 1, 3, 0}}, 1, 4, false, false},
      {{"cB", {2, 3, 2, 20}, {3, 0.5f}}, 1, 1, true, false},
      {{"cH", {1, 2, 3, 192}, {9, 1}}, 2, 2, false, true},  // 48 channels out: the reference
      {{"cH", {1, 2, 3, 256}, {9, 1}}, 2, 2, false, false},
      {{"CH", {10, 3, 2, 40}, {9, 1}, {0, 2, 1, 0}}, 2, 5, true, false},
      {{"ce", {16, 2, 3, 8}}, 2, 8, true, false},
      {{"cg", {6, 3, 2, 8}}, 3, 2, true, false},
      {{"ff", {4, 2, 3, 5}}, 2, 2, true, true},
      {{"fB", {1, 2, 3, 12}, {3, 0.5f}}, 2, 3, false, true},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.type << " " << c.bh << "x" << c.bw << (c.batches ? " batches" : ""));
    const HostTensor in = HostTensor::random(c.in, 5);
    const int blocks_of = c.bh * c.bw;
    const int out_batches = c.batches ? int(c.in.dims[0]) / blocks_of : int(c.in.dims[0]);
    const int out_depth = c.batches ? int(c.in.dims[3]) : int(c.in.dims[3]) / blocks_of;
    const Dims dims = {uint32_t(out_batches), c.in.dims[1] * c.bh - c.crop_rows, c.in.dims[2] * c.bw,
                       uint32_t(out_depth)};
    const LogCapture log;
    const OpRun run = run_op("x2s_opt@" + c.in.type + "*2.fi.t", {{c.in.type, dims, c.in.quant, c.out_pad}},
                             {in, blocks(c.bh, c.bw), scalar(c.batches ? 1 : 0)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      return in.value(plane_source(o, c.bh, c.bw, c.batches, out_batches, out_depth));
    }),
              0);
    const bool announced = log.contains(kDepthWarning) || log.contains("BatchToSpace use reference codes");
    EXPECT_EQ(announced, c.announced) << log.text();
  }
}

TEST(BatchOrDepthToSpace, TheModeTruncatesTowardZero) {
  struct Case {
    double mode;
    bool batches;
  };
  for (const std::string type : {"cB", "fB"}) {
    const HostTensor in = HostTensor::random({type, {4, 2, 2, 128}, {3, 0.5f}}, 2);
    for (const Case& c : {Case{0.7, false}, Case{-0.7, false}, Case{1, true}, Case{-2, true}}) {
      const Dims dims = c.batches ? Dims{1, 4, 4, 128} : Dims{4, 4, 4, 32};
      const OpRun run =
          run_op("x2s_opt@" + type + "*2.fi.t", {{type, dims, {3, 0.5f}}}, {in, blocks(2, 2), scalar(c.mode)});
      ASSERT_EQ(run.status, 0) << type << " " << c.mode;
      EXPECT_EQ(
          run.output().largest_error([&](const Index& o) { return in.value(plane_source(o, 2, 2, c.batches, 1, 32)); }),
          0)
          << type << " " << c.mode;
    }
  }
}

TEST(BatchOrDepthToSpace, RefusesBlocksAndOutputsThatDoNotFitBeforeWriting) {
  struct Case {
    std::string type;
    TensorSpec in;
    Dims out;
    int bh, bw;
    double mode;
    int32_t status;
  };
  const Case cases[] = {
      {"cB", {"cB", {4, 2, 2, 32}}, {1, 4, 4, 32}, 0, 2, 1, kFailed},
      {"cB", {"cB", {4, 2, 2, 32}}, {1, 4, 4, 32}, 2, -1, 0, kFailed},
      {"cB", {"cB", {6, 2, 2, 32}}, {1, 4, 4, 32}, 2, 2, 1, kFailed},  // 6 batches in blocks of 4
      {"cB", {"cB", {4, 2, 2, 32}}, {1, 5, 4, 32}, 2, 2, 1, kShapeMismatch},
      {"cH", {"cH", {1, 2, 2, 128}}, {1, 4, 4, 64}, 2, 2, 0, kShapeMismatch},
      {"cB", {"cB", {1, 2, 2, 128}}, {1, 4, 5, 32}, 2, 2, 0, kShapeMismatch},  // whole slots, but too wide
      {"ff", {"ff", {4, 2, 2, 3}}, {1, 4, 5, 3}, 2, 2, 1, kShapeMismatch},
      // Channels of blocks whose product overflows 64 bits.
      {"cB", {"cB", {1, 2, 2, 128}}, {1, 4, 4, 32}, 2147483647, 2147483647, 0, kFailed},
  };
  for (const Case& c : cases) {
    const OpRun run = run_op("x2s_opt@" + c.type + "*2.fi.t", {{c.type, c.out}},
                             {HostTensor::random(c.in, 3), blocks(c.bh, c.bw), scalar(c.mode)});
    EXPECT_EQ(run.status, c.status) << c.type << " " << c.bh << "x" << c.bw;
    EXPECT_TRUE(untouched(run.output()));
  }
}

Index dcr_source(const Index& o, int bh, int bw, int out_depth) { return plane_source(o, bh, bw, false, 0, out_depth); }

TEST(ShortDepthToSpace, EveryFormFollowsTheDcrMapping) {
  struct Case {
    std::string op;
    TensorSpec in;
    int bh, bw;
    std::string out_type;
    bool announced;
  };
  const Case cases[] = {
      {"d2s.shortD@cB*2.fi", {"cB", {2, 3, 5, 12}, {3, 0.5f}}, 2, 2, "cB", false},
      {"d2s.shortD@CB*2.fi", {"CB", {1, 3, 5, 27}, {3, 0.5f}, {0, 2, 3, 0}}, 3, 3, "CB", false},
      {"d2s.shortD@cB*2.fi", {"cB", {1, 3, 5, 36}, {3, 0.5f}}, 3, 3, "cB", true},   // four channels out
      {"d2s.shortD@cB*2.fi", {"cB", {1, 2, 3, 64}, {3, 0.5f}}, 4, 4, "cB", false},  // deeper than one block
      {"d2s.shortD@cB*2.fi", {"cB", {1, 2, 3, 12}, {3, 0.5f}}, 1, 2, "cB", true},
      {"d2s.shortD@cH*2.fi", {"cH", {2, 3, 5, 20}, {9, 1}, {0, 1, 1, 0}}, 2, 2, "cH", false},
      {"d2s.shortD@Cg*2.fi", {"Cg", {1, 3, 5, 8}}, 2, 2, "Cg", false},
      {"d2s.shortD@ce*2.fi", {"ce", {1, 3, 5, 8}}, 1, 2, "ce", true},
      {"d2s.shortD@fB*2.fi", {"fB", {1, 3, 5, 8}, {3, 0.5f}}, 2, 2, "fB", true},
      {"d2s.shortD@t*2.fi", {"fe", {1, 3, 5, 8}}, 2, 2, "fe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.bh) + "x" + std::to_string(c.bw));
    const HostTensor in = HostTensor::random(c.in, 6);
    const int depth = int(c.in.dims[3]) / (c.bh * c.bw);
    const Dims dims = {c.in.dims[0], c.in.dims[1] * c.bh, c.in.dims[2] * c.bw, uint32_t(depth)};
    const LogCapture log;
    const OpRun run = run_op(c.op, {{c.out_type, dims, c.in.quant}}, {in, blocks(c.bh, c.bw)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(dcr_source(o, c.bh, c.bw, depth)); }),
              0);
    EXPECT_EQ(log.contains(kDepthWarning), c.announced) << log.text();
  }
}

TEST(ShortDepthToSpace, IntoFlatOutputsInSlicesAsWhole) {
  struct Case {
    std::string op;
    TensorSpec in;
    int bh, bw;
    std::string out_type;
    bool announced;
    int crop_rows = 0;
  };
  const Case cases[] = {
      {"d2s.shortD.flatout@fB.cB.fi", {"cB", {2, 10, 5, 8}, {3, 0.5f}}, 2, 2, "fB", false},
      {"d2s.shortD.flatout@FB.CB.fi", {"CB", {1, 10, 3, 32}, {3, 0.5f}, {0, 3, 5, 0}}, 4, 4, "FB", false, 5},
      {"d2s.shortD.flatout@fB.CB.fi", {"CB", {1, 7, 3, 27}, {3, 0.5f}}, 3, 3, "fB", false},
      {"d2s.shortD.flatout@fB.cB.fi", {"cB", {1, 3, 12, 64}, {3, 0.5f}}, 8, 8, "fB", true},
      {"d2s.shortD.flatout@fB.cB.fi", {"cB", {1, 3, 16, 64}, {3, 0.5f}}, 8, 8, "fB", false},
      {"d2s.shortD.flatout@fB.cB.fi", {"cB", {1, 3, 2, 80}, {3, 0.5f}}, 4, 4, "fB", true},  // five channels out
      {"d2s.shortD.flatout@fH.cH.fi", {"cH", {1, 3, 12, 64}, {9, 1}}, 8, 8, "fH", false},
      {"d2s.shortD.flatout@fH.cH.fi", {"cH", {1, 3, 12, 128}, {9, 1}}, 8, 8, "fH", true},  // two channels out
      {"d2s.shortD.flatout@Fe.ce.fi", {"ce", {1, 6, 3, 27}}, 3, 3, "Fe", true},
      {"d2s.shortD.flatout@fg.Cg.fi", {"Cg", {2, 5, 3, 8}, {}, {0, 1, 2, 0}}, 2, 2, "fg", false},
      {"d2s.shortD.flatout@t*2.fi", {"fB", {1, 9, 3, 8}, {3, 0.5f}}, 2, 2, "fB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.bh) + "x" + std::to_string(c.bw));
    const HostTensor in = HostTensor::random(c.in, 8);
    const int depth = int(c.in.dims[3]) / (c.bh * c.bw);
    const Dims dims = {c.in.dims[0], c.in.dims[1] * c.bh - c.crop_rows, c.in.dims[2] * c.bw, uint32_t(depth)};
    for (const uint32_t slices : {1u, 4u}) {
      const LogCapture log;
      const OpRun run = run_op(c.op, {{c.out_type, dims, c.in.quant}}, {in, blocks(c.bh, c.bw)}, {.slices = slices});
      ASSERT_EQ(run.status, 0) << slices;
      EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(dcr_source(o, c.bh, c.bw, depth)); }),
                0)
          << slices;
      EXPECT_EQ(log.contains(kFlatWarning), c.announced) << log.text();
    }
  }
}

using Band = std::pair<ptrdiff_t, ptrdiff_t>;

TEST(ShortDepthToSpace, SlicesTakeEqualBandsAndTheLastTheRest) {
  const auto band = [](ptrdiff_t height, uint32_t index, uint32_t count) {
    const kivra::InputRows rows = kivra::slice_rows(height, kivra::OsS(index, count));
    return Band(rows.first, std::min(rows.end, height));
  };
  EXPECT_EQ(band(10, 0, 4), Band(0, 2));
  EXPECT_EQ(band(10, 1, 4), Band(2, 4));
  EXPECT_EQ(band(10, 2, 4), Band(4, 6));
  EXPECT_EQ(band(10, 3, 4), Band(6, 10));
  EXPECT_EQ(band(3, 1, 4), Band(0, 0));
  EXPECT_EQ(band(3, 3, 4), Band(0, 3));
  EXPECT_EQ(band(10, 0, 1), Band(0, 10));
}

TEST(ShortDepthToSpace, FlatOutputsRequantizeWithTiesToEven) {
  const HostTensor codes = HostTensor::from_codes({"cB", {1, 1, 1, 4}, {10, 0.5f}}, {11, 13, 0, 255});
  const OpRun run = run_op("d2s.shortD.flatout@fB.cB.fi", {{"fB", {1, 1, 1, 4}, {0, 1}}}, {codes, blocks(1, 1)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(0, 2, 0, 122));
}

TEST(SpreadGroups, EachGroupStartsABlockOfChannelsAndTheRestIsPadding) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 2, 6}}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15});
  const OpRun run = run_op("D2sConvPad@t*4", {{"ff", {1, 1, 2, 64}}}, {in, scalar(2), scalar(-7.5)});
  ASSERT_EQ(run.status, 0);
  const HostTensor& out = run.output();
  for (int w = 0; w < 2; ++w) {
    for (int c = 0; c < 64; ++c) {
      const double expected = c < 3 ? 10 * w + c : c >= 32 && c < 35 ? 10 * w + 3 + (c - 32) : -7.5;
      EXPECT_EQ(out.value({0, 0, w, c}), expected) << w << " " << c;
    }
  }
  for (const auto& [groups, depth, status] :
       {std::tuple{0.0, 64u, kFailed}, std::tuple{-1.0, 64u, kFailed}, std::tuple{2.0, 34u, kShapeMismatch}}) {
    const OpRun refused = run_op("D2sConvPad@t*4", {{"ff", {1, 1, 2, depth}}}, {in, scalar(groups), scalar(0)});
    EXPECT_EQ(refused.status, status) << groups << " " << depth;
    EXPECT_TRUE(untouched(refused.output()));
  }
}

}  // namespace
}  // namespace space_from_planes
}  // namespace vrek::testing

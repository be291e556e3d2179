#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kFoldFailure = -1;

HostTensor block_words(const std::vector<double>& sizes) {
  return HostTensor::from_values({"fi", {1, 1, 1, uint32_t(sizes.size())}}, sizes);
}

bool fold_unwritten(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// The input element that output element o comes from, by the channel orders' index formulas.
Index fold_source(const Index& o, int bh, int bw, int in_depth, bool crd) {
  const int position = crd ? o[3] % (bh * bw) : o[3] / in_depth;
  const int channel = crd ? o[3] / (bh * bw) : o[3] % in_depth;
  return {o[0], o[1] * bh + position / bw, o[2] * bw + position % bw, channel};
}

struct FoldCase {
  TensorSpec in;
  std::vector<double> block;
  int bh, bw;
  TensorSpec out;  // type, quantization and padding; the sizes follow from the input's
};

TEST(SpaceToDepth, BothOrdersMatchTheIndexFormulas) {
  const FoldCase cases[] = {
      {{"ff", {2, 4, 6, 3}}, {2}, 2, 2, {"ff"}},
      {{"ff", {1, 4, 6, 2}}, {2, 3}, 2, 3, {"ff"}},
      {{"fB", {2, 6, 4, 5}, {3, 0.5f}}, {3, 1}, 3, 1, {"fB", {}, {1, 0.25f}}},
      {{"CB", {2, 8, 10, 20}, {7, 0.5f}, {0, 3, 5, 0}}, {2}, 2, 2, {"CB", {}, {7, 0.5f}, {0, 3, 5, 0}}},
      {{"cH", {1, 6, 4, 10}, {100, 2}}, {2, 2}, 2, 2, {"fH", {}, {100, 2}}},
      {{"fe", {2, 4, 4, 7}}, {4}, 4, 4, {"ce", {}, {}, {0, 1, 2, 0}}},
  };
  for (const bool crd : {false, true}) {
    for (const FoldCase& c : cases) {
      const HostTensor in = HostTensor::random(c.in, 8);
      const uint32_t bh = c.bh, bw = c.bw;
      TensorSpec out = c.out;
      out.dims = {c.in.dims[0], c.in.dims[1] / bh, c.in.dims[2] / bw, c.in.dims[3] * bh * bw};
      const OpRun run =
          run_op(crd ? "SpaceToDepth_crd@t*2.fi" : "SpaceToDepth@t*2.fi", {out}, {in, block_words(c.block)});
      ASSERT_EQ(run.status, 0) << c.in.type << crd;
      EXPECT_EQ(run.output().largest_error(
                    [&](const Index& o) { return in.value(fold_source(o, c.bh, c.bw, int(c.in.dims[3]), crd)); }),
                0)
          << c.in.type << " crd " << crd;
    }
  }
}

TEST(SpaceToDepth, TheOrdersDifferOnlyWithSeveralChannels) {
  // Input pixel (h, w) holds 10 h + w, and with two channels also 100 + 10 h + w.
  const HostTensor one =
      HostTensor::from_formula({"ff", {1, 4, 4, 1}}, [](const Index& i) { return 10 * i[1] + i[2]; });
  const HostTensor two =
      HostTensor::from_formula({"ff", {1, 4, 4, 2}}, [](const Index& i) { return 100 * i[3] + 10 * i[1] + i[2]; });
  const auto first_pixel = [](const OpRun& run) {
    std::vector<double> values = run.output().values();
    values.resize(run.output().dims()[3]);
    return values;
  };
  for (const char* op : {"SpaceToDepth@t*2.fi", "SpaceToDepth_crd@t*2.fi"}) {
    const OpRun run = run_op(op, {{"ff", {1, 2, 2, 4}}}, {one, block_words({2})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(first_pixel(run), ElementsAre(0, 1, 10, 11)) << op;
  }
  const OpRun dcr = run_op("SpaceToDepth@t*2.fi", {{"ff", {1, 2, 2, 8}}}, {two, block_words({2})});
  const OpRun crd = run_op("SpaceToDepth_crd@t*2.fi", {{"ff", {1, 2, 2, 8}}}, {two, block_words({2})});
  EXPECT_THAT(first_pixel(dcr), ElementsAre(0, 100, 1, 101, 10, 110, 11, 111));
  EXPECT_THAT(first_pixel(crd), ElementsAre(0, 1, 10, 11, 100, 101, 110, 111));
}

TEST(SpaceToDepth, TheFirstFailedCheckAnswersWithNothingWritten) {
  struct Case {
    Dims in, out;
    std::vector<double> block;
    int dcr_line;
    std::string message;
  };
  const Case cases[] = {
      {{1, 8, 4, 1}, {1, 3, 2, 4}, {2}, 90, "Expected out height to be 4 got 3"},
      {{1, 8, 4, 1}, {1, 4, 3, 4}, {2}, 93, "Expected out width to be 2 got 3"},
      {{1, 8, 4, 1}, {1, 4, 2, 5}, {2}, 96, "Expected out depth to be 4 got 5"},
      {{1, 8, 4, 1}, {2, 3, 3, 5}, {2}, 87, "Expected matching in and out batch"},
      {{1, 8, 4, 1}, {1, 3, 3, 5}, {0, 2}, 79, "Expected block size height to be >= 1"},
      {{1, 8, 4, 1}, {1, 3, 3, 5}, {2, -1}, 83, "Expected block size width to be >= 1"},
  };
  for (const Case& c : cases) {
    for (const bool crd : {false, true}) {
      const LogCapture log;
      const OpRun run = run_op(crd ? "SpaceToDepth_crd@t*2.fi" : "SpaceToDepth@t*2.fi", {{"fB", c.out}},
                               {HostTensor::random({"fB", c.in}, 3), block_words(c.block)});
      EXPECT_EQ(run.status, kFoldFailure) << c.message;
      EXPECT_TRUE(fold_unwritten(run.output()));
      const int line = crd ? c.dcr_line + 56 : c.dcr_line;
      EXPECT_TRUE(log.contains("space_to_depth:" + std::to_string(line) + "::ERROR:" + c.message)) << log.text();
    }
  }
}

TEST(SpaceToDepthShort, FoldsIntoBlocksAndSlicesEqualTheWhole) {
  struct Case {
    TensorSpec in;
    int block;
    TensorSpec out;
  };
  const Case cases[] = {
      {{"fB", {2, 32, 20, 3}, {5, 0.5f}}, 4, {"cB", {}, {5, 0.5f}}},
      {{"FB", {1, 16, 16, 1}, {5, 0.5f}}, 4, {"CB", {}, {2, 0.25f}, {0, 3, 5, 0}}},
      {{"fH", {1, 12, 8, 2}, {9, 1}}, 4, {"cH", {}, {9, 1}, {0, 1, 2, 0}}},
      {{"fe", {2, 8, 12, 4}}, 4, {"ce"}},
      {{"fg", {1, 8, 10, 3}}, 2, {"cg"}},
      {{"fB", {1, 30, 13, 6}, {5, 0.5f}}, 4, {"cB", {}, {5, 0.5f}}},  // deeper, and not a multiple of the block
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 9);
    const uint32_t b = c.block;
    TensorSpec out = c.out;
    out.dims = {c.in.dims[0], (c.in.dims[1] + b - 1) / b, (c.in.dims[2] + b - 1) / b, c.in.dims[3] * b * b};
    const std::string op = "s2d.shortd.crtout@" + out.type + "." + c.in.type + ".fi";
    const OpRun whole = run_op(op, {out}, {in, block_words({double(b), double(b)})});
    ASSERT_EQ(whole.status, 0) << op;
    const int depth = int(c.in.dims[3]), bi = c.block;
    EXPECT_EQ(whole.output().largest_error([&](const Index& o) {
      const Index source = fold_source(o, bi, bi, depth, false);
      const bool inside = source[1] < int(c.in.dims[1]) && source[2] < int(c.in.dims[2]);
      return inside ? in.value(source) : whole.output().value(o);
    }),
              0)
        << op;
    const OpRun sliced =
        run_op(op, {out}, {in, block_words({double(b), double(b)})}, {.list = RunList::kVector, .slices = 3});
    ASSERT_EQ(sliced.status, 0) << op;
    EXPECT_EQ(sliced.output().storage(), whole.output().storage()) << op;
  }
}

TEST(SpaceToDepthShort, OnlyTypedBlocksOfFourByFourRunQuietly) {
  struct Case {
    std::string op;
    TensorSpec in;
    int bh, bw;
    bool announced;
  };
  const Case cases[] = {
      {"s2d.shortd.crtout@cB.fB.fi", {"fB", {1, 8, 8, 2}, {5, 0.5f}}, 4, 4, false},
      {"s2d.shortd.crtout@CH.FH.fi", {"FH", {1, 8, 8, 2}, {9, 1}}, 4, 4, false},
      {"s2d.shortd.crtout@ce.fe.fi", {"fe", {1, 8, 8, 3}}, 4, 4, false},
      {"s2d.shortd.crtout@cB.fB.fi", {"fB", {1, 8, 8, 2}, {5, 0.5f}}, 4, 2, true},
      {"s2d.shortd.crtout@cH.fH.fi", {"fH", {1, 8, 8, 2}, {9, 1}}, 2, 2, true},
      {"s2d.shortd.crtout@t*2.fi", {"fB", {1, 8, 8, 2}, {5, 0.5f}}, 4, 4, true},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 5);
    const uint32_t bh = c.bh, bw = c.bw;
    const std::string out_type = c.op.find("@t") != std::string::npos ? "cB" : c.op.substr(c.op.find('@') + 1, 2);
    const TensorSpec out{out_type, {1, 8 / bh, 8 / bw, c.in.dims[3] * bh * bw}, c.in.quant};
    const LogCapture log;
    const OpRun run = run_op(c.op, {out}, {in, block_words({double(bh), double(bw)})});
    ASSERT_EQ(run.status, 0) << c.op;
    EXPECT_EQ(run.output().largest_error(
                  [&](const Index& o) { return in.value(fold_source(o, c.bh, c.bw, int(c.in.dims[3]), false)); }),
              0)
        << c.op;
    EXPECT_EQ(log.contains("space_to_depth:234:WARNING:s2d.shortD.crtout using reference codes"), c.announced)
        << c.op << " " << bh << "x" << bw;
  }
}

TEST(SpaceToDepthShort, RefusesBlocksBelowOneAndOutputsThatDoNotHoldTheFold) {
  const HostTensor in = HostTensor::random({"fB", {1, 8, 8, 2}, {5, 0.5f}}, 4);
  const OpRun zero =
      run_op("s2d.shortd.crtout@cB.fB.fi", {{"cB", {1, 2, 2, 32}, {5, 0.5f}}}, {in, block_words({4, 0})});
  EXPECT_EQ(zero.status, kFoldFailure);
  EXPECT_TRUE(fold_unwritten(zero.output()));
  for (const Dims& out : {Dims{1, 2, 2, 16}, Dims{1, 3, 2, 32}, Dims{2, 2, 2, 32}}) {
    const OpRun run = run_op("s2d.shortd.crtout@cB.fB.fi", {{"cB", out, {5, 0.5f}}}, {in, block_words({4, 4})});
    EXPECT_EQ(run.status, kShapeMismatch);
    EXPECT_TRUE(fold_unwritten(run.output()));
  }
  // Blocks whose channel count times the input's overflows 64 bits.
  const OpRun huge =
      run_op("s2d.shortd.crtout@cB.fB.fi", {{"cB", {1, 1, 1, 32}, {5, 0.5f}}},
             {HostTensor::random({"fB", {1, 8, 8, 4}, {5, 0.5f}}, 4), block_words({2147483647, 2147483647})});
  EXPECT_EQ(huge.status, kShapeMismatch);
  EXPECT_TRUE(fold_unwritten(huge.output()));
}

}  // namespace
}  // namespace vrek::testing

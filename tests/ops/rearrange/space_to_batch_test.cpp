#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kSpaceFailure = -1;

HostTensor space_block(double height, double width, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, 2}}, {height, width});
}

const HostTensor kNoPads = HostTensor::from_values({"fi", {1, 1, 4, 2}}, {0, 0, 0, 0, 0, 0, 0, 0});

std::vector<HostTensor> space_operands(const HostTensor& in, const HostTensor& block) { return {in, block, kNoPads}; }

TEST(SpaceToBatch, EveryFormMatchesTheIndexFormula) {
  struct Case {
    std::string op;
    TensorSpec in;
    int bh, bw;
    TensorSpec out;  // type, quantization and padding
  };
  const Case cases[] = {
      {"SpaceToBatch@t*4", {"ff", {2, 4, 6, 3}}, 2, 2, {"ff"}},
      {"SpaceToBatch@fe*2.t*2", {"fe", {1, 6, 4, 5}}, 3, 2, {"fe"}},
      {"SpaceToBatch@FB*2.t*2", {"FB", {2, 4, 6, 3}, {3, 0.5f}}, 1, 3, {"FB", {}, {1, 0.25f}}},
      {"SpaceToBatch.opt@fH*2.fi.t", {"fH", {2, 4, 4, 7}, {100, 2}}, 2, 2, {"fH", {}, {90, 1}}},
      {"SpaceToBatch.opt@cB*2.fi.t", {"cB", {2, 16, 12, 40}, {7, 0.5f}, {0, 3, 5, 0}}, 2, 2, {"cB", {}, {7, 0.5f}}},
      {"SpaceToBatch.opt@CH*2.fi.t", {"CH", {1, 16, 16, 32}, {9, 1}, {0, 0, 1, 0}}, 4, 4, {"CH", {}, {9, 1}}},
      {"SpaceToBatch.opt@ce*2.fi.t", {"ce", {2, 8, 8, 20}}, 4, 4, {"ce", {}, {}, {0, 2, 3, 0}}},
      {"SpaceToBatch.opt@cg*2.fi.t", {"cg", {1, 6, 9, 33}}, 3, 3, {"cg"}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 13);
    const uint32_t bh = c.bh, bw = c.bw;
    TensorSpec out = c.out;
    out.dims = {c.in.dims[0] * bh * bw, c.in.dims[1] / bh, c.in.dims[2] / bw, c.in.dims[3]};
    const OpRun run = run_op(c.op, {out}, space_operands(in, space_block(c.bh, c.bw)));
    ASSERT_EQ(run.status, 0) << c.op;
    const int batches = int(c.in.dims[0]);
    // out[ob, oh, ow, c] = in[ob % B, oh bh + i, ow bw + j, c] with i bw + j = ob / B
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      const int q = o[0] / batches;
      return in.value({o[0] % batches, o[1] * c.bh + q / c.bw, o[2] * c.bw + q % c.bw, o[3]});
    }),
              0)
        << c.op;
  }
}

TEST(SpaceToBatch, TheWorkedBlocksOfTwoByTwo) {
  // Input pixel (h, w) of batch b holds 100 b + 10 h + w.
  const auto pixels = [](const Index& i) { return 100 * i[0] + 10 * i[1] + i[2]; };
  const OpRun one = run_op("SpaceToBatch@ff*2.t*2", {{"ff", {4, 2, 2, 1}}},
                           space_operands(HostTensor::from_formula({"ff", {1, 4, 4, 1}}, pixels), space_block(2, 2)));
  ASSERT_EQ(one.status, 0);
  std::vector<double> batch_one = one.output().values();
  EXPECT_THAT(std::vector(batch_one.begin() + 4, batch_one.begin() + 8), ElementsAre(1, 3, 21, 23));

  const OpRun two = run_op("SpaceToBatch@ff*2.t*2", {{"ff", {8, 2, 2, 1}}},
                           space_operands(HostTensor::from_formula({"ff", {2, 4, 4, 1}}, pixels), space_block(2, 2)));
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(two.output().value({1, 0, 0, 0}), 100);  // input batch 1 at (0, 0)
  EXPECT_EQ(two.output().value({2, 0, 0, 0}), 1);    // input batch 0 at (0, 1)
}

TEST(SpaceToBatch, ThenBatchToSpaceGivesTheInputBack) {
  const HostTensor in = HostTensor::random({"cB", {2, 8, 12, 40}, {7, 0.5f}, {0, 1, 6, 0}}, 2);
  const OpRun apart =
      run_op("SpaceToBatch.opt@cB*2.fi.t", {{"cB", {8, 4, 6, 40}, {7, 0.5f}}}, space_operands(in, space_block(2, 2)));
  ASSERT_EQ(apart.status, 0);
  const OpRun back = run_op("BatchToSpace@t*3", {{"cB", {2, 8, 12, 40}, {7, 0.5f}}},
                            {apart.output(), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {2, 2})});
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(back.output().codes(), in.codes());
}

TEST(SpaceToBatch, RefusesBadBlocksAndInputsBeforeWriting) {
  struct Case {
    std::string op;
    Dims in, out;
    double bh, bw;
    int32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"SpaceToBatch@ff*2.t*2",
       {1, 4, 4, 1},
       {4, 2, 2, 1},
       0,
       2,
       kSpaceFailure,
       "space_to_batch:59::ERROR:Block size must be greater than 1."},
      {"SpaceToBatch@ff*2.t*2",
       {1, 5, 4, 1},
       {4, 2, 2, 1},
       2,
       2,
       kSpaceFailure,
       "space_to_batch:62::ERROR:Input height after padded 5 must be divisible by block height 2."},
      {"SpaceToBatch@ff*2.t*2",
       {1, 4, 5, 1},
       {4, 2, 2, 1},
       2,
       2,
       kSpaceFailure,
       "space_to_batch:65::ERROR:Input width after padded 5 must be divisible by block width 2."},
      {"SpaceToBatch@ff*2.t*2", {1, 4, 4, 1}, {4, 2, 3, 1}, 2, 2, kShapeMismatch, nullptr},
      {"SpaceToBatch@ff*2.t*2", {1, 4, 4, 1}, {2, 2, 2, 1}, 2, 2, kShapeMismatch, nullptr},
      {"SpaceToBatch@ff*2.t*2", {1, 4, 4, 1}, {8, 2, 2, 1}, 2, 2, kShapeMismatch, nullptr},  // batches to spare
      {"SpaceToBatch.opt@cB*2.fi.t",
       {1, 4, 4, 32},
       {4, 2, 2, 32},
       2,
       -1,
       kSpaceFailure,
       "space_to_batch:59::ERROR:Block size must be greater than 1."},
      {"SpaceToBatch.opt@cB*2.fi.t", {1, 5, 4, 32}, {4, 3, 2, 32}, 2, 2, kShapeMismatch, nullptr},
      {"SpaceToBatch.opt@cB*2.fi.t", {1, 4, 4, 32}, {4, 2, 2, 64}, 2, 2, kShapeMismatch, nullptr},
      // Blocks whose batches overflow 64 bits.
      {"SpaceToBatch.opt@cB*2.fi.t", {4, 4, 4, 32}, {4, 2, 2, 32}, 2147483647, 2147483647, kShapeMismatch, nullptr},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    const std::string type = c.op.find("@cB") != std::string::npos ? "cB" : "ff";
    const OpRun run =
        run_op(c.op, {{type, c.out}}, space_operands(HostTensor::random({type, c.in}, 1), space_block(c.bh, c.bw)));
    EXPECT_EQ(run.status, c.status) << c.op;
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
}

}  // namespace
}  // namespace vrek::testing

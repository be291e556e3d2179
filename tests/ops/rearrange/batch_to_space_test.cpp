/*
 * Checks that batches are spread over blocks of pixels as the index formula says, across layouts,
 * encodings and cropped outputs. Block sizes arrive as a float tensor built by batch_block(), and
 * the expected values use their integer part. Inputs whose batches do not divide by the block, and
 * outputs the input cannot fill, must be refused with the output storage left as it was.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

constexpr int32_t kBatchFailure = -1;

// Height comes first, then width. Fractions are kept here so that the op has to drop them itself:
// 2.9 must act as 2 and 1.2 as 1.
HostTensor batch_block(double height, double width) {
  return HostTensor::from_values({"ff", {1, 1, 1, 2}}, {height, width});
}

TEST(BatchToSpace, EveryFormMatchesTheIndexFormula) {
  struct Case {
    const char* signature;
    TensorSpec in;
    double bh, bw;
    TensorSpec out;  // sizes included
  };
  const Case cases[] = {
      {"BatchToSpace@ff*2.t", {"ff", {8, 3, 5, 3}}, 2, 2, {"ff", {2, 6, 10, 3}}},
      {"BatchToSpace@Ff*2.t", {"Ff", {6, 2, 3, 4}}, 3, 2, {"Ff", {1, 5, 6, 4}}},  // one row cropped
      {"BatchToSpace@fB*2.t", {"fB", {6, 3, 2, 5}, {3, 0.5f}}, 1, 3, {"fB", {2, 3, 5, 5}, {1, 0.25f}}},
      {"BatchToSpace@FH*2.t", {"FH", {4, 2, 2, 7}, {100, 2}}, 2, 2, {"FH", {1, 4, 4, 7}, {90, 1}}},
      {"BatchToSpace@fe*2.t", {"fe", {4, 3, 3, 2}}, 2.9, 2, {"fe", {1, 6, 6, 2}}},
      {"BatchToSpace@fg*2.t", {"fg", {2, 3, 3, 2}}, 1.2, 2, {"fg", {1, 3, 6, 2}}},
      {"BatchToSpace@cf*2.t", {"cf", {8, 5, 3, 40}}, 2, 2, {"cf", {2, 10, 6, 40}}},
      {"BatchToSpace@t*3", {"CB", {8, 5, 7, 40}, {7, 0.5f}, {0, 3, 5, 0}}, 2, 2, {"CB", {2, 9, 14, 40}, {7, 0.5f}}},
      {"BatchToSpace_ref@t*3", {"cH", {4, 3, 4, 33}, {9, 1}}, 2, 2, {"ff", {1, 6, 8, 33}}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 6);
    const OpRun run = run_op(c.signature, {c.out}, {in, batch_block(c.bh, c.bw)});
    ASSERT_EQ(run.status, 0) << c.signature;
    const int bh = int(c.bh), bw = int(c.bw), batches = int(c.out.dims[0]);
    // out[b][h][w][c] = in[k B_out + b][h / bh][w / bw][c] with k = (h % bh) bw + w % bw
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      const int k = (o[1] % bh) * bw + o[2] % bw;
      return in.value({k * batches + o[0], o[1] / bh, o[2] / bw, o[3]});
    }),
              0)
        << c.signature;
  }
}

TEST(BatchToSpace, TheSixthBatchFillsOddRowsAndEvenColumns) {
  // Every input element holds its batch.
  const HostTensor in = HostTensor::from_formula({"ff", {8, 2, 2, 1}}, [](const Index& i) { return i[0]; });
  const OpRun run = run_op("BatchToSpace@ff*2.t", {{"ff", {2, 4, 4, 1}}}, {in, batch_block(2, 2)});
  ASSERT_EQ(run.status, 0);
  // With two output batches and a 2x2 block, an odd row and an even column give k = 1 * 2 + 0 = 2,
  // so output batch 1 reads input batch 2 * 2 + 1 = 5.
  for (const int h : {1, 3}) {
    for (const int w : {0, 2}) EXPECT_EQ(run.output().value({1, h, w, 0}), 5) << h << " " << w;
  }
}

TEST(BatchToSpace, RefusesBatchesThatDoNotDivideAndOutputsThatDoNotFit) {
  struct Case {
    Dims in, out;
    double bh, bw;
    int32_t status;
    const char* line;
  };
  // The first two fail on the batch count, and a block of 0 must be caught before it serves as a
  // divisor. The others divide evenly, 4 / (2 * 2) = 1 batch of 4x4x1, but ask for a second batch,
  // a fifth row or a second channel, which has its own status and no expected log line.
  const Case cases[] = {
      {{6, 2, 2, 1},
       {1, 4, 4, 1},
       2,
       2,
       kBatchFailure,
       "batch_to_space:32::ERROR:The batch size of the input tensor 6 must be divisible by block_size 2 * block_size "
       "2"},
      {{4, 2, 2, 1},
       {1, 4, 4, 1},
       0,
       2,
       kBatchFailure,
       "batch_to_space:32::ERROR:The batch size of the input tensor 4 must be divisible by block_size 0 * block_size "
       "2"},
      {{4, 2, 2, 1}, {2, 4, 4, 1}, 2, 2, kShapeMismatch, nullptr},
      {{4, 2, 2, 1}, {1, 5, 4, 1}, 2, 2, kShapeMismatch, nullptr},
      {{4, 2, 2, 1}, {1, 4, 4, 2}, 2, 2, kShapeMismatch, nullptr},
  };
  for (const Case& c : cases) {
    const LogCapture log(VELKOR_LOG_ERROR);
    const OpRun run =
        run_op("BatchToSpace@ff*2.t", {{"ff", c.out}}, {HostTensor::random({"ff", c.in}, 1), batch_block(c.bh, c.bw)});
    EXPECT_EQ(run.status, c.status);
    // Output storage that still holds kPoison throughout shows that the refusal came before the
    // first write.
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
}

}  // namespace
}  // namespace vrek::testing

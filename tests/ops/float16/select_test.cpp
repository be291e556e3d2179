/*
 * Checks the float16 select op, which gives x's element where the condition's byte is not zero and
 * y's elsewhere, and its forms that work from a mask prepared beforehand. Operands are built as
 * host tensors and run through the harness, and the output is compared with the same choice made
 * index by index. The prepared form takes two runs in order: the first rearranges a mask of one
 * row into chunks, and the second applies those chunks to x with a single fill value. Sizes that
 * do not fit must end in kShapeMismatch.
 */
#include <gmock/gmock.h>

#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

HostTensor single_value(const std::string& type, double value) {
  return HostTensor::from_values({type, {1, 1, 1, 1}}, {value});
}

TEST(Float16Select, ChoosesByAnyNonzeroByte) {
  const TensorSpec cond_spec{"cB", {1, 1, 1, 3}};
  // The byte 255 must choose x just as 1 does, which a comparison with 1 or a signed "greater than
  // zero" would get wrong.
  const HostTensor cond = HostTensor::from_codes(cond_spec, {1, 0, 255});
  const OpRun run = run_op("ElementwiseSelect.fp16@ce.cB.ce*2", {{"ce", cond_spec.dims}},
                           {cond, single_value("ce", 2.0), single_value("ce", -1.0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(2.0, -1.0, 2.0));
}

// x of the condition's sizes, y a single value or of the condition's sizes too, with paddings that differ.
TEST(Float16Select, TensorsAndSingleValues) {
  // A depth of 40 is one block of 32 channels and part of another. The condition, x and y are
  // padded differently, so a given index lies at a different offset in each.
  const TensorSpec spec{"Ce", {2, 3, 6, 40}, {}, {0, 3, 1, 5}};
  const HostTensor cond = HostTensor::random({"CB", spec.dims, {}, {0, 1, 2, 0}}, 1, 0, 3);
  const HostTensor x = HostTensor::random(spec, 2, -4, 4);
  const HostTensor y = HostTensor::random({"Ce", spec.dims}, 3, -4, 4);
  for (const bool single : {false, true}) {
    const HostTensor other = single ? single_value("Ce", 0.5) : y;
    const OpRun run = run_op("ElementwiseSelect.fp16.tcm@Ce.CB.Ce*2", {{"Ce", spec.dims}}, {cond, x, other});
    ASSERT_EQ(run.status, 0);
    // The error must be exactly 0, since a select copies elements and computes nothing.
    EXPECT_EQ(run.output().largest_error([&](const Index& i) {
      return cond.codes()[0] >= 0 && cond.value(i) != 0 ? x.value(i) : single ? 0.5 : y.value(i);
    }),
              0);
  }
}

TEST(Float16Select, SizesThatDoNotFit) {
  const HostTensor cond = HostTensor::random({"cB", {1, 2, 8, 16}}, 4, 0, 1);
  const HostTensor x = HostTensor::random({"ce", {1, 2, 8, 32}}, 5), y = HostTensor::random({"ce", {1, 2, 8, 16}}, 6);
  const LogCapture log;
  EXPECT_EQ(run_op("ElementwiseSelect.fp16@ce.cB.ce*2", {{"ce", {1, 2, 8, 16}}}, {cond, x, y}).status, kShapeMismatch);
  EXPECT_TRUE(
      log.contains("elementwise_select_16:121::ERROR:All input dims must match condition or be scalar. Found "
                   "cond:[1,2,8,16], x:[1,2,8,32], y:[1,2,8,16]"));
  // Here the inputs agree with each other, and only the output's depth of 17 against their 16 is
  // at fault.
  EXPECT_EQ(run_op("ElementwiseSelect.fp16@ce.cB.ce*2", {{"ce", {1, 2, 8, 17}}}, {cond, y, y}).status, kShapeMismatch);
}

// The mask's bytes rearranged into the lanes of a row of float16 blocks, then applied to every row and batch.
TEST(Float16Select, PreparedMask) {
  // Five columns take two groups of four and 40 channels take two blocks of 32, which makes four
  // chunks of 128 bytes, the 512 of the output.
  const TensorSpec mask_spec{"fB", {1, 1, 5, 40}};
  const HostTensor mask = HostTensor::random(mask_spec, 7, 0, 1);
  const OpRun prepared =
      run_op("ElementwiseSelect.fp16.constmask_constscalar.mask_prep@fB*2", {{"fB", {1, 1, 1, 512}}}, {mask});
  ASSERT_EQ(prepared.status, 0);
  const std::vector<double> chunks = prepared.output().codes();
  // Chunk (column group, depth block) = 2 g + c; column w of a group lies at 64 (w / 2) + w % 2, channel j at 2 j.
  const auto at = [&](int w, int d) {
    // For w = 3 and d = 33 the chunk is 0 * 2 + 1 = 1, and the byte is 128 + 64 + 2 + 1 = 195.
    return chunks[(w / 4 * 2 + d / 32) * 128 + (w % 4) / 2 * 64 + d % 32 * 2 + w % 2];
  };
  for (int w = 0; w < 5; ++w) {
    for (int d = 0; d < 40; ++d) ASSERT_EQ(at(w, d), mask.value({0, 0, w, d})) << w << " " << d;
  }
  // Column 5 and channel 40 lie inside the chunks but outside the mask, and must read as 0, so
  // that they choose the fill value.
  EXPECT_EQ(at(5, 0), 0);
  EXPECT_EQ(at(4, 39 + 1), 0);
  // A mask without rows has no columns to read, and leaves the chunks as they were.
  const HostTensor filled = HostTensor::from_codes({"fB", {1, 1, 1, 512}}, std::vector<double>(512, 9));
  // The output is an alias of a preset tensor of nines, which lets the test tell bytes left alone
  // from bytes written as zeros.
  GraphWriter graph;
  const TensorId chunks_id = graph.preset(filled);
  graph.op_with_outputs("ElementwiseSelect.fp16.constmask_constscalar.mask_prep@fB*2",
                        {{filled.spec(), {.alias_of = chunks_id}}},
                        {graph.preset(HostTensor::random({"fB", {0, 1, 5, 40}}, 7))});
  const Inspection empty = inspect(graph);
  ASSERT_EQ(empty.status, 0);
  EXPECT_THAT(empty[chunks_id].codes(), ::testing::Each(9.0));

  // Heights of 6 and 11 and a batch of 2 show that the mask's single row serves each row and batch
  // of x.
  for (const Dims& dims : {Dims{1, 6, 5, 40}, Dims{2, 11, 5, 40}}) {
    const HostTensor x = HostTensor::random({"ce", dims, {}, {0, 3, 1, 5}}, 8, -4, 4);
    const OpRun run = run_op("ElementwiseSelect.fp16.constmask_constscalar.tcm@Ce.FB.ce.Fe", {{"Ce", dims}},
                             {prepared.output().as(prepared.output().spec().as("FB")), x, single_value("Fe", -7)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& i) {
      return mask.value({0, 0, i[2], i[3]}) != 0 ? x.value(i) : -7.0;
    }),
              0);
  }
  // A mask that does not cover x's columns.
  const HostTensor wide = HostTensor::random({"ce", {1, 2, 9, 40}}, 9);
  // Nine columns need three groups, or 3 * 2 * 128 = 768 bytes, and the prepared mask has 512.
  EXPECT_EQ(run_op("ElementwiseSelect.fp16.constmask_constscalar@ce.fB.ce.fe", {{"ce", wide.dims()}},
                   {prepared.output(), wide, single_value("fe", 1)})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

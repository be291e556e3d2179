/*
 * Checks the ops that unfold channels into blocks of pixels, in both channel orders.
 * depth_source() is the shared model: it names the input element behind an output element, and the
 * value tests compare each output with it. The plain ops take their block as floats, the fast ones
 * as integers, hence block_of() and int_block(). Log lines tell whether a fast op used its own
 * path or the reference, and refusals must leave the output untouched.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kFailed = -1;

// Takes doubles so that tests can pass 2.9, which acts as 2, or a NaN, which must be refused.
HostTensor block_of(double height, double width) {
  return HostTensor::from_values({"ff", {1, 1, 1, 2}}, {height, width});
}

bool untouched(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// The input element of output element o, by the channel orders' index formulas.
Index depth_source(const Index& o, int bh, int bw, int out_depth, bool crd) {
  const int position = (o[1] % bh) * bw + o[2] % bw;
  const int channel = crd ? o[3] * bh * bw + position : position * out_depth + o[3];
  return {o[0], o[1] / bh, o[2] / bw, channel};
}

struct DepthCase {
  TensorSpec in;
  int bh, bw;
  Quantization out_quant;
  Dims out_pad = {};
  Dims crop = {};  // the output's height and width, and its depth if given, where it crops
};

TEST(DepthToSpace, BothOrdersMatchTheIndexFormulasInEveryLayout) {
  // Where the encoding changes here, the output's step is half the input's, so a value within
  // range lands on a code exactly and an error of 0 can be demanded.
  const DepthCase cases[] = {
      {{"ff", {2, 3, 4, 12}}, 2, 2, {}},
      {{"ff", {1, 2, 5, 18}}, 3, 2, {}},
      {{"fB", {2, 3, 3, 12}, {3, 0.5f}}, 1, 3, {1, 0.25f}},
      {{"CB", {2, 5, 7, 160}, {7, 0.5f}, {0, 3, 5, 0}}, 2, 2, {7, 0.5f}, {0, 3, 5, 0}},
      {{"CB", {1, 4, 3, 80}, {7, 0.5f}}, 2, 2, {7, 0.5f}, {0, 1, 2, 0}},
      {{"cH", {2, 4, 3, 40}, {100, 2}}, 2, 2, {100, 2}, {0, 5, 3, 0}},
      {{"fH", {1, 2, 2, 24}, {100, 2}}, 2, 3, {90, 1}},
      {{"ce", {1, 3, 2, 40}}, 2, 2, {}},
      {{"fe", {2, 3, 2, 8}}, 1, 2, {}},
      // Channels every third or second apart, more of them than a vector holds.
      {{"fB", {1, 2, 2, 120}, {3, 0.5f}}, 1, 3, {3, 0.5f}},
      {{"fH", {1, 2, 2, 66}, {100, 2}}, 1, 2, {100, 2}},
      {{"CB", {1, 5, 6, 40}, {7, 0.5f}}, 2, 2, {7, 0.5f}, {}, {9, 11}},
      // Fewer channels than the block gives: the block position steps by the output's depth.
      {{"ff", {1, 2, 3, 12}}, 2, 2, {}, {}, {4, 6, 2}},
      {{"cB", {1, 3, 2, 80}, {7, 0.5f}}, 2, 2, {7, 0.5f}, {}, {6, 4, 7}},
  };
  for (const bool crd : {false, true}) {
    for (const DepthCase& c : cases) {
      const HostTensor in = HostTensor::random(c.in, 7);
      Dims dims = {c.in.dims[0], c.in.dims[1] * c.bh, c.in.dims[2] * c.bw, c.in.dims[3] / (c.bh * c.bw)};
      // A crop replaces height, width and optionally depth; the batch count stays. {9, 11}
      // therefore keeps the depth of 40 / 4 = 10.
      if (!c.crop.empty()) std::copy(c.crop.begin(), c.crop.end(), dims.begin() + 1);
      // Taken after the crop, because the default order steps by the depth really written. With 12
      // channels, a 2x2 block and a depth cropped from 3 to 2, the last channel read is 3 * 2 + 1
      // = 7, not 11.
      const uint32_t depth = dims[3];
      const TensorSpec out_spec{c.in.type, dims, c.out_quant, c.out_pad};
      const std::string name = crd ? "DepthToSpace_crd@" : "DepthToSpace@";
      const OpRun run = run_op(name + c.in.type + "*2.t", {out_spec}, {in, block_of(c.bh, c.bw)});
      ASSERT_EQ(run.status, 0) << name << c.in.type;
      EXPECT_EQ(run.output().largest_error(
                    [&](const Index& o) { return in.value(depth_source(o, c.bh, c.bw, int(depth), crd)); }),
                0)
          << name << c.in.type << " block " << c.bh << "x" << c.bw;
    }
  }
}

TEST(DepthToSpace, EightChannelsIntoATwoByTwoBlock) {
  // Values equal their channel numbers, so the expected lists below read as lists of source
  // channels.
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 1, 8}}, {0, 1, 2, 3, 4, 5, 6, 7});
  const OpRun dcr = run_op("DepthToSpace@t*3", {{"ff", {1, 2, 2, 2}}}, {in, block_of(2, 2)});
  const OpRun crd = run_op("DepthToSpace_crd@t*3", {{"ff", {1, 2, 2, 2}}}, {in, block_of(2.9, 2)});
  ASSERT_EQ(dcr.status, 0);
  ASSERT_EQ(crd.status, 0);
  // Pixels (0,0), (0,1), (1,0), (1,1), two channels each; a block of 2.9 acts as 2.
  EXPECT_THAT(dcr.output().values(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(crd.output().values(), ElementsAre(0, 4, 1, 5, 2, 6, 3, 7));
}

TEST(DepthToSpace, RequantizesWithTiesToEven) {
  // A 1x1 block moves nothing, which leaves the rounding alone: 11 and 13 stand for 0.5 and 1.5
  // and go to the even codes 0 and 2, 0 stands for -5 and is clipped to 0, and 255 stands for
  // 122.5 and becomes 122.
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 4}, {10, 0.5f}}, {11, 13, 0, 255});
  for (const char* name : {"DepthToSpace@fB*2.t", "DepthToSpace_crd@fB*2.t", "DepthToSpace@t*3"}) {
    const OpRun run = run_op(name, {{"fB", {1, 1, 1, 4}, {0, 1}}}, {in, block_of(1, 1)});
    ASSERT_EQ(run.status, 0) << name;
    EXPECT_THAT(run.output().codes(), ElementsAre(0, 2, 0, 122)) << name;
  }
}

TEST(DepthToSpace, RefusesBadBlocksAndOutputsBeforeWriting) {
  struct Case {
    TensorSpec in;
    double bh, bw;
    Dims out;
    int32_t status;
    std::string dcr_line, crd_line;
  };
  const std::string block_error = "::ERROR:Block size must be greater than or equal to 1.";
  // Block errors and shape errors have different statuses. Zero, negative and NaN blocks must fail
  // before they are used as divisors. Batch counts have to match, so one batch from two is
  // refused, although rows, columns and channels may be cropped. The last case passes the
  // divisibility test, since 0 channels divide by anything, and is left to the shape check, whose
  // product would be about 2^67.
  const Case cases[] = {
      {{"ff", {1, 1, 1, 10}},
       2,
       2,
       {1, 2, 2, 2},
       kFailed,
       "depth_to_space:38::ERROR:The depth size of the input tensor 10 must be divisible by block_size 2 * block_size "
       "2",
       "depth_to_space:76::ERROR:The depth size of the input tensor 10 must be divisible by block_size 2 * block_size "
       "2"},
      {{"ff", {1, 1, 1, 4}},
       0,
       2,
       {1, 1, 1, 4},
       kFailed,
       "depth_to_space:33" + block_error,
       "depth_to_space:71" + block_error},
      {{"ff", {1, 1, 1, 4}},
       2,
       NAN,
       {1, 2, 2, 1},
       kFailed,
       "depth_to_space:33" + block_error,
       "depth_to_space:71" + block_error},
      {{"ff", {1, 1, 1, 4}},
       -2,
       1,
       {1, 2, 2, 1},
       kFailed,
       "depth_to_space:33" + block_error,
       "depth_to_space:71" + block_error},
      // Outputs that would read beyond the input.
      {{"ff", {1, 2, 2, 8}}, 2, 2, {1, 5, 4, 2}, kShapeMismatch, "", ""},
      {{"ff", {1, 2, 2, 8}}, 2, 2, {1, 4, 4, 3}, kShapeMismatch, "", ""},
      {{"ff", {2, 2, 2, 8}}, 2, 2, {1, 4, 4, 2}, kShapeMismatch, "", ""},
      // No channels to give, in blocks whose channel count times the output's overflows 64 bits.
      {{"ff", {1, 1, 1, 0}}, 2147483647, 2147483647, {1, 1, 1, 32}, kShapeMismatch, "", ""},
  };
  for (const Case& c : cases) {
    for (const bool crd : {false, true}) {
      const LogCapture log;
      const OpRun run = run_op(crd ? "DepthToSpace_crd@ff*2.t" : "DepthToSpace@ff*2.t", {{"ff", c.out}},
                               {HostTensor::random(c.in, 1), block_of(c.bh, c.bw)});
      EXPECT_EQ(run.status, c.status) << c.bh << " " << c.bw;
      EXPECT_TRUE(untouched(run.output()));
      EXPECT_TRUE(log.contains(crd ? c.crd_line : c.dcr_line)) << log.text();
      // The warning is expected even for refused calls, so it has to be logged before or despite
      // the failure.
      EXPECT_TRUE(log.contains(crd ? ":67:WARNING:Depth to space using reference code!" : ":29:WARNING:Depth to space"))
          << log.text();
    }
  }
}

HostTensor int_block(int height, int width) {
  return HostTensor::from_values({"fi", {1, 1, 1, 2}}, {double(height), double(width)});
}

TEST(DepthToSpaceFast, BlocksOfTwoByTwoOnAlignedInputsRunQuietly) {
  // crd picks the channel order of the expected values, and quiet says that no reference warning
  // may appear. out_type serves the short form, which reads a chunked type and writes a flat one.
  struct Case {
    std::string op;
    TensorSpec in;
    int bh, bw;
    bool crd, quiet;
    std::string out_type = "";  // the input's type where empty
  };
  // Falling back is allowed here but must still give exact values. Blocks other than 2x2 do so, as
  // do flat inputs and some paddings: for CB, 8 rows and 16 columns stay quiet while 4 rows do
  // not; for 16-bit types, 4 columns stay quiet with ce while 2 do not with CH.
  const Case cases[] = {
      {"d2s_crd_opt@cB*2.fi", {"cB", {2, 5, 7, 40}, {3, 0.5f}}, 2, 2, true, true},
      {"d2s_crd_opt@CB*2.fi", {"CB", {1, 5, 7, 40}, {3, 0.5f}, {0, 8, 16, 0}}, 2, 2, true, true},
      {"d2s_crd_opt@cB*2.fi", {"cB", {1, 5, 7, 40}, {3, 0.5f}, {0, 4, 0, 0}}, 2, 2, true, false},
      {"d2s_crd_opt@cB*2.fi", {"cB", {1, 3, 4, 36}, {3, 0.5f}}, 3, 3, true, false},
      {"d2s_crd_opt@cH*2.fi", {"cH", {1, 3, 4, 8}, {9, 1}}, 2, 1, true, false},
      {"d2s_crd_opt@CH*2.fi", {"CH", {1, 3, 5, 64}, {9, 1}, {0, 0, 2, 0}}, 2, 2, true, false},
      {"d2s_crd_opt@ce*2.fi", {"ce", {1, 3, 5, 64}, {}, {0, 0, 4, 0}}, 2, 2, true, true},
      {"d2s_crd_opt@fH*2.fi", {"fH", {2, 3, 2, 12}, {9, 1}}, 2, 2, true, false},
      {"d2s_dcr_opt@cH*2.fi", {"cH", {2, 3, 5, 24}, {9, 1}}, 2, 2, false, true},
      {"d2s_dcr_opt@CH*2.fi", {"CH", {1, 2, 3, 200}, {9, 1}}, 2, 2, false, true},
      {"d2s_dcr_opt@t*2.fi", {"ff", {1, 2, 3, 12}}, 2, 3, false, false},
      {"d2s_crd.shortD.flatout@fB.cB.fi", {"cB", {2, 3, 5, 16}, {3, 0.5f}}, 2, 2, true, true, "fB"},
      {"d2s_crd.shortD.flatout@FH.CH.fi", {"CH", {1, 4, 3, 8}, {9, 1}, {0, 1, 2, 0}}, 2, 2, true, true, "FH"},
      {"d2s_crd.shortD.flatout@fe.ce.fi", {"ce", {1, 4, 3, 12}}, 1, 3, true, false, "fe"},
      {"d2s_crd.shortD.flatout@t*2.fi", {"fB", {1, 3, 5, 8}, {3, 0.5f}}, 2, 2, true, false},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 4);
    const uint32_t depth = c.in.dims[3] / (c.bh * c.bw);
    const TensorSpec out{c.out_type.empty() ? c.in.type : c.out_type,
                         {c.in.dims[0], c.in.dims[1] * c.bh, c.in.dims[2] * c.bw, depth},
                         c.in.quant};
    const LogCapture log;
    const OpRun run = run_op(c.op, {out}, {in, int_block(c.bh, c.bw)});
    ASSERT_EQ(run.status, 0) << c.op;
    EXPECT_EQ(run.output().largest_error(
                  [&](const Index& o) { return in.value(depth_source(o, c.bh, c.bw, int(depth), c.crd)); }),
              0)
        << c.op;
    // The reference announces itself from a different line for each order and for the short form,
    // so one match among the three is enough.
    const bool announced = log.contains("depth_to_space:67:WARNING") || log.contains("depth_to_space:29:WARNING") ||
                           log.contains("depth_to_space:284:WARNING");
    EXPECT_EQ(announced, !c.quiet) << c.op << log.text();
  }
}

TEST(DepthToSpaceFast, TheDcrFormRefusesOtherBlocksAndTheShortFormRequantizes) {
  struct Case {
    int bh, bw;
    const char* line;
    Dims pad = {};
  };
  // Unlike the crd form, which falls back for a 3x3 block, the typed dcr form fails outright.
  // Width and height are refused with different messages, and a start at column 2 gets the same
  // one as a height of 3. The output shape fits a 2x2 block throughout, 24 / 4 = 6 channels.
  for (const Case& c : {Case{2, 3, "depth_to_space:237::ERROR:Fatal error in d2s_dcr_opt_impl function"},
                        Case{3, 2, "depth_to_space:190::ERROR:Fatal error in d2s_dcr_bsw2 function"},
                        // An input that starts inside a block of columns.
                        Case{2, 2, "depth_to_space:190::ERROR:Fatal error in d2s_dcr_bsw2 function", {0, 0, 2, 0}}}) {
    const HostTensor in = HostTensor::random({"cH", {1, 2, 2, 24}, {9, 1}, c.pad}, 2);
    const LogCapture log;
    const OpRun run = run_op("d2s_dcr_opt@cH*2.fi", {{"cH", {1, 4, 4, 6}, {9, 1}}}, {in, int_block(c.bh, c.bw)});
    EXPECT_EQ(run.status, kFailed);
    EXPECT_TRUE(untouched(run.output()));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  const HostTensor codes = HostTensor::from_codes({"cB", {1, 1, 1, 4}, {10, 0.5f}}, {11, 13, 0, 255});
  const LogCapture log;
  // The encoding changes from {10, 0.5} to {0, 1}, which the reference handles with ties to even,
  // so the codes match those of the plain ops: 122.5 again becomes 122.
  const OpRun run = run_op("d2s_crd.shortD.flatout@fB.cB.fi", {{"fB", {1, 1, 1, 4}, {0, 1}}}, {codes, int_block(1, 1)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(0, 2, 0, 122));
  EXPECT_TRUE(log.contains("depth_to_space:284:WARNING:d2s_crd.shortD.flatout using reference codes"));
}

}  // namespace
}  // namespace vrek::testing

#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace onehot_cases {

using ::testing::Each;

HostTensor indices(const Dims& dims, const std::vector<double>& values, const std::string& type = "Fi") {
  return HostTensor::from_values({type, dims}, values);
}
HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// Indices [1, 2, 3, 1] along the depth: output [2, 3, 1, depth].
TEST(OnehotFp16, EachIndexInRangeSetsOnePlaceOnEveryLayout) {
  const HostTensor list = indices({1, 2, 3, 1}, {0, 4, 5, -1, 2, 2});
  for (const std::string signature :
       {"Onehot.fp16.tcm@Fe.Fi.t*4", "Onehot.fp16.tcm@ce.Fi.t*4", "Onehot.fp16.tcm@Ce.fi.t*4"}) {
    const std::string type = signature.substr(signature.find('@') + 1, 2);
    const OpRun run = run_op(signature, {{type, {2, 3, 1, 5}}},
                             {type.find('f') == std::string::npos && signature.find(".fi") != std::string::npos
                                  ? list.as({"fi", list.dims()})
                                  : list,
                              real(5), real(4), real(1.5), real(-0.25)});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<int> set = {0, 4, -1, -1, 2, 2};  // 5 is the depth and -1 none: their runs stay off
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return set[o[0] * 3 + o[1]] == o[3] ? 1.5 : -0.25; }), 0)
        << signature;
  }
}

TEST(OnehotFp16, TheAxisValueChoosesTheOutputAxisOrOnlyWarns) {
  const HostTensor list = indices({1, 1, 1, 2}, {1, 0});
  // Axis 1.0 is output axis 0: [depth 3, 1, 1, 2].
  const OpRun first =
      run_op("Onehot.fp16.tcm@Fe.Fi.t*4", {{"Fe", {3, 1, 1, 2}}}, {list, real(3), real(1), real(7), real(0)});
  EXPECT_EQ(first.output().largest_error([](const Index& o) { return (o[3] == 0 ? 1 : 0) == o[0] ? 7 : 0; }), 0);
  // The axis is cut from (a + 3) - 4 in float: 1.9999999 + 3 rounds to 5, which makes output axis 1.
  const OpRun rounded =
      run_op("Onehot.fp16.tcm@Fe.Fi.t*4", {{"Fe", {1, 3, 1, 2}}}, {list, real(3), real(1.9999999), real(7), real(0)});
  EXPECT_EQ(rounded.output().largest_error([](const Index& o) { return (o[3] == 0 ? 1 : 0) == o[1] ? 7 : 0; }), 0);
  for (const double axis : {0.0, 5.0}) {
    const LogCapture log;
    const OpRun none =
        run_op("Onehot.fp16.tcm@Fe.Fi.t*4", {{"Fe", {1, 1, 2, 3}}}, {list, real(3), real(axis), real(7), real(0)});
    EXPECT_EQ(none.status, 0);
    EXPECT_THAT(none.output().values(), Each(0.0));
    EXPECT_TRUE(log.contains("Invalid axis, setting all values to off_value")) << axis;
  }
  // No index in range: no warning.
  const LogCapture quiet;
  run_op("Onehot.fp16.tcm@Fe.Fi.t*4", {{"Fe", {1, 1, 2, 3}}},
         {indices({1, 1, 1, 2}, {3, -4}), real(3), real(0), real(7), real(0)});
  EXPECT_FALSE(quiet.contains("Invalid axis"));
}

TEST(OnehotFp16, ADepthSliceCoversItsOwnIndices) {
  const HostTensor list = indices({1, 1, 1, 3}, {1200, 999, 1500});
  const OpRun run = run_op("Onehot.fp16.dsplit.tcm@Fe.Fi.t*5", {{"Fe", {1, 1, 3, 500}}},
                           {list, real(500), real(4), real(1), real(0), real(1000)});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([](const Index& o) { return o[2] == 0 && o[3] == 200 ? 1 : 0; }), 0);
  // A start and a depth at the ends of the range that a float saturates to cover no index, and set nothing.
  const OpRun far = run_op("Onehot.fp16.dsplit.tcm@Fe.Fi.t*5", {{"Fe", {1, 1, 3, 500}}},
                           {list, real(-3e38), real(4), real(1), real(0), real(-3e38)});
  ASSERT_EQ(far.status, 0);
  EXPECT_THAT(far.output().values(), Each(0.0));
  // Indices pass through float: past 2^24, 2^24 + 1 is 2^24 and 2^24 + 3 is 2^24 + 4.
  const OpRun coarse =
      run_op("Onehot.fp16.dsplit.tcm@Fe.Fi.t*5", {{"Fe", {1, 1, 2, 8}}},
             {indices({1, 1, 1, 2}, {16777217, 16777219}), real(8), real(4), real(1), real(0), real(16777216)});
  ASSERT_EQ(coarse.status, 0);
  EXPECT_EQ(coarse.output().largest_error([](const Index& o) { return o[3] == 4 * o[2] ? 1 : 0; }), 0);
}

TEST(OnehotTyped, CodesOfTheOutputAndARequantizedOnValue) {
  // The on value 0.1 * 3 is 0.3 in float, which is code 4915.2 at step 2^-14; its float16 rounding, 1229 * 2^-12, is
  // code 4916 exactly.
  const HostTensor on = HostTensor::from_codes({"fH", {1, 1, 1, 1}, {0, 0.1f}}, {3});
  const HostTensor off = HostTensor::from_codes({"fH", {1, 1, 1, 1}, {5, 1}}, {77});
  const OpRun run = run_op("Onehot.non.tcm.opt@FH.Fi.t*2.fH*2", {{"FH", {1, 1, 2, 2}, {0, 1.0f / 16384}}},
                           {indices({1, 1, 1, 2}, {1, 7}), real(2), real(4), on, off});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().code({0, 0, 0, 0}), 77);
  EXPECT_EQ(run.output().code({0, 0, 0, 1}), 4916);
  EXPECT_EQ(run.output().code({0, 0, 1, 0}), 77);
  EXPECT_EQ(run.output().code({0, 0, 1, 1}), 77);
  // An on value whose zero point lies at the far end of the codes: code 2 stands for (2 + 2^31 - 1) * 2^-30, 2.0 in
  // float16, which is code 32768 of the output.
  const HostTensor far_on = HostTensor::from_codes({"fH", {1, 1, 1, 1}, {-2147483647, 1.0f / (1 << 30)}}, {2});
  const OpRun far = run_op("Onehot.non.tcm.opt@FH.Fi.t*2.fH*2", {{"FH", {1, 1, 1, 2}, {0, 1.0f / 16384}}},
                           {indices({1, 1, 1, 1}, {1}), real(2), real(4), far_on, off});
  ASSERT_EQ(far.status, 0);
  EXPECT_EQ(far.output().code({0, 0, 0, 1}), 32768);
  // 8-bit outputs clamp; float16 ones copy their on value's bits.
  const OpRun bytes = run_op(
      "Onehot.non.tcm.opt@fB.fi.t*2.fB*2", {{"fB", {1, 1, 1, 2}, {0, 0.001f}}},
      {indices({1, 1, 1, 1}, {0}, "fi"), real(2), real(4), HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 1}}, {200}),
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 1}}, {9})});
  EXPECT_EQ(bytes.output().codes(), (std::vector<double>{255, 9}));
  const OpRun halves =
      run_op("Onehot.non.tcm.opt@fe.Fi.t*2.fe*2", {{"fe", {1, 1, 1, 2}}},
             {indices({1, 1, 1, 1}, {1}), real(2), real(4), HostTensor::from_values({"fe", {1, 1, 1, 1}}, {-2.5}),
              HostTensor::from_values({"fe", {1, 1, 1, 1}}, {0.5})});
  EXPECT_EQ(halves.output().values(), (std::vector<double>{0.5, -2.5}));
  // The requantized code rounds half to even: 0.625 / 0.25 = 2.5 is code 2; 16-bit signed codes round too: -0.7 is
  // -0.7001953 in float16, code -2.8 at step 0.25, which is -3; and unsigned ones clamp at 0.
  const struct {
    const char* signature;
    TensorSpec on;
    double code, expected;
  } rounding[] = {
      {"Onehot.non.tcm.opt@FH.Fi.t*2.fH*2", {"fH", {1, 1, 1, 1}, {0, 0.125f}}, 5, 2},
      {"Onehot.non.tcm.opt@Fh.Fi.t*2.fh*2", {"fh", {1, 1, 1, 1}, {0, 0.1f}}, -7, -3},
      {"Onehot.non.tcm.opt@fB.Fi.t*2.fB*2", {"fB", {1, 1, 1, 1}, {10, 1}}, 0, 0},  // -10 clamps to code 0
  };
  for (const auto& r : rounding) {
    const std::string signature = r.signature, type = signature.substr(signature.find('@') + 1, 2);
    const OpRun run = run_op(signature, {{type, {1, 1, 1, 2}, {0, 0.25f}}},
                             {indices({1, 1, 1, 1}, {1}), real(2), real(4), HostTensor::from_codes(r.on, {r.code}),
                              HostTensor::from_codes(r.on, {0})});
    ASSERT_EQ(run.status, 0) << r.signature;
    EXPECT_EQ(run.output().codes(), (std::vector<double>{0, r.expected})) << r.signature;
  }
}

TEST(OnehotFp16, RefusesIndicesAndDepthsThatLeaveTheOutput) {
  const auto status = [](const Dims& out, const Dims& list_dims, double depth) {
    return run_op("Onehot.fp16.tcm@Fe.Fi.t*4", {{"Fe", out}},
                  {indices(list_dims, std::vector<double>(list_dims[1] * list_dims[2] * list_dims[3], 1)), real(depth),
                   real(4), real(1), real(0)})
        .status;
  };
  EXPECT_EQ(status({1, 2, 3, 4}, {1, 1, 2, 3}, 4), 0);
  EXPECT_EQ(status({1, 2, 3, 4}, {1, 1, 2, 3}, 5), kShapeMismatch);
  EXPECT_EQ(status({1, 2, 3, 4}, {1, 1, 3, 3}, 4), kShapeMismatch);
}

}  // namespace onehot_cases
}  // namespace vrek::testing

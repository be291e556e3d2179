// L2 normalization and log-softmax against double precision, in every layout and reduction case.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/reduction_records.h"

namespace vrek::testing {
namespace {

// The host's view of the groups, except where a test is about the words themselves.
HostTensor l2_params(std::vector<double> words) {
  words.resize(6, 0);
  return HostTensor::from_values({"fi", {1, 1, 1, 6}}, words);
}

HostTensor l2_view(const Dims& dims, uint32_t mask) { return ReductionView{dims, mask}.record(); }

const HostTensor kNoFloor = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0});

TEST(L2Norm, GroupsTrackDoublePrecision) {
  struct Case {
    const char* signature;
    TensorSpec spec;
    uint32_t mask;               // the reduced axes
    std::vector<double> params;  // words written by hand, or the host's view if empty
  };
  const Quantization bytes{120, 0.1f}, words{30000, 0.001f};
  const Case cases[] = {
      {"L2Norm_opt_flat@fB*2.fi.ff", {"fB", {2, 3, 5, 130}, bytes}, 8},
      {"L2Norm_opt_flat@fB*2.fi.ff", {"fB", {2, 3, 5, 7}, bytes}, 4},
      // Lanes kept behind both reduced runs, in two outer slices: both are done.
      {"L2Norm_opt_flat@fB*2.fi.ff", {"fB", {2, 3, 5, 7}, bytes}, 4, {2, 1, 3, 5, 7}},
      {"L2Norm_opt_flat@fH*2.fi.ff", {"fH", {2, 3, 5, 70}, words}, 6},
      {"L2Norm_opt@fH*2.fi.ff", {"fH", {2, 3, 5, 7}, words}, 10},
      {"L2Norm_opt_flat@cB*2.fi.ff", {"cB", {2, 3, 9, 40}, bytes, {0, 1, 3, 0}}, 8},
      {"L2Norm_opt@cH*2.fi.ff", {"cH", {3, 2, 5, 40}, words, {0, 1, 1, 0}}, 1},
      {"L2Norm_opt@cH*2.fi.ff", {"cH", {2, 11, 5, 40}, words}, 2},
      {"L2Norm_opt@cH*2.fi.ff", {"cH", {2, 3, 9, 40}, words}, 4},
      {"L2Norm_opt_flat@cH*2.fi.ff", {"cH", {2, 9, 6, 33}, words}, 6},
      {"L2Norm_opt@cH*2.fi.ff", {"cH", {2, 3, 5, 70}, words}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature + std::string(" mask ") + std::to_string(c.mask));
    const bool wide = c.spec.type[1] == 'H';
    const Quantization out_quant = wide ? Quantization{32768, 1.0f / 30000} : Quantization{128, 1.0f / 120};
    const TensorSpec out_spec{c.spec.type, c.spec.dims, out_quant, c.spec.pad};
    const HostTensor in = HostTensor::random(c.spec, 17);
    const HostTensor view = c.params.empty() ? l2_view(c.spec.dims, c.mask) : l2_params(c.params);
    const OpRun run = run_op(c.signature, {out_spec}, {in, view, kNoFloor});
    ASSERT_EQ(run.status, 0);
    for_each_index(c.spec.dims, [&](const Index& o) {
      double squares = 0;
      for_each_index(c.spec.dims, [&](const Index& i) {
        for (size_t axis = 0; axis < 4; ++axis) {
          if (!(c.mask >> axis & 1) && i[axis] != o[axis]) return;
        }
        squares += std::pow(in.code(i) - c.spec.quant.offset, 2);
      });
      const double y = (in.code(o) - c.spec.quant.offset) / std::sqrt(squares) / out_quant.step + out_quant.offset;
      // Codes are truncated, and two Newton steps leave a relative error of some 1e-5.
      ASSERT_NEAR(run.output().code(o), std::clamp(y, 0.0, wide ? 65535.0 : 255.0),
                  1.0 + 2e-5 * std::abs(y - out_quant.offset))
          << ::testing::PrintToString(o);
    });
  }
}

TEST(L2Norm, EdgesAndRefusals) {
  // A group of codes at the input's zero writes the output's zero.
  const TensorSpec spec{"cB", {1, 2, 3, 40}, {77, 0.1f}}, out{"cB", {1, 2, 3, 40}, {5, 0.01f}};
  const OpRun zero =
      run_op("L2Norm_opt_flat@cB*2.fi.ff", {out},
             {HostTensor::from_codes(spec, std::vector<double>(240, 77)), l2_view(spec.dims, 8), kNoFloor});
  ASSERT_EQ(zero.status, 0);
  EXPECT_THAT(zero.output().codes(), ::testing::Each(5.0));
  // Cases without a pass answer 7 and say so.
  const std::pair<const char*, int> unsupported[] = {{"cB", 6}, {"cH", 3}, {"cH", 5}, {"cH", 7}, {"cH", 0}, {"cH", 9}};
  for (const auto& [type, reduced] : unsupported) {
    SCOPED_TRACE(reduced);
    const TensorSpec s{type, {1, 2, 3, 40}};
    const LogCapture log;
    EXPECT_EQ(run_op(std::string("L2Norm_opt_flat@") + type + "*2.fi.ff", {s},
                     {HostTensor::random(s, 1), l2_view(s.dims, uint32_t(reduced)), kNoFloor})
                  .status,
              kUnsupported);
    EXPECT_TRUE(log.contains(std::string("L2Norm case ") + std::to_string(reduced) + " in crouton")) << log.text();
  }
  // A view larger than the tensors is refused.
  const TensorSpec flat{"fB", {1, 2, 3, 4}};
  EXPECT_EQ(
      run_op("L2Norm_opt_flat@fB*2.fi.ff", {flat}, {HostTensor::random(flat, 1), l2_params({2, 2, 3, 4, 1}), kNoFloor})
          .status,
      kShapeMismatch);
}

// The code of beta x - ln(sum of e^(beta x)) over the row, taken from the largest beta x, of either sign.
double log_softmax_code(const HostTensor& in, const Index& at, double beta, const Quantization& out) {
  const int depth = in.dims()[3];
  const auto weighed = [&](int d) { return beta * in.value({at[0], at[1], at[2], d}); };
  double largest = -INFINITY, sum = 0;
  for (int d = 0; d < depth; ++d) largest = std::max(largest, weighed(d));
  for (int d = 0; d < depth; ++d) sum += std::exp(weighed(d) - largest);
  return (beta * in.value(at) - largest - std::log(sum)) / out.step + out.offset;
}

TEST(LogSoftmax, RowsTrackDoublePrecision) {
  for (const char* type : {"fB", "cB", "fH", "cH"}) {
    for (const int depth : {3, 130, 1000}) {
      for (const double beta : {1.0, 0.0}) {
        SCOPED_TRACE(std::string(type) + " " + std::to_string(depth) + " beta " + std::to_string(beta));
        const bool wide = type[1] == 'H';
        const TensorSpec in_spec{type,
                                 {1, 2, 3, uint32_t(depth)},
                                 wide ? Quantization{20000, 0.0002f} : Quantization{100, 0.05f},
                                 type[0] == 'c' ? Dims{0, 1, 2, 0} : Dims{}};
        const Quantization out_quant = wide ? Quantization{65000, 0.0003f} : Quantization{250, 0.08f};
        const HostTensor in = HostTensor::random(in_spec, 3);
        const OpRun run =
            run_op(std::string("LogSoftmax@") + type + "*2.t", {{type, in_spec.dims, out_quant, in_spec.pad}},
                   {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {beta})});
        ASSERT_EQ(run.status, 0);
        for_each_index(in_spec.dims, [&](const Index& at) {
          const double expected = std::clamp(log_softmax_code(in, at, beta, out_quant), 0.0, wide ? 65535.0 : 255.0);
          // A constant row lies within one code of z_out - ln(D) / s_out.
          ASSERT_NEAR(run.output().code(at), expected,
                      beta == 0 ? 1.0
                      : wide    ? 3.0
                                : 2.0)
              << ::testing::PrintToString(at);
        });
      }
    }
  }
}

// Worked rows: with s_in = 1/4 the codes 200 and 196 lie a whole unit apart, so ln S = ln(1 + 1/e) = 0.3133 and, at
// an output step of 0.1, the two codes lie 3.133 and 13.133 below the zero. Those round to 3 and 13 below it, which a
// floor would put one code lower; the approximations move them by less than 0.01.
TEST(LogSoftmax, CodesRoundToTheNearest) {
  for (const char* type : {"fB", "cB", "fH", "cH"}) {
    SCOPED_TRACE(type);
    const double zero = type[1] == 'H' ? 60000 : 250;
    const TensorSpec in_spec{type, {1, 1, 2, 2}, {0, 0.25f}};
    const OpRun run = run_op(
        std::string("LogSoftmax@") + type + "*2.t", {{type, in_spec.dims, {int32_t(zero), 0.1f}}},
        {HostTensor::from_codes(in_spec, {200, 196, 10, 14}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(zero - 3, zero - 13, zero - 13, zero - 3));
  }
}

// Coarse inputs against fine outputs, or a large beta: the 8-bit output shift falls below the four bits of sixteenths
// it keeps, and each code still lies within one of the formula. A row of codes 255 and 254 at an input step of 1 puts
// the second 13.13 output steps of 0.1 below the maximum; a beta of 40 puts it 400 below; and at steps of 0.25 and
// 1/64 the codes 0 and 164 lie 41 apart. A beta of 1024 turns the shift into a left one.
TEST(LogSoftmax, SmallOutputShiftsKeepTheirScale) {
  struct Case {
    float in_step;
    double beta;
    Quantization out;
    std::vector<double> row;
  };
  const Case cases[] = {
      {1.0f, 1.0, {255, 0.1f}, {255, 254}},
      {1.0f, 40.0, {255, 0.1f}, {255, 254}},
      {0.25f, 1.0, {255, 1.0f / 64}, {0, 164, 163, 100}},
      {0.5f, 3.0, {200, 0.01f}, {10, 11, 12, 13}},
      {1.0f, 1024.0, {255, 1.0f / 128}, {7, 8, 0}},
  };
  for (const char* type : {"fB", "FB", "cB", "CB"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + " beta " + std::to_string(c.beta) + " step " + std::to_string(c.out.step));
      const TensorSpec in_spec{type, {1, 1, 1, static_cast<uint32_t>(c.row.size())}, {0, c.in_step}};
      const HostTensor in = HostTensor::from_codes(in_spec, c.row);
      const OpRun run = run_op(std::string("LogSoftmax@") + type + "*2.t", {{type, in_spec.dims, c.out}},
                               {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {c.beta})});
      ASSERT_EQ(run.status, 0);
      for_each_index(in_spec.dims, [&](const Index& at) {
        const double expected = std::clamp(log_softmax_code(in, at, c.beta, c.out), 0.0, 255.0);
        EXPECT_NEAR(run.output().code(at), expected, 1.0) << ::testing::PrintToString(at);
      });
    }
  }
}

// Steps of beta s_in from where the multipliers' shifts turn negative to the largest float, of either sign: every code
// but the row's largest (smallest, for a negative beta) weighs next to nothing, so the sum is the count of those, here
// 1 and 2, and each lies within a code of the formula; the others lie past the lowest code.
TEST(LogSoftmax, CoarseStepsWeighTheExtremeCodesAlone) {
  const std::vector<double> rows = {10, 8, 7, 9, 3, 5, 5, 4};
  for (const char* type : {"fB", "cB", "fH", "cH"}) {
    const bool wide = type[1] == 'H';
    const TensorSpec in_spec{type, {1, 1, 2, 4}, {0, 1.0f}};
    const HostTensor in = HostTensor::from_codes(in_spec, rows);
    const Quantization out{wide ? 60000 : 250, wide ? 1.0f / 4096 : 1.0f / 16};
    for (int exponent = 8; exponent <= 127; exponent += 7) {
      for (const double beta : {std::ldexp(1.0, exponent), -std::ldexp(1.0, exponent)}) {
        SCOPED_TRACE(std::string(type) + " beta " + std::to_string(beta));
        const OpRun run = run_op(std::string("LogSoftmax@") + type + "*2.t", {{type, in_spec.dims, out}},
                                 {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {beta})});
        ASSERT_EQ(run.status, 0);
        for_each_index(in_spec.dims, [&](const Index& at) {
          const double expected = std::clamp(log_softmax_code(in, at, beta, out), 0.0, wide ? 65535.0 : 255.0);
          EXPECT_NEAR(run.output().code(at), expected, 1.0) << ::testing::PrintToString(at);
        });
      }
    }
  }
}

TEST(LogSoftmax, RowsOfAnotherLengthAreRefused) {
  const TensorSpec in{"cB", {1, 2, 3, 40}};
  EXPECT_EQ(run_op("LogSoftmax@cB*2.t", {{"cB", {1, 2, 3, 32}}},
                   {HostTensor::random(in, 1), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0})})
                .status,
            kShapeMismatch);
}

TEST(LogSoftmax, ReferenceFollowsTheFormula) {
  const TensorSpec spec{"ff", {2, 1, 3, 7}};
  const HostTensor in = HostTensor::random(spec, 6);
  const OpRun run = run_op("LogSoftmax@t*3", {spec}, {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.7})});
  ASSERT_EQ(run.status, 0);
  for_each_index(spec.dims, [&](const Index& at) {
    EXPECT_NEAR(run.output().value(at), log_softmax_code(in, at, 1.7, {0, 1.0f}), 1e-5);
  });
}

// Extents whose product passes any count are refused; a zero extent empties every group, however many there are.
TEST(L2Norm, ExtremeExtents) {
  const TensorSpec flat{"fH", {1, 2, 3, 4}};
  const HostTensor in = HostTensor::random(flat, 1);
  constexpr double kLargest = 2147483647;
  EXPECT_EQ(run_op("L2Norm_opt_flat@fH*2.fi.ff", {flat},
                   {in, l2_params({kLargest, kLargest, kLargest, kLargest, 4}), kNoFloor})
                .status,
            kShapeMismatch);
  const OpRun empty = run_op("L2Norm_opt_flat@fH*2.fi.ff", {flat},
                             {in, l2_params({kLargest, 0, kLargest, kLargest, kLargest}), kNoFloor});
  EXPECT_EQ(empty.status, 0);
}

// An output scale so fine that the rounding shift turns into a left shift: every code is pushed past zero, as the
// formula says.
TEST(LogSoftmax, TinyOutputScalesSaturate) {
  const TensorSpec in_spec{"cH", {1, 1, 2, 3}, {100, 1.0f}};
  const HostTensor in = HostTensor::from_codes(in_spec, {100, 100, 100, 103, 100, 90});
  const OpRun run = run_op("LogSoftmax@cH*2.t", {{"cH", in_spec.dims, {100, 1e-30f}}},
                           {in, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::Each(0.0));
}

// Worked groups: the codes 3 and 4 above the zero have a norm of 5, so an output step of 1/12 gives 7.2 and 9.6, which
// every form truncates. The 8-bit blocked form alone puts a floor of 30 under the sum of squares 25, giving 6.57 and
// 8.76. Past the largest code, bytes saturate.
TEST(L2Norm, CodesTruncateAndTheBlockedBytesTakeTheFloor) {
  struct Case {
    const char* signature;
    const char* type;
    double floor;
    std::vector<double> expected;
    int32_t out_zero = 0;
  };
  const Case cases[] = {
      {"L2Norm_opt_flat@fB*2.fi.ff", "fB", 0, {7, 9}},
      {"L2Norm_opt_flat@fH*2.fi.ff", "fH", 0, {7, 9}},
      {"L2Norm_opt@cH*2.fi.ff", "cH", 30, {7, 9}},
      {"L2Norm_opt_flat@cB*2.fi.ff", "cB", 0, {7, 9}},
      {"L2Norm_opt_flat@cB*2.fi.ff", "cB", 30, {6, 8}},
      {"L2Norm_opt_flat@fB*2.fi.ff", "fB", 0, {255, 255}, 250},
      {"L2Norm_opt_flat@cB*2.fi.ff", "cB", 0, {255, 255}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature + std::string(" floor ") + std::to_string(c.floor));
    const TensorSpec spec{c.type, {1, 1, 1, 2}, {50, 0.5f}};
    const OpRun run = run_op(c.signature, {{c.type, spec.dims, {c.out_zero, 1.0f / 12}}},
                             {HostTensor::from_codes(spec, {53, 54}), l2_view(spec.dims, 8),
                              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {c.floor})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::ElementsAreArray(c.expected));
  }
}

}  // namespace
}  // namespace vrek::testing

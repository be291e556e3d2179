#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv/conv_case.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

TEST(ReferenceConvolution, ScalesTheBiasAndLeavesOutTapsBeyondTheInput) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 3, 1}}, {1, 2, 3});
  const HostTensor filter = HostTensor::from_values({"ff", {1, 2, 1, 2}}, {1, -1, 10, -10});
  const HostTensor stride = HostTensor::shape({1, 1, 2, 1}), scales = row_of("ff", {0.5, 0});
  const TensorSpec out{"ff", {1, 1, 2, 2}};
  const auto layer = [&](const std::string& name) {
    return result_of(name + "@ff*3.t*5", out, {in, filter, stride, row_of("ff", {1, 4}), scales, stride, stride})
        .values();
  };

  const LogCapture log;
  EXPECT_EQ(layer("ConvLayer"), (Codes{11, -17, 2, 1}));
  EXPECT_TRUE(log.contains(
      "conv:169:WARNING:ConvLayer using reference code! in(h x w x d)=1x3x1 filt(h x w)=1x2 stride(h x w)=1x2"));
  EXPECT_EQ(layer("ConvLayer_valid_relu"), (Codes{11, 0, 2, 1}));
  EXPECT_EQ(layer("ConvLayer_valid_relu6"), (Codes{6, 0, 2, 1}));
  EXPECT_EQ(result_of("Conv2d_valid@t*5", out, {in, filter, stride, scales}).values(), (Codes{10.5, -21, 1.5, -3}));
  EXPECT_TRUE(fails("Conv2d_valid@t*5", {"ff", {1, 1, 2, 3}}, {in, filter, stride, row_of("ff", {1, 1, 1})}));
  // An input of sizes alone, which claim eight billion values, holds none to convolve, and takes no room.
  EXPECT_EQ(run_op("Conv2d_valid@t*5", {out}, {HostTensor::shape({1, 65536, 65536, 2}), filter, stride, scales}).status,
            kShapeMismatch);
  // An output without elements is left as it is, and takes no room for the half a billion channels it claims.
  EXPECT_EQ(run_op("Conv2d_valid@t*5", {{"ff", {1, 0, 0, (1u << 29) - 1}}}, {in, filter, stride, scales}).status, 0);
}

// A filter of a million columns over an input one column wide: only column 0 lands inside, and only it is visited.
// Out (y) = in (y) + 10 in (y + 1), where row 1 of the filter still lands inside.
TEST(ReferenceConvolution, VisitsOnlyTheTapsInsideTheInput) {
  constexpr uint32_t kRows = 4096, kColumns = 1u << 20;
  const HostTensor in = HostTensor::from_formula({"ff", {1, kRows, 1, 1}}, [](const Index& i) { return i[1] % 7; });
  const HostTensor filter = HostTensor::from_formula({"ff", {2, kColumns, 1, 1}}, [](const Index& i) {
    return i[1] != 0 ? 100.0 : i[0] == 0 ? 1.0 : 10.0;
  });
  const HostTensor stride = HostTensor::shape({1, 1, 1, 1});
  const OpRun run = run_op("ConvLayer@ff*3.t*5", {{"ff", {1, kRows, 1, 1}}},
                           {in, filter, stride, row_of("ff", {0}), row_of("ff", {1}), stride, stride});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error(
                [](const Index& i) { return i[1] % 7 + (i[1] + 1 < int(kRows) ? 10.0 * ((i[1] + 1) % 7) : 0.0); }),
            0);
}

TEST(ReferenceConvolution, AgreesWithTheMatrixUnit) {
  const ConvProblem problem(
      {"", bytes({2, 9, 11, 20}, {0, 1, 2, 0}), {3, 3, 20, 12}, {.stride_height = 2, .stride_width = 2}});
  GraphWriter graph;
  const TensorId in = graph.preset(problem.in), stride = graph.shape({1, 2, 2, 1});
  const TensorId fast = conv(graph, in, problem.layer);
  const TensorId bias = graph.constant(row_of("ff", {problem.layer.biases.begin(), problem.layer.biases.end()}));
  const TensorId ones = graph.constant(filled(channels("ff", 12), 1));
  const TensorId slow = graph.op("ConvLayer@t*8", problem.layer.output,
                                 {in, graph.constant(problem.layer.weights), stride, bias, ones, stride, stride});
  const Inspection run = inspect(graph);
  EXPECT_LE(run[slow].largest_error(problem.formula()), 0.501);
  EXPECT_THAT(run[fast].codes(), ::testing::Pointwise(::testing::DoubleNear(1), run[slow].codes()));
}

}  // namespace
}  // namespace vrek::testing

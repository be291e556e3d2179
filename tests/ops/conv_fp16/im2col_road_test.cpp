// A strided convolution of few channels as the host may write it: the input's patches moved into channels by im2col,
// the filter rearranged to match, and a stride-1 convolution of the two. It must give the sums of the direct one.

#include <gtest/gtest.h>

#include "kernels/float16.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv_fp16/fp16_conv_case.h"

namespace vrek::testing {
namespace {

struct Road {
  const char* name;
  Dims input, filter, im2col, folded_filter;
};

class Fp16Im2col : public ::testing::TestWithParam<Road> {};

HostTensor folded_weights(const HostTensor& filter, const Dims& dims) {
  const OpRun run = run_op("ConvLayer.opt.weights_for_im2col@fe*2", {{"fe", dims}}, {filter});
  EXPECT_EQ(run.status, 0);
  return run.output();
}

// The plain form moves float16 values; the cast form rounds float ones to float16 first, so the direct convolution
// that it must match is the one of the rounded image.
TEST_P(Fp16Im2col, EqualsTheDirectConvolution) {
  const Road& r = GetParam();
  const HostTensor filter = HostTensor::random({"fe", r.filter}, 2, -1, 1);
  const HostTensor floats = HostTensor::random({"ff", r.input}, 3, -2, 2);
  const HostTensor halves = HostTensor::from_formula(
      {"fe", r.input}, [&](const Index& i) { return double{kivra::Float16(static_cast<float>(floats.value(i)))}; });
  const uint32_t height = (r.input[1] - r.filter[0]) / 2 + 1, width = (r.input[2] - r.filter[1]) / 2 + 1;
  Fp16Problem direct{halves.as({"Ce", r.input}),
                     {.weights = filter, .output = {"Ce", {r.input[0], height, width, r.filter[3]}}}};
  for (uint32_t o = 0; o < r.filter[3]; ++o) direct.layer.biases.push_back(static_cast<float>(std::sin(o)));
  direct.layer.stride = 2;
  const auto with_bias = [&](double sum, int o) { return sum + double{kivra::Float16(direct.layer.biases[o])}; };
  EXPECT_LE(direct.error(with_bias), 2);

  Fp16ConvLayer road = direct.layer;
  road.stride = 1;
  road.weights = folded_weights(filter, r.folded_filter);
  for (const auto& [signature, in] : {std::pair{"ConvLayer.opt.inconv_im2col.tcm@Ce.fe.s4.t", halves},
                                      std::pair{"ConvLayer.opt.inconv_im2col_cast.tcm@Ce.ff.s4.t", floats}}) {
    GraphWriter graph;
    const TensorId patches =
        graph.op(signature, {"Ce", r.im2col}, {graph.preset(in), graph.shape(r.filter), graph.shape({1, 2, 2, 1})});
    const TensorId out = conv_fp16(graph, patches, road);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_LE(direct.error_of(run[out], with_bias), 2) << signature;
  }
}

INSTANTIATE_TEST_SUITE_P(Fp16Im2col, Fp16Im2col,
                         ::testing::Values(Road{"3x3x3", {2, 19, 21, 3}, {3, 3, 3, 40}, {2, 9, 10, 32}, {1, 1, 32, 40}},
                                           // Two rows of five columns to a patch, which a 4 x 2 filter combines.
                                           Road{
                                               "7x7x3", {1, 19, 21, 3}, {7, 7, 3, 40}, {1, 10, 9, 32}, {4, 2, 32, 40}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows wider than the filter has outputs get those outputs, the same as rows of their width, and keep the rest.
TEST(Fp16Im2colWeights, RowsWiderThanTheOutputsKeepWhatLiesPast) {
  struct Case {
    Dims filter, folded;
  } const kCases[] = {{{3, 3, 3, 5}, {1, 1, 35, 8}}, {{7, 7, 3, 5}, {4, 2, 32, 8}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.filter));
    const HostTensor filter = HostTensor::random({"fe", c.filter}, 4, -1, 1);
    const uint32_t outputs = c.filter[3];
    const HostTensor narrow = folded_weights(filter, {c.folded[0], c.folded[1], c.folded[2], outputs});
    const OpRun run = run_op("ConvLayer.opt.weights_for_im2col@fe*2", {{"fe", c.folded}}, {filter});
    ASSERT_EQ(run.status, 0);
    const HostTensor& wide = run.output();
    for_each_index(c.folded, [&](const Index& i) {
      if (i[3] < static_cast<int>(outputs)) {
        ASSERT_EQ(wide.code(i), narrow.code(i)) << ::testing::PrintToString(i);
      } else {
        const size_t byte = 2 * (((size_t(i[0]) * c.folded[1] + i[1]) * c.folded[2] + i[2]) * c.folded[3] + i[3]);
        ASSERT_EQ(wide.storage()[byte], kPoison) << ::testing::PrintToString(i);
        ASSERT_EQ(wide.storage()[byte + 1], kPoison) << ::testing::PrintToString(i);
      }
    });
  }
  // The whole window: rows 0-26 hold tap (h, w), channel i at row (3 h + w) 3 + i, and rows 27-34 are zero.
  const HostTensor filter = HostTensor::random({"fe", {3, 3, 3, 5}}, 4, -1, 1);
  const HostTensor wide = run_op("ConvLayer.opt.weights_for_im2col@fe*2", {{"fe", {1, 1, 35, 8}}}, {filter}).output();
  for_each_index({3, 3, 3, 5}, [&](const Index& i) {
    ASSERT_EQ(wide.value({0, 0, (i[0] * 3 + i[1]) * 3 + i[2], i[3]}), filter.value(i));
  });
  for_each_index({1, 1, 8, 5}, [&](const Index& i) { ASSERT_EQ(wide.value({0, 0, 27 + i[2], i[3]}), 0); });
}

TEST(Fp16Im2colCast, RefusesAnOutputWiderThanItsWindows) {
  const OpRun run =
      run_op("ConvLayer.opt.inconv_im2col_cast.tcm@Ce.Ff.s4.t", {{"Ce", {1, 9, 11, 32}}},
             {HostTensor({"Ff", {1, 19, 21, 3}}), HostTensor::shape({3, 3, 3, 8}), HostTensor::shape({1, 2, 2, 1})});
  EXPECT_EQ(run.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks that folding a convolution's neighbouring pixels into channels, with its filter
 * rearranged to match, leaves the result unchanged. The helper folds the filter ahead of time,
 * puts the input folding op into a graph, joins the two with a convolution and measures the output
 * against the unfolded problem. The other tests run a single folding op and check the codes it
 * stores or its refusal of an output shape.
 */
#include "tests/ops/conv/conv_case.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

// Makes a convolution out of an op that folds the input, one that folds the filter, and a layer over their results.
double error_when_folded(const ConvCase& c, const std::string& input_op, const Dims& folded_input,
                         const std::vector<HostTensor>& input_operands, const std::string& filter_op,
                         const Dims& folded_filter, const ConvOptions& options = {}) {
  const ConvProblem problem(c);
  // The copy takes the folded filter, while `problem` keeps the original for error_of. The callers
  // leave `options` at its default even for strided cases, because the fold has already applied
  // the stride.
  ConvLayer layer = problem.layer;
  layer.options = options;
  layer.weights = result_of(filter_op, {"fB", folded_filter, layer.weights.spec().quant}, {layer.weights});

  GraphWriter graph;
  // An op with further operands gets the input as flat "fB", the others get it in its own layout.
  // The operands must follow the input in the order of the op's signature.
  std::vector<TensorId> inputs = {graph.preset(input_operands.empty() ? problem.in : problem.in.as(c.input.as("fB")))};
  for (const HostTensor& operand : input_operands) inputs.push_back(graph.constant(operand));
  const TensorId out = conv(graph, graph.op(input_op, {c.input.type, folded_input, c.input.quant}, inputs), layer);
  return problem.error_of(graph, out);
}

TEST(InputFolding, Im2colMatchesItsWeights) {
  const std::string im2col = "ConvLayer.opt.inconv_im2col.tcmout@CB.fB.s4.t",
                    weights = "ConvLayer.opt.weights_for_im2col@fB*2";
  const HostTensor stride = HostTensor::shape({1, 2, 2, 1});
  const ConvOptions strided{.stride_height = 2, .stride_width = 2};
  // A 3x3 filter at stride 2 fits (19 - 3) / 2 + 1 = 9 times down and (21 - 3) / 2 + 1 = 10 times
  // across. Its 27 values are padded to 32 channels, so a 1x1 filter remains. A 7x7 patch is too
  // big for that: a pixel holds 2 x 5 x 3 = 30 values, and a 4x2 filter gathers the rest.
  EXPECT_LE(error_when_folded({"", bytes({2, 19, 21, 3}), {3, 3, 3, 8}, strided}, im2col, {2, 9, 10, 32},
                              {HostTensor::shape({3, 3, 3, 8}), stride}, weights, {1, 1, 32, 8}),
            1);
  // Two rows of five columns to a patch.
  EXPECT_LE(error_when_folded({"", bytes({1, 19, 21, 3}), {7, 7, 3, 8}, strided}, im2col, {1, 10, 9, 32},
                              {HostTensor::shape({7, 7, 3, 8}), stride}, weights, {4, 2, 32, 8}),
            1);
  // 21 columns give only 10 patches, so an output of 11 is refused.
  EXPECT_TRUE(fails(im2col, {"CB", {1, 9, 11, 32}},
                    {HostTensor({"fB", {1, 19, 21, 3}}), HostTensor::shape({3, 3, 3, 8}), stride}));
}

// A filter without input channels moves nothing, however wide it claims to be.
TEST(InputFolding, Im2colWeightsOfNoChannelsAreTheOffset) {
  const Quantization quant{128, 0.5f};
  const HostTensor out = result_of("ConvLayer.opt.weights_for_im2col@fB*2", {"fB", {1, 1, 32, 2}, quant},
                                   {HostTensor({"fB", {1, (1u << 29) - 1, 0, 2}, quant})});
  // 32 inputs by 2 outputs make 64 elements, each holding the offset 128, the code of real 0.
  EXPECT_EQ(out.codes(), std::vector<double>(64, 128));
}

TEST(InputFolding, Stride4MatchesItsWeights) {
  for (const TensorSpec& in : {bytes({1, 11, 39, 40}, {0, 7, 3, 0}), words({1, 11, 39, 40}, {0, 7, 3, 0})}) {
    // Each of the 9 taps has its 40 channels padded to 64, which gives the depth of 576 and leaves
    // a 1x1 filter.
    EXPECT_LE(error_when_folded({"", in, {3, 3, 40, 8}, {.stride_height = 4, .stride_width = 4}},
                                "ConvLayer.opt.conv3x3s4_s2d.tcm@" + in.type + "*2", {1, 3, 10, 576}, {},
                                "ConvLayer.opt.conv3x3s4_weights@fB*2", {1, 1, 576, 8}),
              1);
  }
}

TEST(InputFolding, PhasesMayBeMirroredOrLag) {
  const HostTensor in = HostTensor::random({"CH", {1, 6, 10, 32}}, 1);
  const std::string name = "ConvLayer_SpaceToDepth_stride2.tcm@CH*2.s4.t";
  const TensorSpec out{"CH", {1, 3, 5, 128}};
  // Output channels split into a row phase (i[3] / 64), a column phase (i[3] / 32 % 2) and a
  // source channel (i[3] % 32). At row 1, column 2, channel 100 with stride 2 and no tiling, that
  // reads row 3, column 5, channel 4. A negative column lies left of the input and must read as 0.
  const auto error = [&](uint32_t column_stride, int tiled, auto column_of) {
    return result_of(name, out, {in, HostTensor::shape({2, column_stride, 1, 1}), integer(tiled)})
        .largest_error([&](const Index& i) {
          const int column = column_of(i[2], i[3] / 32 % 2);
          return column < 0 ? 0 : in.code({0, 2 * i[1] + i[3] / 64, column, i[3] % 32});
        });
  };
  EXPECT_EQ(error(2, 0, [](int x, int odd) { return 2 * x + odd; }), 0);
  EXPECT_EQ(error(2, 1, [](int x, int odd) { return 2 * x + 1 - odd; }), 0);
  // A column stride of 3 makes the odd phase lag one column behind the even one, so at x = 0 it
  // has no source.
  EXPECT_EQ(error(3, 0, [](int x, int odd) { return 2 * x - odd; }), 0);
  // Four phases of 32 channels need a depth of 128.
  EXPECT_TRUE(fails(name, {"CH", {1, 3, 5, 64}}, {in, HostTensor::shape({2, 2, 1, 1}), integer(0)}));
  // An output without columns, which the kernels would take for one with room for all.
  EXPECT_EQ(result_of(name, {"CH", {1, 3, 0, 128}}, {in, HostTensor::shape({2, 2, 1, 1}), integer(0)}).codes(),
            Codes{});
}

// An input whose padding puts its first pixel inside a block folds as the same pixels without padding do.
TEST(InputFolding, Stride2FoldsFromTheFirstPixel) {
  for (const std::string type : {"CB", "CH"}) {
    const TensorSpec plain{type, {1, 9, 11, 40}};
    const HostTensor in = HostTensor::random(plain, 4);
    for (const Dims& stride : {Dims{2, 2, 1, 1}, Dims{1, 2, 1, 1}, Dims{2, 1, 1, 1}, Dims{2, 3, 1, 1}}) {
      const std::string name = "ConvLayer_SpaceToDepth_stride2.tcm@" + type + "*2.s4";
      // A stride of 1 keeps that axis whole, and a column stride of 3 still makes two phases. Each
      // phase takes 64 channels, the 40 of the input rounded up.
      const uint32_t phases = (stride[0] == 1 ? 1 : 2) * (stride[1] == 1 ? 1 : 2);
      const TensorSpec out{type, {1, stride[0] == 1 ? 9u : 5u, stride[1] == 1 ? 11u : 6u, 64 * phases}};
      const Codes expected = result_of(name, out, {in, HostTensor::shape(stride)}).codes();
      for (const Dims& pad : {Dims{0, 3, 1, 0}, Dims{0, 7, 5, 0}, Dims{0, 1, 6, 0}}) {
        EXPECT_EQ(result_of(name, out, {in.as({type, plain.dims, {}, pad}), HostTensor::shape(stride)}).codes(),
                  expected)
            << type << " stride " << stride[0] << "x" << stride[1] << ", pad " << pad[1] << "," << pad[2];
      }
    }
  }
}

}  // namespace
}  // namespace vrek::testing

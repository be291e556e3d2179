// Whole layers, from plain weights and real biases through the preparation ops to the matrix unit.

#include <gtest/gtest.h>

#include "tests/ops/conv/conv_case.h"

namespace vrek::testing {
namespace {

const ConvOptions kStride2{.stride_height = 2, .stride_width = 2};
const ConvOptions kPacked{.weight_layout = "pb"};
const ConvOptions kShuffled{.weight_layout = "sb"};

ConvOptions with_bits(uint32_t bits, ConvOptions options = {}) {
  options.weight_bits = bits;
  return options;
}

// Each of these runs with 8-bit and with 16-bit activations.
std::vector<ConvCase> shapes(TensorSpec (*in)(Dims, Dims)) {
  return {
      {"1x1", in({1, 9, 10, 40}, {}), {1, 1, 40, 70}},
      {"1x1 of a whole image", in({1, 1, 1, 3136}, {}), {1, 1, 3136, 10}},
      {"1x1 of a depth in fours, by whole groups", in({1, 2, 3, 36}, {}), {1, 1, 36, 64}},
      {"1x1 shuffled", in({1, 3, 9, 96}, {0, 6, 7, 0}), {1, 1, 96, 96}, kShuffled},
      {"3x3 of one channel", in({1, 12, 12, 1}, {}), {3, 3, 1, 16}},
      {"3x3 behind padding", in({1, 11, 13, 64}, {0, 13, 11, 32}), {3, 3, 64, 33}},
      {"3x3 packed, two images", in({2, 10, 10, 37}, {0, 7, 1, 0}), {3, 3, 37, 40}, kPacked},
      {"5x5", in({1, 12, 14, 35}, {0, 6, 6, 0}), {5, 5, 35, 20}},
      {"5x5 shuffled", in({1, 6, 14, 35}, {}), {5, 5, 35, 40}, kShuffled},
      {"2x11 packed", in({1, 9, 20, 5}, {0, 0, 5, 0}), {2, 11, 5, 8}, kPacked},
      {"7x1", in({1, 17, 5, 32}, {}), {7, 1, 32, 32}},
      {"3x3 at stride 2", in({2, 19, 21, 40}, {0, 3, 5, 0}), {3, 3, 40, 36}, kStride2},
      {"4x7 at stride 2",
       in({1, 10, 24, 3}, {}),
       {4, 7, 3, 8},
       {.stride_height = 2, .stride_width = 2, .weight_layout = "pb"}},
      {"1x5 at stride 2", in({1, 3, 24, 40}, {}), {1, 5, 40, 8}, {.stride_width = 2}},
      {"3x1 at stride 2", in({1, 21, 4, 40}, {}), {3, 1, 40, 8}, {.stride_height = 2}},
      {"dilated", in({1, 14, 30, 40}, {0, 2, 3, 0}), {3, 5, 40, 34}, {.dilation_height = 2, .dilation_width = 5}},
      {"dilated, two images in groups", in({2, 8, 9, 64}, {}), {2, 3, 32, 64}, {.dilation_height = 3, .groups = 2}},
      {"depthwise", in({1, 6, 11, 40}, {}), {3, 3, 1, 40}, {.groups = 40}},
      {"1x1 in groups of 16", in({1, 2, 9, 64}, {}), {1, 1, 16, 64}, {.groups = 4}},
      {"groups of 8", in({1, 6, 11, 72}, {}), {3, 3, 8, 72}, {.groups = 9}},
      {"groups of 4 at stride 2",
       in({1, 7, 19, 64}, {}),
       {3, 3, 4, 64},
       {.stride_height = 2, .stride_width = 2, .groups = 16}},
  };
}

std::vector<ConvCase> four_bit_shapes(TensorSpec (*in)(Dims, Dims)) {
  return {
      {"1x1", in({1, 2, 9, 72}, {}), {1, 1, 72, 96}, with_bits(4)},
      {"1x1 shuffled", in({1, 2, 9, 96}, {}), {1, 1, 96, 160}, with_bits(4, kShuffled)},
      {"3x5 packed", in({2, 4, 13, 52}, {0, 7, 3, 0}), {3, 5, 52, 70}, with_bits(4, kPacked)},
      {"5x5 at stride 2", in({1, 9, 21, 40}, {}), {5, 5, 40, 70}, with_bits(4, kStride2)},
      {"3x4 at stride 2", in({1, 9, 21, 8}, {}), {3, 4, 8, 32}, with_bits(4, kStride2)},
      {"dilated", in({1, 6, 13, 64}, {}), {2, 3, 64, 40}, {.dilation_width = 2, .weight_bits = 4}},
  };
}

void expect_within(double codes, const std::vector<ConvCase>& cases) {
  for (const ConvCase& c : cases) EXPECT_LE(ConvProblem(c).error(), codes) << c.name << " of " << c.input.type;
}

TEST(Convolution, Of8BitActivations) { expect_within(1, shapes(bytes)); }
TEST(Convolution, Of16BitActivations) { expect_within(1, shapes(words)); }

TEST(Convolution, With16BitWeights) {
  std::vector<ConvCase> cases = shapes(words);
  // Its last group of columns holds one channel more than half a group.
  cases.push_back({"1x1 of 17 channels", words({1, 3, 5, 40}), {1, 1, 40, 17}});
  for (ConvCase& c : cases) c.has_16_bit_weights = true;
  expect_within(1, cases);
}

// With 16-bit activations the unit drops the low byte of every sum (both low bytes with 16-bit weights) before it adds
// the bias, and the bias and the correction for the input's zero offset are rounded to that unit too. Where a code is
// worth a whole unit, that costs up to 2 codes; where it is worth two units, up to 1.
TEST(Convolution, Of16BitActivationsAtCoarseMultipliers) {
  const ConvCase cases[] = {
      {"3x3", words({1, 11, 13, 64}, {0, 13, 11, 32}), {3, 3, 64, 33}},
      {"3x3 at stride 2", words({2, 9, 11, 40}), {3, 3, 40, 36}, kStride2},
      {"5x5 of 4-bit weights", words({1, 9, 13, 52}), {5, 5, 52, 40}, with_bits(4)},
      {"3x3 of 16-bit weights", words({1, 7, 9, 64}), {3, 3, 64, 33}, {}, true},
  };
  constexpr double kCodesFromZero = 3000;  // Inputs so near their zero keep most outputs in range.
  for (ConvCase c : cases) {
    for (const int32_t offset : {32768, 30001}) {
      for (const auto& [codes_per_unit, bound] : {std::pair{1.0, 2.0}, {0.5, 1.0}}) {
        c.input.quant.offset = offset;
        ConvProblem problem(c);
        const double step = c.input.quant.step, reach = kCodesFromZero * step;
        problem.in = HostTensor::random(c.input, 3, -reach, reach);
        const double unit = step * problem.layer.weights.spec().quant.step * (c.has_16_bit_weights ? 65536 : 256);
        problem.layer.output.quant = {30000, static_cast<float>(unit / codes_per_unit)};
        EXPECT_LE(problem.error(), bound) << c.name << " from " << offset << " at " << codes_per_unit;
      }
    }
  }
}

// The output stage scales by words whose exponent reaches down to 2^-24, or 2^-32 for 16-bit activations, of whose sums
// the unit drops the low byte first. Below that a scale gives up bits of its mantissa, down to nothing, and never comes
// back as a large one, whatever activation the stage computes.
TEST(Convolution, OfScalesBelowTheLeastExponentStaySmall) {
  struct Case {
    float scale;  // the input's step times the weights' over the output's
    double bias;  // in output codes
  };
  const Case bytes_cases[] = {
      {1e-8f, 0},          {0x1p-23f, 20.25}, {0x1p-24f, 20.25}, {0x1p-25f, 20.25},
      {0x1.8p-25f, 20.25}, {0x1p-26f, 10.25}, {0x1p-29f, 2.25},  {0x1p-40f, 0.001},
  };
  const Case words_cases[] = {{0x1p-32f, 20.25}, {0x1p-33f, 20.25}, {0x1p-40f, 20.25}};
  const struct {
    TensorSpec (*in)(Dims, Dims);
    HostTensor input, weights;
    std::span<const Case> cases;
    float every_channel;  // one below the least, at which the biases of all channels still fit their sums
  } types[] = {
      {bytes, HostTensor::from_codes({"CB", {1, 1, 1, 1}, {128, 1e-4f}}, {200}),
       HostTensor::from_codes({"fB", {1, 1, 1, 1}, {128, 1e-4f}}, {129}), bytes_cases, 0x1p-26f},
      {words, HostTensor::from_codes({"CH", {1, 1, 1, 1}, {32768, 1e-4f}}, {33000}),
       HostTensor::from_codes({"fH", {1, 1, 1, 1}, {32768, 1e-4f}}, {32769}), words_cases, 0x1p-34f},
  };
  // The outputs' zero is 0: this stage adds the zero offset through the biases, in sums, and at these scales those of
  // most offsets would not fit 32 bits.
  const auto with_scale = [](ConvProblem& problem, float scale, const auto& bias_of) {
    const float step = problem.in.spec().quant.step * problem.layer.weights.spec().quant.step / scale;
    problem.layer.output.quant = {0, step};
    for (size_t c = 0; c < problem.layer.biases.size(); ++c) problem.layer.biases[c] = bias_of(c) * step;
  };
  for (const auto& type : types) {
    for (const Activation activation :
         {Activation::kNone, Activation::kRelu, Activation::kHardSwish, Activation::kPRelu}) {
      const ConvOptions options{.activation = activation, .prelu_slope = 0.5f};
      const std::string name =
          type.input.spec().type + " with activation " + std::to_string(static_cast<int>(activation));
      for (const auto& [scale, bias] : type.cases) {
        ConvProblem problem({"", type.in({1, 1, 1, 1}, {}), {1, 1, 1, 1}, options});
        problem.in = type.input;
        problem.layer.weights = type.weights;
        with_scale(problem, scale, [&](size_t) { return bias; });
        EXPECT_LE(problem.error(), 0.5) << scale << " of " << name;
      }

      // Every channel of every group.
      ConvProblem problem({"1x1", type.in({1, 3, 5, 40}, {}), {1, 1, 40, 70}, options});
      with_scale(problem, type.every_channel, [](size_t c) { return c % 7 + 0.25; });
      EXPECT_LE(problem.error(), 0.5) << name;
    }
  }
}

TEST(Convolution, With4BitWeights) {
  expect_within(1, four_bit_shapes(bytes));
  expect_within(1, four_bit_shapes(words));
}

// A filter of one row or one column at stride 2 with 8-bit activations has no kernel of 4-bit weights: the flag is
// ignored, and the weights are read as bytes.
TEST(Convolution, StridedRowsAndColumnsReadBytesWhateverTheFlags) {
  for (const ConvCase& c : {ConvCase{"1x5 at stride 2", bytes({1, 3, 24, 40}), {1, 5, 40, 8}, {.stride_width = 2}},
                            ConvCase{"3x1 at stride 2", bytes({1, 21, 4, 40}), {3, 1, 40, 8}, {.stride_height = 2}}}) {
    const ConvProblem problem(c);
    GraphWriter graph;
    const ConvOperands operands = load_to_vtcm(graph, prepare_conv(graph, problem.in.spec(), problem.layer));
    ConvLayer flagged = problem.layer;
    flagged.options.weight_bits = 4;
    const TensorId out = conv(graph, graph.preset(problem.in), flagged, operands);
    EXPECT_LE(problem.error_of(graph, out), 1) << c.name;
  }
}

TEST(Convolution, With2BitWeights) {
  expect_within(1, {
                       {"1x1", bytes({1, 2, 9, 72}), {1, 1, 72, 40}, with_bits(2)},
                       {"1x1 shuffled", bytes({1, 2, 9, 64}), {1, 1, 64, 96}, with_bits(2, kShuffled)},
                       {"3x6", words({1, 4, 13, 52}), {3, 6, 52, 40}, with_bits(2)},
                       {"3x3 at stride 2", words({1, 7, 11, 40}), {3, 3, 40, 40}, with_bits(2, kStride2)},
                   });
}

// The output's bytes, padding included.
ByteVector bytes_of(const ConvProblem& problem) {
  GraphWriter graph;
  const TensorId out = conv(graph, graph.preset(problem.in, {.scattered = true}), problem.layer);
  const Inspection run = inspect(graph);
  EXPECT_EQ(run.status, 0);
  return run.status == 0 ? run[out].storage() : ByteVector{};
}

// A convolution of one image keeps its job from one execution to the next, and on some machines sums with weights
// widened for it; one of two images makes its job anew and sums the weights as they lie. Both give the same bytes, in
// the padding of the output's blocks as well.
// No channel to sum: every output is its bias, whether the weights are widened for the unit or not.
TEST(Convolution, ActivationsWithoutChannelsGiveTheBias) {
  expect_within(1, {{"1x1", bytes({1, 9, 10, 0}), {1, 1, 0, 70}}, {"3x3", bytes({1, 12, 12, 0}), {3, 3, 0, 40}}});
}

TEST(Convolution, OneImageGivesTheBytesOfTheSameImageAmongTwo) {
  const ConvCase cases[] = {
      {"3x3", bytes({1, 12, 20, 40}), {3, 3, 40, 70}},
      {"3x3 of one channel", bytes({1, 30, 30, 1}), {3, 3, 1, 40}},
      {"5x5 of three channels", bytes({1, 20, 21, 3}), {5, 5, 3, 36}},
      {"3x5 of two channels, rows dilated", bytes({1, 17, 22, 2}), {3, 5, 2, 40}, {.dilation_height = 3}},
      {"3x3 of two channels at stride 2", bytes({1, 29, 33, 2}), {3, 3, 2, 32}, kStride2},
      {"1x1 shuffled", bytes({1, 9, 17, 96}), {1, 1, 96, 96}, kShuffled},
      {"1x1 widened in bands of rows", bytes({1, 13, 40, 300}, {0, 3, 5, 0}), {1, 1, 300, 72}},
      {"3x3 packed, 4-bit", bytes({1, 11, 19, 52}), {3, 3, 52, 40}, with_bits(4, kPacked)},
      {"1x1 of 2-bit weights", bytes({1, 9, 18, 72}), {1, 1, 72, 40}, with_bits(2)},
      {"groups of 8", bytes({1, 10, 17, 72}), {3, 3, 8, 72}, {.groups = 9}},
      {"3x3 at stride 2", bytes({1, 19, 37, 40}), {3, 3, 40, 36}, kStride2},
      {"dilated", bytes({1, 14, 30, 40}), {3, 5, 40, 34}, {.dilation_height = 2, .dilation_width = 5}},
      {"16-bit 3x3", words({1, 11, 13, 64}), {3, 3, 64, 33}},
      {"16-bit 5x5 of 4-bit weights", words({1, 12, 14, 35}), {5, 5, 35, 40}, with_bits(4)},
      {"16-bit 7x7, summed in planes of bytes", words({1, 12, 14, 40}), {7, 7, 40, 36}},
      {"16-bit 3x3 of 16-bit weights", words({1, 11, 13, 40}), {3, 3, 40, 40}, {}, true},
  };
  for (const ConvCase& c : cases) {
    const ConvProblem one(c);
    ConvCase doubled = c;
    doubled.input.dims[0] = 2;
    ConvProblem two(doubled);
    std::vector<double> codes = one.in.codes();
    codes.insert(codes.end(), codes.begin(), codes.end());
    two.in = HostTensor::from_codes(two.in.spec(), codes);
    two.layer.weights = one.layer.weights;

    const ByteVector alone = bytes_of(one), among_two = bytes_of(two);
    ASSERT_EQ(among_two.size(), 2 * alone.size()) << c.name;
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), among_two.begin())) << c.name;
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), among_two.begin() + alone.size())) << c.name;
  }
}

// Codes of 16-bit pixels that several groups of outputs read are rearranged once for all of them; those of one group
// through one tap are rearranged as each tile reads them. Both give the same codes, wherever the pixels start in their
// blocks.
TEST(Convolution, SixteenBitCodesReadByTwoGroupsGiveTheCodesOfOneGroup) {
  for (const uint32_t left : {0u, 1u, 3u}) {
    const ConvProblem both({"1x1 of two groups", words({1, 7, 13, 72}, {0, 2, left, 0}), {1, 1, 72, 64}});
    ConvProblem one({"1x1 of one group", both.in.spec(), {1, 1, 72, 32}});
    one.in = both.in;
    const std::vector<double> weights = both.layer.weights.values();
    std::vector<double> first_weights;
    for (size_t i = 0; i < weights.size(); ++i) {
      if (i % 64 < 32) first_weights.push_back(weights[i]);
    }
    one.layer.weights = HostTensor::from_values(one.layer.weights.spec(), first_weights);
    one.layer.biases.assign(both.layer.biases.begin(), both.layer.biases.begin() + 32);
    one.layer.output.quant = both.layer.output.quant;

    const auto codes_of = [](const ConvProblem& problem) {
      GraphWriter graph;
      const TensorId out = conv(graph, graph.preset(problem.in), problem.layer);
      const Inspection run = inspect(graph);
      EXPECT_EQ(run.status, 0);
      return run.status == 0 ? run[out].codes() : std::vector<double>{};
    };
    const std::vector<double> of_both = codes_of(both), of_one = codes_of(one);
    ASSERT_EQ(of_both.size(), 2 * of_one.size());
    for (size_t i = 0; i < of_one.size(); ++i) {
      ASSERT_EQ(of_both[i / 32 * 64 + i % 32], of_one[i]) << "from column " << left << ", code " << i;
    }
  }
}

// Every code at the top of its range against weights all at the bottom of theirs: products of a 16-bit sum as large as
// they get, all of one sign, over four blocks of channels. Summed in any way that wraps at 32 bits, they come out
// wrong.
TEST(Convolution, ExtremeWordsAgainstExtremeWeightsDoNotWrap) {
  for (const bool is_kept : {true, false}) {
    ConvProblem problem({"16-bit 3x3 at the extremes", words({is_kept ? 1u : 2u, 11, 13, 128}), {3, 3, 128, 40}});
    problem.in =
        HostTensor::from_codes(problem.in.spec(), std::vector<double>(problem.in.spec().element_count(), 65535));
    problem.layer.weights =
        HostTensor::from_values(problem.layer.weights.spec(), std::vector<double>(3 * 3 * 128 * 40, -1));
    problem.layer.output.quant = {30000, 1.0f};  // Each sum is -2304 plus its bias.
    EXPECT_LE(problem.error(), 1) << (is_kept ? "kept" : "made anew");
  }
}

TEST(Convolution, FusesActivations) {
  const ConvOptions activations[] = {
      {Activation::kRelu},         {Activation::kHardSwish},   {Activation::kPRelu, 0.2f},
      {Activation::kPRelu, -0.5f}, {Activation::kPRelu, 1.5f}, {Activation::kPRelu, 0},
  };
  for (const ConvOptions& options : activations) {
    const std::string name =
        std::to_string(static_cast<int>(options.activation)) + ", " + std::to_string(options.prelu_slope);
    const Dims in = {1, 6, 10, 8}, filter = {3, 3, 8, 40};
    expect_within(2, {
                         {name, bytes(in), filter, options},
                         {name, words(in), filter, options},
                         {name + ", 4-bit weights", bytes(in), filter, with_bits(4, options)},
                         {name + ", 4-bit weights", words(in), filter, with_bits(4, options)},
                         {name + ", 16-bit weights", words(in), filter, options, true},
                     });
  }
}

}  // namespace
}  // namespace vrek::testing

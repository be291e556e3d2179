// The words and bytes that the preparation ops write, where whole layers would not show a fault: one that writer and
// reader share, or one in a variant that the usual chain does not use.

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv/conv_case.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

const std::string kOpt = "ConvLayer.opt.";
const double kUnityMarker = std::bit_cast<float>(0x3F7FFFFF);

HostTensor unit_multipliers(uint32_t count) { return filled(channels("fs", count), 65536); }

TEST(Scales, FactorsBringWeightsIntoTheSignedRange) {
  const auto factors = [](const std::string& type, int32_t zero, const Codes& codes) {
    const HostTensor weights = HostTensor::from_codes({type, {1, 1, 2, 2}, {zero, 1}}, codes);
    return at<float>(result_of(kOpt + "conv_scale_from_weights@ff." + type, channels("ff", 32), {weights}), {0, 1, 31});
  };
  EXPECT_THAT(factors("fB", 128, {0, 9, 255, 9}), ElementsAre(kUnityMarker, 1, 1));
  EXPECT_THAT(factors("fB", 129, {9, 0, 9, 255}), ElementsAre(1, 1.0078125f, 1));
  EXPECT_THAT(factors("fB", 0, {0, 131, 0, 0}), ElementsAre(1, 1.03173828125f, 1));  // 1.031616 rounds up
  EXPECT_THAT(factors("fH", 0, {32639, 65278, 0, 0}), ElementsAre(1, 2, 1));
}

// Weights of one sign are halved, which costs each up to one step of its own.
TEST(Scales, RescaledWeightsKeepTheirValue) {
  ConvProblem problem({"", bytes({1, 4, 4, 2}), {1, 1, 2, 150}});
  problem.layer.weights = HostTensor::random({"fB", {1, 1, 2, 150}, {0, 1.0f / 256}}, 5);
  EXPECT_LE(problem.error(), 1);
}

TEST(Scales, CombineAsProductsOfPositiveNumbers) {
  const HostTensor factors = row_of("ff", {2, -1, 3}, 32), scales = row_of("ff", {5, 7, 0});
  const auto products = [&](const std::string& form, const TensorSpec& out, const HostTensor& multiplier) {
    return at<float>(result_of(kOpt + "combine_scales" + form, out, {factors, scales, multiplier}), {0, 1, 2, 31});
  };
  const auto expected = ElementsAre(5, 3.5, 1.5, 0.5);
  EXPECT_THAT(products("@ff*3.t", channels("ff", 32), real(0.5)), expected);
  EXPECT_THAT(products("_shape@ff*3.s4", channels("ff", 32), HostTensor::shape({1, 1, 1, 0x3F000000})), expected);
  EXPECT_THAT(products("_updateable@fs.ff*2.t", channels("fs", 32, {0, 0.5f}), real(9)), expected);
}

TEST(Scales, BecomeWordsOfEachFormat) {
  const HostTensor scales = row_of("ff", {1, 0.75, 0x1p-25, 0x1.fffff8p0}, 32);
  const auto words = [&](const std::string& form, const TensorSpec& out, std::vector<HostTensor> rest,
                         const std::vector<size_t>& positions) {
    rest.insert(rest.begin(), scales);
    return at<uint32_t>(result_of(kOpt + "scale_convert" + form, out, rest), positions);
  };
  const TensorSpec single = channels("fi", 32), pairs = channels("fi", 64);
  // 2^-25 lies below the least exponent: half the mantissa, without its leading one, at exponent 0.
  EXPECT_THAT(words("@fi.ff.t", single, {integer(0)}, {0, 1, 2, 3, 4}),
              ElementsAre(0x406000, 0x405E00, 0x410200, 0x406400, 0x406400));
  // With 16-bit weights 1.0 lies beyond the largest exponent, and takes the largest word rather than wrap round.
  EXPECT_THAT(words("_gen3@fi.ff.t", {"fi", {1, 1, 2, 32}}, {integer(64)}, {0, 1, 32, 33}),
              ElementsAre(0x80407FFF, 0x3FF, 0x407C00, 0x200));

  const std::string gen3 = "@fi.ff.t*2.ni";
  EXPECT_THAT(words(gen3, single, {integer(3), integer(0), integer(0)}, {1, 2}), ElementsAre(0x1C05E00, 0x1C10200));
  EXPECT_THAT(words(gen3, single, {integer(3), integer(0x88010), integer(0)}, {0}), ElementsAre(18 << 10));
  EXPECT_THAT(words(gen3, single, {integer(3), integer(0x188010), integer(0)}, {0}), ElementsAre(19 << 10));
  // A mantissa shifted by more than its width is gone.
  const HostTensor tiny = result_of(kOpt + "scale_convert" + gen3, single,
                                    {row_of("ff", {0x1p-60}, 32), integer(0), integer(0), integer(0)});
  EXPECT_EQ(at<uint32_t>(tiny, {0})[0], 0x410000u);
  EXPECT_THAT(words(gen3, single, {integer(3), integer(1 << 18), integer(1)}, {1}), ElementsAre(0x405E00));
  // Channel 1 starts the odd half; channel 3 has every bit of the mantissa set. With 16-bit weights 1.0 takes the
  // largest word.
  EXPECT_THAT(words("_shape@fi.ff.s4.t.ni", pairs, {HostTensor::shape({1, 1, 1, 0x0201}), integer(0), integer(1)},
                    {32, 33, 34, 35}),
              ElementsAre(0xC05C00, 0x1000200, 0x80C063FF, 0x10003FF));
  EXPECT_THAT(
      words("_updateable@fs.ff.t*2.ni", channels("fs", 64, {1, 1}), {integer(0), integer(64), integer(2)}, {0, 1}),
      ElementsAre(0x80C07FFF, 0x3FF));
}

TEST(SignedWeights, LieInTheOrderOfTheirLayoutAndTaps) {
  const struct {
    std::string variant, type;
    Dims filter, stored;
    uint32_t stride;
    int fold;
    Index weight;
    size_t byte;
  } cases[] = {
      {"", "xwb", {2, 3, 40, 40}, {2, 3, 64, 64}, 1, 0, {1, 0, 37, 34}, ((1 * 2 + 1) * 6 + 5) * 1024 + 128 + 8 + 1},
      {"", "xwb", {2, 6, 3, 3}, {2, 6, 32, 32}, 1, 1, {1, 1, 0, 0}, 10 * 1024},
      {"", "xwb", {3, 3, 3, 3}, {3, 3, 32, 32}, 2, 0, {2, 1, 0, 0}, 5 * 1024},
      {"", "xwb", {1, 1, 36, 64}, {1, 1, 64, 64}, 1, 0, {0, 0, 0, 32}, 2048},
      {"", "xwb", {9, 9, 3, 3}, {5, 5, 128, 32}, 2, 1, {3, 0, 2, 1}, (2 * 25 + 21) * 1024 + 4 + 2},
      {"", "xwb", {9, 9, 3, 3}, {9, 9, 32, 32}, 2, 0, {3, 0, 2, 1}, 54 * 1024 + 4 + 2},
      {".packed", "xpb", {2, 3, 6, 40}, {2, 3, 8, 64}, 1, 0, {0, 1, 5, 33}, ((6 + 1) * 2 + 1) * 128 + 4 + 1},
      {".shuffled", "xsb", {1, 6, 40, 70}, {1, 6, 64, 96}, 2, 1, {0, 1, 32, 32}, ((3 + 1) * 6 + 4) * 1024},
      {".shuffled_512b",
       "xdb",
       {1, 2, 64, 128},
       {1, 2, 64, 128},
       1,
       0,
       {0, 0, 32, 96},
       ((2 + 1) * 2 + 1) * 2048 + 1024},
  };
  for (const auto& c : cases) {
    HostTensor weights = filled({"fB", c.filter, {100, 1}}, 100);
    weights.set_code(c.weight, 97);
    const HostTensor out =
        result_of(kOpt + "convert_weights_to_signed" + c.variant + "@" + c.type + ".fB.t.fs.t", {c.type, c.stored},
                  {weights, HostTensor::shape({1, c.stride, c.stride, 1}), filled(channels("fs", c.filter[3]), 32768),
                   integer(c.fold)},
                  {.slices = 3});
    EXPECT_EQ(out.storage().at(c.byte), 0xFF) << "case " << &c - cases;  // -1.5 rounds up.
    EXPECT_EQ(std::ranges::count(out.storage(), 0xFF), 1) << "case " << &c - cases;
  }
}

TEST(SignedWeights, Of16BitsCarryIntoTheHighByte) {
  const HostTensor weights = HostTensor::from_codes({"fH", {1, 1, 1, 3}, {1, 1}}, {201, 0, 32701});
  const TensorSpec out{"xpb", {1, 1, 4, 32}};
  const auto pairs = [](const HostTensor& result) { return at<int8_t>(result, {0, 4, 8, 12, 16, 20}); };
  EXPECT_THAT(pairs(result_of("DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.fs", out,
                              {weights, unit_multipliers(3)})),
              ElementsAre(-56, 1, -1, 0, -1, 127));
  const std::string name = kOpt + "convert_weights_to_signed.packed@xpb.fH.t.fs.t";
  const HostTensor stride = HostTensor::shape({1, 1, 1, 1});
  EXPECT_THAT(pairs(result_of(name, out, {weights, stride, unit_multipliers(3), integer(0)})),
              ElementsAre(-56, 1, -1, 0, 127, 127));
  EXPECT_TRUE(fails(name, out, {HostTensor({"fH", {1, 1, 1, 17}}), stride, unit_multipliers(17), integer(0)}));
}

TEST(Bias, ConversionsRoundAndShiftEachInTheirWay) {
  const HostTensor biases = row_of("ff", {3, -3, -10, 5.4}), unity = row_of("ff", {kUnityMarker}),
                   halves = filled(channels("ff", 4), 0.5);
  const auto words = [](const std::string& signature, float step, const std::vector<HostTensor>& inputs) {
    return at<int32_t>(result_of(signature, channels("fs", 32, {7, step}), inputs), {0, 1, 2, 3, 31});
  };
  EXPECT_THAT(words(kOpt + "convert_bias@fs.t.ff*2.t.ni", 4, {biases, halves, halves, integer(0), integer(0)}),
              ElementsAre(2, -2, -5, 3, 7));
  EXPECT_THAT(words(kOpt + "convert_bias@fs.t.ff*2.t.ni", 2, {biases, unity, halves, integer(0), integer(2)}),
              ElementsAre(0, -1, -2, 0, 7));
  EXPECT_THAT(
      words(kOpt + "convert_bias_updateable@fs.t.ff*2.t.ni", 1, {biases, unity, halves, integer(0), integer(-1)}),
      ElementsAre(34, 22, 8, 38, 7));
  EXPECT_THAT(words("ConvLayer.gen3.opt.convert_bias@fs.t.ff.ni", 0x1p-15f, {biases, unity, integer(16)}),
              ElementsAre(2, -2, -5, 3, 7));
  EXPECT_THAT(words("ConvLayer.gen3.opt.convert_bias@fs.t.ff.fi", 0x1p-7f, {biases, unity, row_of("fi", {8})}),
              ElementsAre(1, -1, -5, 2, 7));
  EXPECT_THAT(words("ConvLayer.gen3.opt.convert_bias@fs.t.ff.ni", 1, {biases, unity, integer(-1)}),
              ElementsAre(3, -3, -10, 5, 7));  // No shift below 0.

  // 128 output codes over a scale of 2^-25 are 2^32 sums, twice what a word holds. Either form refuses, and names the
  // channel.
  const LogCapture log;
  const HostTensor tiny_scale = row_of("ff", {0.5, 0x1p-25}, 4);
  for (const std::string form : {"convert_bias@", "convert_bias_updateable@"}) {
    EXPECT_EQ(run_op(kOpt + form + "fs.t.ff*2.t.ni", {channels("fs", 32, {128, 1})},
                     {biases, unity, tiny_scale, integer(128), integer(0)})
                  .status,
              kUnsupported);
  }
  EXPECT_TRUE(log.contains("conv_opt_helpers:0::ERROR:bias of channel 1 needs 4294967296 sums")) << log.text();

  const std::string simple = kOpt + "convert_bias.simple@fs.s4.ff*2.t.ni";
  const HostTensor four = HostTensor::shape({1, 1, 1, 4}), divisors = row_of("ff", {1, 2, 4, 8});
  EXPECT_THAT(words(simple, 1, {four, unity, divisors, real(20), integer(1)}), ElementsAre(10, 10, 10, 10, 0));
  EXPECT_THAT(words(simple, 1, {four, halves, divisors, real(20), integer(0)}), ElementsAre(20, 10, 5, 3, 7));
  EXPECT_THAT(words(kOpt + "adjust_bias@fs*2.ni", 1, {row_of("fs", {1, -2, 3, 4}, 32), integer(-2)}),
              ElementsAre(4, -8, 12, 16, 0));

  EXPECT_EQ(result_of("requant_bias@fs.ff*2", channels("fs", 4, {7, 2}), {biases, biases}).codes(),
            (Codes{8, 6, 2, 10}));
  EXPECT_EQ(result_of("dequantize_bias_dynamic@ff.fs.ff*2", channels("ff", 2),
                      {row_of("fs", {9, 3}, 0, {7, 2}), biases, halves})
                .values(),
            (Codes{6, -12}));
}

TEST(Bias, LosesTheZeroOffsetTimesTheWeights) {
  HostTensor weights = filled({"xsb", {1, 2, 64, 32}}, 0);
  weights.set_code({0, 0, 0, 0}, -4);
  weights.set_code({0, 1, 63, 0}, -6);
  const HostTensor biases = HostTensor::from_formula({"fs", {1, 1, 2, 32}}, [](const Index& i) { return 1000 + i[2]; });
  const auto rows = [&](const std::string& form, const HostTensor& offset, int mode, int flags) {
    const TensorSpec out{"fs", {1, 1, 2, 32}, {128, 1}};
    return at<int32_t>(
        result_of(kOpt + "bias_weight_update" + form, out, {weights, offset, integer(mode), integer(flags), biases}),
        {0, 32});
  };
  EXPECT_THAT(rows("@fs.xsb.fi.ni.t.fs", row_of("fi", {128}), 0, 0), ElementsAre(2280, 2281));
  EXPECT_THAT(rows("_updateable@fs.xsb.ni*2.t.fs", integer(0), 0, 128 | 16), ElementsAre(20480, 20480));
  EXPECT_THAT(rows("_shape@fs.xsb.s4.ni.t.fs", HostTensor::shape({1, 1, 1, 32768}), 1, 0x8010),
              ElementsAre(6120, 6121));
  // The gen7 unit drops only four bits of a sum of 16-bit activations.
  EXPECT_THAT(rows("@fs.xsb.fi.ni.t.fs", row_of("fi", {32768}), 1, 32), ElementsAre(21480, 21481));

  // A start that the correction takes past 32 bits is refused rather than wrapped.
  const LogCapture log;
  const HostTensor high = filled({"fs", {1, 1, 2, 32}}, INT32_MAX - 1000);
  EXPECT_EQ(run_op(kOpt + "bias_weight_update@fs.xsb.fi.ni.t.fs", {{"fs", {1, 1, 2, 32}, {128, 1}}},
                   {weights, row_of("fi", {128}), integer(0), integer(0), high})
                .status,
            kUnsupported);
  EXPECT_TRUE(log.contains("conv_opt_helpers:0::ERROR:start of channel 0 needs 2147483927 sums")) << log.text();
}

// The first slice sums all the weights, and the sums of other slices may not meet its own.
TEST(Bias, SlicesGiveTheSumsOfOne) {
  const HostTensor weights = HostTensor::random({"xsb", {1, 9, 256, 256}}, 5);
  const HostTensor biases = HostTensor::random({"fs", {1, 1, 2, 256}}, 6);
  const TensorSpec out{"fs", {1, 1, 2, 256}, {128, 1}};
  const std::string signature = kOpt + "bias_weight_update@fs.xsb.fi.ni.t.fs";
  const std::vector<HostTensor> inputs = {weights, row_of("fi", {128}), integer(0), integer(0), biases};
  const Codes alone = result_of(signature, out, inputs).codes();
  for (int round = 0; round < 10; ++round) EXPECT_EQ(result_of(signature, out, inputs, {.slices = 4}).codes(), alone);
}

// An output without rows has no channels to correct, whatever its depth claims, and is planned no room for them.
TEST(Bias, AnOutputWithoutRowsHasNothingToCorrect) {
  const OpRun run = run_op(kOpt + "bias_weight_update@fs.xsb.fi.ni.t.fs", {{"fs", {1, 1, 0, (1u << 30) - 1}}},
                           {HostTensor({"xsb", {1, 1, 32, 32}}), row_of("fi", {128}), integer(0), integer(0),
                            HostTensor({"fs", {1, 1, 1, 32}})});
  EXPECT_EQ(run.status, 0);
}

TEST(BiasTable, HasALayoutForEachWidthAndMode) {
  const auto numbered = [](const std::string& type, uint32_t count, int first) {
    return HostTensor::from_formula({type, {1, 1, 2, count}},
                                    [=](const Index& i) { return first + 256 * i[2] + i[3]; });
  };
  const HostTensor scales = numbered("fi", 128, 5 << 10), biases = numbered("fs", 64, 0);
  const std::string name = kOpt + "bias_scale_shuff@fi*2.fs.t";
  // Words 2, 34, 35, 66 and 98 of the entry for the second group's second row.
  const auto entry = [&](int mode) {
    return at<int32_t>(result_of(name, {"fi", {1, 2, 2, 128}}, {scales, biases, integer(mode)}),
                       {386, 418, 419, 450, 482});
  };
  constexpr int kRow = (5 << 10) + 256;
  EXPECT_THAT(entry(0), ElementsAre(kRow + 34, 290, 291, (29 << 10) + 290, 290));
  EXPECT_THAT(entry(1), ElementsAre(kRow + 66, 290, 0, kRow + 98, 291));
  EXPECT_THAT(entry(2), ElementsAre(kRow + 96, 289, 0, kRow + 112, 305));

  const LogCapture log;
  EXPECT_TRUE(fails(name, {"fi", {1, 2, 2, 96}}, {scales, biases, integer(0)}));
  EXPECT_TRUE(log.contains("conv_opt_helpers:50::ERROR:Oops, old style bias scale dims"));
}

// A shuffled 1 x 1 layer whose table a test makes in its own way.
struct LayerWithOwnTable : ConvProblem {
  explicit LayerWithOwnTable(const TensorSpec& input, bool has_16_bit_weights = false)
      : ConvProblem({"", input, {1, 1, 64, 64}, {.weight_layout = "sb"}, has_16_bit_weights}),
        operands(run_preparation(in.spec(), layer)) {}

  float sum_step() const { return in.spec().quant.step * layer.weights.spec().quant.step; }
  HostTensor multipliers() const { return filled(channels("ff", 64), sum_step() / layer.output.quant.step); }
  HostTensor real_biases() const { return row_of("ff", {layer.biases.begin(), layer.biases.end()}); }
  HostTensor sum_biases(float unit) const {
    return HostTensor::from_values(channels("fs", 64, {0, sum_step() * unit}), real_biases().values());
  }

  double error_with(const std::string& signature, std::vector<HostTensor> inputs) {
    inputs.insert(inputs.begin(), operands.weights);
    operands.table = result_of(signature, operands.table.spec(), inputs);
    return error_as_prepared();
  }

  double error_as_prepared(int32_t more_flags = 0) const {
    GraphWriter graph;
    const ConvOperands loaded = load_to_vtcm(graph, as_constants(graph, operands));
    const TensorId flags = graph.scalar(conv_flags(layer) | more_flags);
    const TensorId out = graph.op("ConvLayer_s1.opt@" + in.spec().type + "*2.Xsb.Fi.t.fi", layer.output,
                                  {graph.preset(in), loaded.weights, loaded.table, flags, loaded.controls});
    return error_of(graph, out);
  }

  PreparedConv operands;
};

TEST(BiasTable, FusedShuffleCorrectsForTheZeroOffset) {
  for (const int mode : {0, 1}) {
    LayerWithOwnTable layer(mode == 0 ? bytes({1, 2, 4, 64}) : words({1, 2, 4, 64}));
    const HostTensor scales =
        result_of(kOpt + "scale_convert@fi.ff.t*2.ni", channels("fi", 64 << mode),
                  {layer.multipliers(), integer(layer.layer.output.quant.offset), integer(0), integer(mode)});
    EXPECT_LE(layer.error_with("ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3",
                               {scales, layer.sum_biases(mode == 0 ? 1 : 256), integer(layer.in.spec().quant.offset),
                                integer(0), integer(mode)}),
              1)
        << mode;
  }
}

// The fused shuffle subtracts the zero offset times the weights: 16 times for 4-bit weights of 8-bit activations, and
// once, rounded to the unit of 256 sums, for 16-bit activations, whatever the flags say of the weights.
TEST(BiasTable, FusedShuffleCountsAndRoundsTheCorrection) {
  HostTensor weights = filled({"xsb", {1, 1, 32, 32}}, 0);
  weights.set_code({0, 0, 0, 0}, -4);
  weights.set_code({0, 0, 31, 0}, -6);
  const auto first_bias = [&](int mode, int zero) {
    const uint32_t words = mode == 0 ? 32 : 64;
    const HostTensor table =
        result_of("ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3", {"fi", {1, 1, 1, 2 * words}},
                  {weights, filled(channels("fi", words), 0), filled(channels("fs", 32), 1000), integer(zero),
                   integer(16), integer(mode)});
    return at<int32_t>(table, {32})[0];
  };
  EXPECT_EQ(first_bias(0, 128), 1000 + 10 * 16 * 128);
  EXPECT_EQ(first_bias(1, 133), 1000 + 5);  // 10 x 133 / 256 = 5.2
}

// A table without rows has no channels, however many groups its height claims, and is planned no room for their sums.
TEST(BiasTable, ATableWithoutRowsHasNothingToCorrect) {
  const OpRun run = run_op("ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3", {{"fi", {1, 1u << 29, 0, 1}}},
                           {HostTensor({"xsb", {1, 1, 32, 32}}), HostTensor({"fi", {1, 1, 1, 64}}),
                            HostTensor({"fs", {1, 1, 1, 64}}), integer(7), integer(0), integer(0)});
  EXPECT_EQ(run.status, 0);
}

TEST(BiasTable, CompensationMakesAWholeTableFromRealNumbers) {
  for (const std::string form : {"", ".a16w16"}) {
    for (const int32_t zero : {0, 32768}) {
      LayerWithOwnTable layer({"CH", {1, 2, 4, 64}, {zero, 0x1p-14f}}, !form.empty());
      EXPECT_LE(layer.error_with(
                    "ConvLayer.bias_scale_prepare_compensation" + form + "@fi.xsb.t.ff.t.ff.t*4",
                    {layer.real_biases(), layer.multipliers(), real(layer.sum_step()), row_of("ff", {kUnityMarker}),
                     integer(zero), integer(layer.layer.output.quant.offset), integer(0), integer(0)}),
                1)
          << form << ", " << zero;
    }
  }
}

// One channel's words, step by step, in plain integers, as the convolution model has them: the zero offset's
// correction `weight_sum * zero` is subtracted after a shift of `sum_shift` bits (0 for byte weights, 8 for word
// weights), and the exponent floor `emin` is -103 unless widened weights make it -105, whatever the zero offset.
struct RecordWords {
  uint32_t a, b, h;
  bool operator==(const RecordWords&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecordWords& words) {
  return out << std::hex << "{A " << words.a << ", B " << words.b << ", H " << words.h << "}" << std::dec;
}

RecordWords record_by_hand(int64_t quantized_bias, int64_t weight_sum, int32_t zero, float scale, int32_t offset,
                           int emin, int sum_shift) {
  const int64_t product = weight_sum * (zero & 0xFFFF);
  const int64_t compensated = quantized_bias - (product >> sum_shift);
  const auto low_byte = static_cast<uint32_t>(compensated & 0xFF);
  const auto high = static_cast<uint32_t>(compensated >> 8);

  const uint32_t g = std::bit_cast<uint32_t>(scale) + 2;
  const int biased = static_cast<int>((g >> 23) & 0xFF);
  const uint32_t s22 = 0x200000 | ((g >> 2) & 0x1FFFFF);
  const int e1 = biased + emin;
  // Beyond the largest exponent, the largest mantissa.
  const uint32_t s = e1 > 31 ? 0x3FFFFF : s22;
  const int e = std::min(e1, 31);
  uint32_t x = static_cast<uint32_t>(uint64_t{s} * low_byte);
  x = e < 11 ? 0 : x >> std::min(40 - e, 31);
  const auto t = static_cast<uint32_t>(std::clamp<int64_t>(((x + 1) >> 1) + (8 | (offset << 4)), 0, 0xFFFFF));

  const uint32_t a = (s & 1) << 31 | (t & 0xFFF) << 19 | (e & 0x1F) << 10 | ((s >> 1) & 0x3FF);
  const uint32_t b = ((t >> 12) & 0xFF) << 23 | ((s & 1 << 21) == 0 ? 0x10000 : 0) | ((s >> 11) & 0x3FF);
  return {a, b, high};
}

// Channels 0 and 1 of a record of 32 channels of 32 inputs each, whose weights are all `weight`.
TEST(BiasTable, CompensationWordsFollowTheirDefinition) {
  struct Case {
    int32_t zero;
    int8_t weight;
    float scales[2];
    float biases[2];
    int32_t flags = 0;
    int32_t offset = 3;
  };
  constexpr int32_t kWidened = 0x8010;  // 2-bit weights in the top of a nibble, which the unit counts 4 times
  const Case cases[] = {
      {0, 1, {1.0f, 0.7f}, {1000.3f, -77.2f}},
      {0, 1, {0x1p-12f, 3.1f}, {5.5f, 123456.0f}},
      {40000, 1, {1.0f, 0.7f}, {1000.3f, -77.2f}},
      {40000, -3, {0.3f, 0.001f}, {-1000.3f, 9.0f}},
      {40000, -3, {0.3f, 0.001f}, {-1000.3f, 9.0f}, kWidened},
      {0, 1, {1.0f, 0.7f}, {1000.3f, -77.2f}, 0, 65535},  // addends past the 20 bits of their field
  };
  constexpr float kInputStep = 0.5f;
  for (const Case& c : cases) {
    const HostTensor weights = filled({"xsb", {1, 1, 32, 32}}, c.weight);
    const HostTensor words =
        result_of("ConvLayer.bias_scale_prepare_compensation@fi.xsb.t.ff.t.ff.t*4", {"fi", {1, 1, 1, 128}},
                  {weights, row_of("ff", {c.biases[0], c.biases[1]}, 32), row_of("ff", {c.scales[0], c.scales[1]}, 32),
                   real(kInputStep), row_of("ff", {kUnityMarker}), integer(c.zero), integer(c.offset), integer(c.flags),
                   integer(0)});
    const std::vector<uint32_t> stored = words.storage_as<uint32_t>();
    const int gain = c.flags == kWidened ? 4 : 1;
    for (const int channel : {0, 1}) {
      const size_t first = channel == 0 ? 0 : 64;
      const RecordWords written{stored[first], stored[first + 1], stored[first + 32]};
      const auto quantized = static_cast<int64_t>(c.biases[channel] / (kInputStep / gain));
      EXPECT_EQ(written, record_by_hand(quantized, 32 * c.weight * gain, c.zero, c.scales[channel], c.offset,
                                        gain == 4 ? -105 : -103, 0))
          << "zero " << c.zero << ", flags " << c.flags << ", offset " << c.offset << ", channel " << channel;
    }
  }
}

// The same for 16-bit activations and weights, in each layout that holds the weights as two byte planes. Every byte of
// the weights is `byte`, so that each column of either plane sums to 32 of them whatever the layout.
TEST(BiasTable, CompensationWordsForWordWeightsFollowTheirDefinition) {
  constexpr float kInputStep = 0x1p-10f;
  constexpr int32_t kZero = 32768, kOffset = 5;
  const float scales[2] = {0.3f, 1.0f}, biases[2] = {2.5f, -0.7f};
  for (const char* layout : {"wb", "pb", "sb"}) {
    for (const int8_t byte : {int8_t{3}, int8_t{-2}}) {
      HostTensor weights = filled({std::string("x") + layout, {1, 1, 32, 32}}, 0);
      std::ranges::fill(weights.storage(), static_cast<uint8_t>(byte));
      const HostTensor words = result_of(
          std::string("ConvLayer.bias_scale_prepare_compensation.a16w16@fi.x") + layout + ".t.ff.t.ff.t*4",
          {"fi", {1, 1, 1, 128}},
          {weights, row_of("ff", {biases[0], biases[1]}, 32), row_of("ff", {scales[0], scales[1]}, 32),
           real(kInputStep), row_of("ff", {kUnityMarker}), integer(kZero), integer(kOffset), integer(0), integer(0)});
      const std::vector<uint32_t> stored = words.storage_as<uint32_t>();
      const int64_t weight_sum = 32 * byte + 256 * (32 * byte);
      for (const int channel : {0, 1}) {
        const RecordWords written{stored[2 * channel], stored[2 * channel + 1], stored[32 + 2 * channel]};
        const auto quantized = static_cast<int64_t>(biases[channel] / (256 * kInputStep));
        EXPECT_EQ(written, record_by_hand(quantized, weight_sum, kZero, scales[channel], kOffset, -95, 8))
            << layout << ", byte " << int{byte} << ", channel " << channel;
      }
    }
  }
}

std::vector<HostTensor> activation_words(const std::string& name, uint32_t rows, uint32_t words,
                                         std::vector<HostTensor> inputs) {
  const uint32_t count = inputs.front().dims()[3];
  const OpRun run = run_op("genDULMAR" + name + "Params@fi*2.fs.t*" + std::to_string(inputs.size() - 1),
                           {{"fi", {1, 1, rows, words}}, {"fi", {1, 1, rows, count}}}, inputs);
  return run.status == 0 ? run.outputs : std::vector<HostTensor>();
}

TEST(ActivationTables, ReluWordsAndTheirLimits) {
  const HostTensor biases = row_of("fs", {1, 2, 3});
  const auto relu = [&](const Codes& steps, float output_step, int flags) {
    return activation_words("Relu", 1, 3, {biases, row_of("ff", steps), real(output_step), integer(3), integer(flags)});
  };
  // A multiplier of 1 overflows the mantissa, one just below 2 is cut off, and a step of 0 gives a mantissa of 0.
  constexpr uint32_t kCommon = 3 << 23 | 1 << 22 | 1 << 18;
  EXPECT_THAT(relu({0.0625, 1.99995 / 16, 0}, 1, 0).at(0).storage_as<uint32_t>(),
              ElementsAre(kCommon | 20 << 10, kCommon | 1u << 31 | 20 << 10 | 1023, kCommon | 1 << 16 | 19 << 10));
  EXPECT_EQ(relu({0.0625, 1, 1}, 1, 0x8000).at(0).code({}), kCommon | 14 << 10);
  // A multiplier below 1 is rounded to its mantissa: 0.48016 gives 1966.73, so 1967.
  EXPECT_EQ(relu({0.0300099, 1, 1}, 1, 0).at(0).storage_as<uint32_t>()[0],
            kCommon | 1u << 31 | 1 << 16 | 19 << 10 | 983);
  // A negative slope meets the sums of the codes above the offset: 504 times the step 0.01 needs a pre-shift of 2,
  // which leaves 0.5 x 0.04 x 16 = 0.32, a mantissa of 1311, and a shift of 17.
  const auto prelu =
      activation_words("Prelu", 2, 1, {row_of("fs", {1}), row_of("ff", {0.01}), real(1), integer(3), real(-0.5)});
  ASSERT_EQ(prelu.size(), 2u);
  EXPECT_EQ(prelu.at(0).storage_as<uint32_t>()[0],
            3u << 23 | 1 << 22 | 1 << 17 | 1 << 16 | 1 << 15 | 17 << 10 | 1u << 31 | 655);
  // A sum step of 2^-30 needs pre-shifts of 25 (504 over the step) and 24 (252), which leave both sides a multiplier
  // of 1/4 and shifts of -6 and -5: the multipliers take those instead, 2^-8 and 2^-7 with a shift of 0, mantissas 16
  // and 32.
  const auto tiny =
      activation_words("Prelu", 2, 1, {row_of("fs", {1}), row_of("ff", {0x1p-30}), real(1), integer(3), real(-0.5)});
  ASSERT_EQ(tiny.size(), 2u);
  EXPECT_THAT(tiny.at(0).storage_as<uint32_t>(),
              ElementsAre(3u << 23 | 1 << 22 | 1 << 17 | 1 << 16 | 1 << 15 | 8, 0x7FFC0000u | 1 << 16 | 16));
  EXPECT_TRUE(relu({1, -1, 1}, 1, 0).empty());
  EXPECT_TRUE(relu({1, INFINITY, 1}, 1, 0).empty());
  EXPECT_TRUE(relu({1, 1, 1}, 0, 0).empty());

  const LogCapture log;
  EXPECT_FALSE(activation_words("Relu", 1, 3, {biases, row_of("ff", {0x1p-24, 1, 1}), real(1), integer(255)}).empty());
  EXPECT_TRUE(log.contains("conv_activations:54:WARNING:extreme value: 9.536743e-07, used tolerance: -9"));
}

// With steps that are powers of two, the multiplier of hard swish lands exactly on 1.
TEST(ActivationTables, HardSwishGateStaysBelowOne) {
  for (const TensorSpec& in :
       {TensorSpec{"CB", {1, 8, 8, 1}, {128, 0.25f}}, TensorSpec{"CH", {1, 8, 8, 1}, {32768, 0x1p-12f}}}) {
    ConvProblem problem({"", in, {1, 1, 1, 32}, {Activation::kHardSwish}});
    problem.layer.output.quant = in.type == "CB" ? Quantization{20, 0x1p-6f} : Quantization{100, 0x1p-9f};
    EXPECT_LE(problem.error(), 2) << in.type;
  }
}

// Of the flags, hard swish of 16 bits reads only the width of narrow weights, and 2-bit weights count as bytes do.
TEST(ActivationTables, HardSwishOf16BitsShiftsOnlyForNarrowWeights) {
  const auto words = [](int flags) {
    const auto rows = activation_words(
        "HardSwish16b", 2, 64,
        {row_of("fs", {1, 2}), row_of("ff", {0x1p-10, 0x1p-12}), real(0x1p-8), integer(100), integer(flags)});
    return rows.empty() ? ByteVector{} : rows.at(0).storage();
  };
  const ByteVector plain = words(0);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(words(0x10), plain);    // 4-bit weights
  EXPECT_EQ(words(0x8000), plain);  // 2-bit weights
  EXPECT_NE(words(0xC000), plain);  // 3-bit weights
}

TEST(ActivationTables, PreluInSingleWordsFoldsTheOffsetIntoTheBias) {
  constexpr int32_t kSingleWords = 1 << 18;
  for (const float slope : {0.25f, 1.0f, 2.0f}) {
    LayerWithOwnTable layer({"CH", {1, 2, 4, 64}, {0, 0x1p-15f}});
    layer.layer.options.activation = Activation::kPRelu;
    layer.layer.options.prelu_slope = slope;
    const HostTensor step = real(layer.layer.output.quant.step), offset = integer(layer.layer.output.quant.offset);
    const auto rows = activation_words("Prelu16b", 2, 64,
                                       {layer.sum_biases(256), filled(channels("ff", 64), layer.sum_step()), step,
                                        offset, step, integer(60000), real(slope), integer(kSingleWords)});
    layer.operands.table = result_of(kOpt + "bias_scale_shuff@fi*3", {"fi", {1, 2, 2, 64}}, rows);
    layer.operands.controls = result_of("genDULMARPrelu16bControls@fi", channels("fi", 2), {});
    EXPECT_LE(layer.error_as_prepared(kSingleWords), 2) << slope;
  }
}

}  // namespace
}  // namespace vrek::testing

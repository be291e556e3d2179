#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/layers/expert.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::conv_cases {
namespace {

using ::testing::ElementsAre;

constexpr double kPoisonCode = 0xA5A5;

HostTensor list_of(const std::vector<double>& values, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

// ---- Packing

TEST(ExpertPackingTest, PacksBytesByFoursOfInputs) {
  const TensorSpec spec{"fB", {1, 1, 5, 33}};
  const HostTensor codes = HostTensor::from_formula(spec, [](const Index& i) { return (i[2] * 37 + i[3] * 5) % 256; });
  const OpRun run = run_op("pack_quant_pkweights@xpb.fB.t", {{"xpb", {1, 1, 5, 33}}}, {codes, codes});
  ASSERT_EQ(run.status, 0);
  const ByteVector& bytes = run.output().storage();
  ASSERT_GE(bytes.size(), 512u);
  const auto packed = [&](int w, int d) { return static_cast<uint8_t>(int(codes.code({0, 0, w, d})) ^ 0x80); };
  EXPECT_EQ(bytes[0], packed(0, 0));
  EXPECT_EQ(bytes[1], packed(1, 0));
  EXPECT_EQ(bytes[4], packed(0, 1));
  EXPECT_EQ(bytes[256], packed(0, 32));
  EXPECT_EQ(bytes[256 + 128 + 3 * 0], packed(4, 32));
  EXPECT_EQ(bytes[128 + 4 * 31], packed(4, 31));
  EXPECT_EQ(bytes[128 + 4 * 31 + 1], 0);  // input 5 does not exist
}

TEST(ExpertPackingTest, RealWeightsBecomeSignedBytes) {
  const OpRun plain = run_op("pack_quant_pkweights@xpb.fB.t", {{"xpb", {1, 1, 2, 1}}},
                             {HostTensor::from_codes({"fB", {1, 1, 2, 1}}, {0, 255}), HostTensor::scalar(0.0f)});
  EXPECT_EQ(plain.output().storage()[0], 0x80);
  EXPECT_EQ(plain.output().storage()[1], 0x7F);
  const OpRun negative = run_op("pack_quant_pkweights@xpb.fB.t", {{"xpb", {1, 1, 1, 1}}},
                                {HostTensor::from_codes({"fB", {1, 1, 1, 1}, {3, 1}}, {0}), HostTensor::scalar(0.0f)});
  EXPECT_EQ(negative.output().storage()[0], 0x80);
  // A zero point at the far end of the codes: the difference is taken in 64 bits, and lies far above 255.
  const OpRun far =
      run_op("pack_quant_pkweights@xpb.fB.t", {{"xpb", {1, 1, 1, 1}}},
             {HostTensor::from_codes({"fB", {1, 1, 1, 1}, {-2147483647, 1}}, {2}), HostTensor::scalar(0.0f)});
  EXPECT_EQ(far.output().storage()[0], 0x80);
  // 2.5 is cut to 2.
  const OpRun fraction =
      run_op("pack_quant_pkweights@xpb.fB.t", {{"xpb", {1, 1, 1, 1}}},
             {HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 0.5f}}, {5}), HostTensor::scalar(0.0f)});
  EXPECT_EQ(fraction.output().storage()[0], 0x82);
}

TEST(ExpertPackingTest, PacksNibblesTwoRowsToAByte) {
  const TensorSpec spec{"fB", {1, 1, 6, 2}};
  const HostTensor codes = HostTensor::from_formula(spec, [](const Index& i) { return 0x30 + i[2] + 8 * i[3]; });
  const OpRun run = run_op("pack_quant_pkweights_int4@xsb.fB.t", {{"xsb", {1, 1, 3, 2}}}, {codes, codes});
  ASSERT_EQ(run.status, 0);
  const ByteVector& bytes = run.output().storage();
  for (int d = 0; d < 2; ++d) {
    const auto nibble = [&](int w) { return w < 6 ? (w + 8 * d) & 0xF : 0; };
    for (int j = 0; j < 4; ++j) EXPECT_EQ(bytes[4 * d + j], nibble(j) | nibble(j + 4) << 4) << d << " " << j;
  }
  EXPECT_TRUE(std::all_of(bytes.begin() + 128, bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
}

TEST(ExpertPackingTest, LaysOutBiasesAndScales) {
  std::vector<double> scales, biases;
  for (int i = 0; i < 33; ++i) {
    scales.push_back(i + 1000);
    biases.push_back(-i - 1);
  }
  const OpRun words = run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 128}}},
                             {list_of(scales), list_of(biases), list_of({0})});
  ASSERT_EQ(words.status, 0);
  const std::vector<int32_t> table = words.output().storage_as<int32_t>();
  EXPECT_EQ(table[5], -6);
  EXPECT_EQ(table[32 + 5], 1005);
  EXPECT_EQ(table[64], -33);
  EXPECT_EQ(table[96], 1032);
  EXPECT_EQ(std::count(table.begin() + 64, table.end(), 0), 62);

  const OpRun pairs = run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 128}}},
                             {list_of({1.0, 0.5}, "ff"), list_of({7, 9}), list_of({1})});
  const std::vector<int32_t> paired = pairs.output().storage_as<int32_t>();
  EXPECT_EQ(paired[0], 0x00406000);
  EXPECT_EQ(paired[1], 0);
  EXPECT_EQ(paired[32], 7);
  EXPECT_EQ(paired[64], 0x00405C00);  // one exponent code less
  EXPECT_EQ(paired[96], 9);
  // 512 has an exponent beyond the code's range: its mantissa moves down two places and loses its leading one.
  // 1 + 2^-22 keeps the lowest bit of the mantissa that the words hold, in the sign bit of the first.
  const OpRun far_scales = run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 128}}},
                                  {list_of({512.0, 1.0 + std::ldexp(1.0, -22)}, "ff"), list_of({0, 0}), list_of({1})});
  const std::vector<int32_t> far = far_scales.output().storage_as<int32_t>();
  EXPECT_EQ(far[0], 0x00407C00);
  EXPECT_EQ(far[1], 0x00010100);
  EXPECT_EQ(uint32_t(far[64]), 0x80406000u);
  EXPECT_EQ(far[65], 0);
  // Scales that are not floats are words of their own.
  const OpRun raw = run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 128}}},
                           {list_of({1000, 2000}), list_of({7, 9}), list_of({1})});
  const std::vector<int32_t> raw_words = raw.output().storage_as<int32_t>();
  EXPECT_EQ(raw_words[0], 1000);
  EXPECT_EQ(raw_words[1], 0);
  EXPECT_EQ(raw_words[64], 2000);
  EXPECT_EQ(run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 64}}},
                   {list_of({1.0, 0.5}, "ff"), list_of({7, 9}), list_of({1})})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("quant_bias_scale_shuff@fi.t*3", {{"fi", {1, 1, 1, 128}}},
                   {list_of({1.0, 0.5}, "ff"), list_of({7}), list_of({1})})
                .status,
            kBadParameter);
}

// ---- The matrix unit

// Weights of a projection whose sums stay well inside the output's codes.
ExpertProjection projection(const TensorSpec& input, uint32_t outputs, uint32_t bits, uint32_t seed) {
  const uint32_t inputs = input.dims[3];
  const HostTensor weights = HostTensor::from_formula({"fB", {1, 1, inputs, outputs}}, [&](const Index& i) {
    const int w = int((i[2] * 7 + i[3] * 13 + seed) % 15) - 7;
    return bits == 8 ? 128 + 9 * w : (w & 0xF);
  });
  const float weight_step = bits == 8 ? 1.0f / 256 : 1.0f / 32;
  std::vector<float> biases;
  for (uint32_t c = 0; c < outputs; ++c) biases.push_back(std::sin(float(c)) * 0.5f);
  // A unit of the sums, 256 products, is to be worth a quarter of a code at most.
  const float step = input.quant.step * weight_step * 1024;
  TensorSpec out{"CH", {1, input.dims[1], input.dims[2], outputs}, {30000, step}};
  return {weights, weight_step, biases, out, bits};
}

// The result of a projection at one position, from the codes of the input.
double projected(const ExpertProjection& p, const HostTensor& in, int h, int w, int oc) {
  double sum = p.biases.at(oc);
  for (uint32_t ic = 0; ic < in.dims()[3]; ++ic) sum += in.value({0, h, w, int(ic)}) * p.weight(ic, oc) * p.weight_step;
  return sum;
}

struct TokenTiles {
  uint32_t width;
  size_t count;

  // Gathered token k lies at tile k / 32, row (k mod 32) / 4, column k mod 4; one to a row if the image is a column.
  std::optional<size_t> token_at(int h, int w) const {
    const size_t k = width <= 1 ? size_t(h) : (h / 8 * ((width + 3) / 4) + w / 4) * 32 + h % 8 * 4 + w % 4;
    return k < count ? std::optional(k) : std::nullopt;
  }
  bool in_a_tile_of_tokens(int h, int w) const {
    if (width <= 1) return size_t(h) < (count + 7) / 8 * 8;
    return (h / 8 * ((width + 3) / 4) + w / 4) * 32 < count;
  }
};

void expect_projection(const ExpertProjection& p, const TensorSpec& in_spec, int32_t count) {
  GraphWriter graph;
  const HostTensor in = HostTensor::random(in_spec, 5, -2, 2);
  const TensorId x = graph.input(in_spec);
  const TensorId out = project(graph, x, graph.constant(list_of({double(count)})), p);
  const Inspection run = inspect(graph, {in});
  ASSERT_EQ(run.status, 0);
  const HostTensor result = run[out];
  const TokenTiles tiles{in_spec.dims[2], size_t(std::max(count, 0))};
  double worst = 0;
  for_each_index(p.output.dims, [&](const Index& at) {
    if (tiles.token_at(at[1], at[2])) {
      const double expected = p.output.quant.offset + projected(p, in, at[1], at[2], at[3]) / p.output.quant.step;
      worst = std::max(worst, std::abs(result.code(at) - std::clamp(expected, 0.0, 65535.0)));
    } else if (!tiles.in_a_tile_of_tokens(at[1], at[2])) {
      ASSERT_EQ(result.code(at), kPoisonCode) << at[1] << "," << at[2] << "," << at[3];
    }
  });
  EXPECT_LE(worst, 1.0) << p.bits << "-bit, count " << count;
}

TEST(ExpertConvTest, ComputesTheTilesThatHoldTokens) {
  const LogCapture log(11);
  for (const uint32_t bits : {8u, 4u}) {
    for (const auto& [dims, count] : std::vector<std::pair<Dims, int32_t>>{{{1, 8, 8, 64}, 1},
                                                                           {{1, 8, 8, 64}, 9},
                                                                           {{1, 16, 4, 64}, 37},
                                                                           {{1, 8, 8, 64}, 64},
                                                                           {{1, 8, 8, 64}, 0},
                                                                           {{1, 24, 1, 32}, 11}}) {
      const TensorSpec in{"CH", dims, {32768, 1.0f / 1024}};
      expect_projection(projection(in, 48, bits, 3), in, count);
    }
    // One group of outputs; and an input whose first element lies inside its first block.
    const TensorSpec in{"CH", {1, 8, 8, 64}, {32768, 1.0f / 1024}};
    expect_projection(projection(in, 32, bits, 3), in, 20);
    const TensorSpec padded{"CH", {1, 8, 8, 64}, {32768, 1.0f / 1024}, {0, 3, 1, 0}};
    expect_projection(projection(padded, 48, bits, 3), padded, 40);
  }
  EXPECT_TRUE(log.contains("MoeConv1x1: gather_count=0, early exit"));
  EXPECT_TRUE(log.contains("MoeConv1x1_4bit: gather_count=0, early exit"));
}

TEST(ExpertConvTest, WideOutputsTakeSeveralCalls) {
  const TensorSpec in{"CH", {1, 8, 4, 64}, {32768, 1.0f / 1024}};
  for (const uint32_t bits : {8u, 4u}) expect_projection(projection(in, 300, bits, 1), in, 20);
}

TEST(ExpertConvTest, ScalesOfTheTableScaleTheSums) {
  // One input channel holds 256: every sum is 256 times a weight, so no low byte is lost.
  const TensorSpec in_spec{"CH", {1, 8, 4, 32}, {0, 1}};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return i[3] == 0 ? 256 : 0; });
  GraphWriter graph;
  const HostTensor weights =
      HostTensor::from_formula({"fB", {1, 1, 32, 2}}, [](const Index& i) { return i[2] == 0 ? 128 + 3 : 128; });
  const TensorId packed =
      graph.op("pack_quant_pkweights@xpb.fB.t", {"xpb", {1, 1, 32, 2}}, {graph.constant(weights), graph.scalar(0.0f)});
  const TensorId table =
      graph.op("quant_bias_scale_shuff@fi.t*3", {"fi", {1, 1, 1, 128}},
               {graph.constant(list_of({1.0, 0.5}, "ff")), graph.constant(list_of({0, 0})), graph.scalar(int32_t{1})});
  const TensorId in_vtcm = graph.input(in_spec);
  const TensorId out = graph.op(
      "MoeConv1x1.qu16.gen3.tcm@CH*2.Xpb.Fi.t", {"CH", {1, 8, 4, 2}, {0, 1}},
      {in_vtcm, graph.op("ConvLayer.opt.weights_to_vtcm@Xpb.xpb.", {"Xpb", {1, 1, 32, 2}}, {packed}),
       graph.op("ConvLayer.opt.bias_to_vtcm@Fi.fi.", {"Fi", {1, 1, 1, 128}}, {table}), graph.constant(list_of({4}))},
      {.list = RunList::kMatrix});
  const Inspection run = inspect(graph, {in});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run[out].code({0, 0, 0, 0}), 768);
  EXPECT_EQ(run[out].code({0, 0, 3, 1}), 384);
}

TEST(ExpertConvTest, RefusesOperandsThatDoNotFit) {
  const LogCapture log;
  const TensorSpec in{"CH", {1, 8, 4, 64}, {32768, 1.0f / 1024}};
  ExpertProjection p = projection({"CH", {1, 8, 4, 32}, {32768, 1.0f / 1024}}, 32, 8, 1);
  GraphWriter graph;
  const TensorId out = project(graph, graph.input(in), graph.constant(list_of({4})), p);
  (void)out;
  EXPECT_EQ(inspect(graph, {HostTensor::random(in, 1)}).status, kShapeMismatch);
  // An output of other rows or columns than the input.
  ExpertProjection wider = projection(in, 32, 8, 1);
  wider.output.dims[2] = 8;
  GraphWriter other;
  project(other, other.input(in), other.constant(list_of({4})), wider);
  EXPECT_EQ(inspect(other, {HostTensor::random(in, 1)}).status, kShapeMismatch);
}

// The tokens lie in batch 0: an output without a batch has nothing to write, and an input without one is refused.
TEST(ExpertConvTest, TensorsWithoutABatch) {
  for (const uint32_t bits : {8u, 4u}) {
    const TensorSpec in{"CH", {1, 8, 4, 64}, {32768, 1.0f / 1024}};
    ExpertProjection p = projection(in, 48, bits, 2);
    p.output.dims[0] = 0;
    GraphWriter empty_out;
    project(empty_out, empty_out.input(in), empty_out.constant(list_of({4})), p);
    EXPECT_EQ(inspect(empty_out, {HostTensor::random(in, 1)}).status, 0) << bits;

    const TensorSpec hollow{"CH", {0, 8, 4, 64}, in.quant};
    GraphWriter empty_in;
    project(empty_in, empty_in.input(hollow), empty_in.constant(list_of({4})), projection(in, 48, bits, 2));
    EXPECT_EQ(inspect(empty_in, {HostTensor(hollow)}).status, kShapeMismatch) << bits;
  }
}

// ---- In floats

OpRun scalar_conv(const char* signature, const HostTensor& in, const TensorSpec& out, const HostTensor& weights,
                  const std::vector<double>& bias_words, int32_t count) {
  return run_op(signature, {out}, {in, weights, list_of(bias_words), list_of({double(count)})});
}

// Only dimensions 2 and 3 of the weights count; the rest give room for their bytes.
TEST(ExpertScalarConvTest, FollowsTheFloatSteps) {
  // 8-bit weights in the packed order, 4-bit ones shuffled, each for two outputs of two inputs.
  const TensorSpec in_spec{"cH", {1, 8, 8, 2}, {10, 0.5f}};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return 10 + i[1] + 2 * i[2] + i[3]; });
  const auto expected = [&](int h, int w, int w0, int w1, int bias, float out_step, int out_zero) {
    const double x0 = 0.5 * (in.code({0, h, w, 0}) - 10), x1 = 0.5 * (in.code({0, h, w, 1}) - 10);
    const double t = std::clamp(std::round(x0 * w0 + x1 * w1 + bias), 0.0, 65535.0);
    return std::clamp(std::nearbyint(out_zero + t / out_step), 0.0, 65535.0);
  };
  ByteVector packed(256, 0);
  packed[0] = uint8_t(-3), packed[1] = 5, packed[4] = 2, packed[5] = uint8_t(-1);  // (ic, oc) = (0,0) (1,0) (0,1) (1,1)
  const TensorSpec out{"cH", {1, 8, 8, 3}, {7, 0.25f}};
  const OpRun run = scalar_conv("MoeConv1x1.qu16@cH*2.t*3", in, out,
                                HostTensor::from_storage({"fB", {1, 64, 2, 2}}, packed), {0x0001FFFF, 40}, 9);
  ASSERT_EQ(run.status, 0);
  for (int h = 0; h < 8; ++h) {
    for (int w = 0; w < 8; ++w) {
      const bool holds = (w / 4) * 32 + h * 4 + w % 4 < 9;
      EXPECT_EQ(run.output().code({0, h, w, 0}), holds ? expected(h, w, -3, 5, -1, 0.25f, 7) : 7);
      EXPECT_EQ(run.output().code({0, h, w, 1}), holds ? expected(h, w, 2, -1, 40, 0.25f, 7) : 7);
      EXPECT_EQ(run.output().code({0, h, w, 2}), 7);
    }
  }
  // The byte 0x9F holds input 0 in its low nibble and input 4 in its high one: -1 and -7.
  // The byte 0x08 holds -8 for input 1.
  ByteVector nibbles(512, 0);
  nibbles[0] = 0x9F;
  nibbles[1] = 0x08;
  const TensorSpec deep_spec{"CH", {1, 8, 4, 8}, {0, 1}};
  const HostTensor deep = HostTensor::from_formula(deep_spec, [](const Index& i) {
    return i[3] == 0 ? 3 : i[3] == 4 ? 1 : i[3] == 1 ? 2 : 0;
  });
  const OpRun four =
      run_op("zMoeConv1x1.qu16.4bit.tcm@CH*2.t*3", {{"CH", {1, 8, 4, 1}, {0, 1}}},
             {deep, HostTensor::from_storage({"fB", {1, 128, 4, 1}}, nibbles), list_of({40}), list_of({1})});
  ASSERT_EQ(four.status, 0);
  EXPECT_EQ(four.output().code({0, 0, 0, 0}), 40 - 3 - 7 - 16);
}

// Of the weights, only the inputs that the input tensor holds and the outputs that the output holds are used.
TEST(ExpertScalarConvTest, ReadsAndWritesOnlyTheChannelsBothHold) {
  const HostTensor in = HostTensor::from_codes({"fH", {1, 1, 4, 1}, {0, 0.5f}}, {5, 5, 1, 1});
  ByteVector weight(256, 0);
  weight[0] = 2, weight[1] = 3, weight[4] = 1;  // (ic, oc) = (0, 0), (1, 0), (0, 1)
  const OpRun run =
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 1}}},
             {in, HostTensor::from_storage({"fB", {1, 128, 2, 2}}, weight), list_of({1, 100}), list_of({3})});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().codes(), (std::vector<double>{6, 6, 2, 0}));
  // Two outputs need two bias words.
  EXPECT_EQ(run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 2}, {0, 1}}},
                   {in, HostTensor::from_storage({"fB", {1, 128, 2, 2}}, weight), list_of({1}), list_of({3})})
                .status,
            kBadParameter);
}

TEST(ExpertScalarConvTest, RoundsHalvesAwayAndSaturates) {
  const TensorSpec in_spec{"fH", {1, 1, 4, 1}, {0, 0.5f}};
  const HostTensor in = HostTensor::from_codes(in_spec, {5, 5, 1, 1});
  ByteVector weight(128, 0);
  weight[0] = 1;
  const HostTensor weights = HostTensor::from_storage({"fB", {1, 128, 1, 1}}, weight);
  // 2.5 rounds to 3; -2.5 to -3, which the limit makes 0.
  const OpRun up =
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 1}}}, {in, weights, list_of({0}), list_of({1})});
  EXPECT_EQ(up.output().code({0, 0, 0, 0}), 3);
  const OpRun down = run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 1}}},
                            {in, weights, list_of({double(0xFFFB)}), list_of({1})});
  EXPECT_EQ(down.output().code({0, 0, 0, 0}), 0);
  // The limit comes before the output's offset is added: -3 is 0, which is the offset's code.
  const OpRun limited = run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {7, 1}}},
                               {in, weights, list_of({double(0xFFFB)}), list_of({1})});
  EXPECT_EQ(limited.output().code({0, 0, 0, 0}), 7);
  // Rounded sums of 3 and 1, in codes of two units, are 1.5 and 0.5 codes, which go to the even codes 2 and 0.
  const OpRun halves =
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 2}}}, {in, weights, list_of({0}), list_of({4})});
  EXPECT_EQ(halves.output().codes(), (std::vector<double>{2, 2, 0, 0}));
  const OpRun saturated = run_op("zMoeConv1x1.qu16.tcm@FH*2.t*3", {{"FH", {1, 1, 4, 1}, {70000, 1}}},
                                 {in.as({"FH", {1, 1, 4, 1}, {0, 0.5f}}), weights, list_of({0}), list_of({2})});
  EXPECT_EQ(saturated.output().codes(), (std::vector<double>{65535, 65535, 65535, 65535}));
  // A count of 0 or less leaves the output as it was.
  const LogCapture log(11);
  const OpRun none =
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 1}}}, {in, weights, list_of({0}), list_of({-3})});
  EXPECT_EQ(none.output().code({0, 0, 0, 0}), kPoisonCode);
  EXPECT_TRUE(log.contains("MoeConv1x1_scalar: gather_count=0, early exit"));
  // Only batch 0 is read and written: without it the output has nothing to write and the input nothing to read.
  EXPECT_EQ(
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {0, 1, 4, 1}, {0, 1}}}, {in, weights, list_of({0}), list_of({1})})
          .status,
      0);
  EXPECT_EQ(run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 4, 1}, {0, 1}}},
                   {HostTensor(TensorSpec{"fH", {0, 1, 4, 1}, {0, 0.5f}}), weights, list_of({0}), list_of({1})})
                .status,
            kShapeMismatch);
  // The input is read at the output's positions, so it must have as many.
  EXPECT_EQ(
      run_op("MoeConv1x1.qu16@fH*2.t*3", {{"fH", {1, 1, 2, 1}, {0, 1}}}, {in, weights, list_of({0}), list_of({1})})
          .status,
      kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::conv_cases

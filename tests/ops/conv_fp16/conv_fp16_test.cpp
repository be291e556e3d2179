// Float16 and bfloat16 convolutions from plain weights through the packing ops to the matrix unit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/float16.h"
#include "testing/op_statuses.h"
#include "tests/ops/conv_fp16/fp16_conv_case.h"

namespace vrek::testing {
namespace {

struct Shape {
  std::string name;
  Dims input, pad, filter;
  uint32_t stride = 1;
  bool packed = false;
  std::string type = "e";
  bool halved = false;
  float option = 0;
};

uint32_t out_size(uint32_t in, uint32_t taps, uint32_t stride) { return (in - taps) / stride + 1; }

Fp16Problem problem(const Shape& s, uint32_t seed = 1) {
  const std::string act = "C" + s.type, plain = "f" + s.type;
  Fp16Problem p{HostTensor::random({act, s.input, {}, s.pad}, seed, -2, 2),
                {.weights = HostTensor::random({plain, s.filter}, seed + 1, -1, 1)}};
  for (uint32_t o = 0; o < s.filter[3]; ++o) p.layer.biases.push_back(std::sin(o) * 2);
  p.layer.output = {act,
                    {s.input[0], out_size(s.input[1], s.filter[0], s.stride),
                     out_size(s.input[2], s.filter[1], s.stride), s.filter[3]}};
  p.layer.stride = s.stride;
  p.layer.packed = s.packed;
  p.layer.halved = s.halved;
  p.layer.option = s.option;
  // At stride 2 option bit 1 asks for it.
  p.grouped = s.stride == 2 && !s.halved ? (static_cast<uint32_t>(s.option) & 2) != 0 : s.input[3] > s.filter[2];
  if (s.type == "g") {  // bfloat16 has only the staged forms
    p.layer.staged = true;
    p.layer.stages = {{.biases = p.layer.biases}};
  }
  return p;
}

double with_bias(const Fp16Problem& p, double sum, int o) {
  const float bias = p.layer.biases[o];
  return sum + (p.layer.output.type == "Cg" ? float{kivra::BFloat16(bias)} : float{kivra::Float16(bias)});
}

class Fp16Shapes : public ::testing::TestWithParam<Shape> {};

// Each sum lies within two units of the output type of the double-precision sum plus the bias.
TEST_P(Fp16Shapes, MatchDoubleSums) {
  const Fp16Problem p = problem(GetParam());
  EXPECT_LE(p.error([&](double sum, int o) { return with_bias(p, sum, o); }), 2);
}

// The outputs whose bits are not those of the sum formed in the one order, rounded once with its bias.
size_t outputs_off_the_one_order(const Fp16Problem& p) {
  const std::optional<HostTensor> out = p.result();
  if (!out) return SIZE_MAX;
  const bool bfloat = p.layer.output.type == "Cg";
  size_t differing = 0;
  p.for_each_output([&](const Index& at) {
    const float bias = p.layer.biases[at[3]];
    const float x = p.ordered_sum(at) + (bfloat ? float{kivra::BFloat16(bias)} : float{kivra::Float16(bias)});
    // bfloat16 goes through one stage that multiplies by 1 and adds 0.
    const float expected = bfloat ? float{kivra::BFloat16(std::fma(x, 1.0f, 0.0f))} : float{kivra::Float16(x)};
    differing += out->value(at) != expected;
  });
  return differing;
}

// Every instruction set gives the same bits. A halved filter sums its folded taps in another order, which the
// double-precision test covers.
TEST_P(Fp16Shapes, GiveTheBitsOfTheOneOrder) {
  if (GetParam().halved) GTEST_SKIP();
  EXPECT_EQ(outputs_off_the_one_order(problem(GetParam())), 0u);
}

// The sums may read float16 weights as their bits and widen them on the way: subnormal weights, negative zeros and
// the largest magnitudes keep their exact values there too.
TEST(Fp16Conv, WeightsKeepTheirExactValues) {
  for (const Dims& filter : {Dims{1, 1, 64, 64}, Dims{3, 3, 40, 40}}) {
    Fp16Problem p = problem({"", {1, 4, 9, filter[2]}, {}, filter});
    const double specials[] = {0x1p-24, -0x1.8p-20, 0x1.ff8p-15, -0.0, 65504, -32768};
    int k = 0;
    for (int c = 0; c < static_cast<int>(filter[2]); c += 3) {
      for (int o = c % 5; o < static_cast<int>(filter[3]); o += 7) {
        p.layer.weights.set_value({k % static_cast<int>(filter[0]), 0, c, o}, specials[k % 6]);
        ++k;
      }
    }
    EXPECT_EQ(outputs_off_the_one_order(p), 0u) << filter[0] << "x" << filter[1];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Fp16Shapes,
    ::testing::Values(Shape{"1x1", {1, 5, 6, 40}, {}, {1, 1, 40, 64}},
                      Shape{"1x1_to_150_channels", {1, 3, 7, 40}, {0, 1, 1, 0}, {1, 1, 40, 150}},
                      // A row that blocks of 8 pixels cover with fewer short blocks than blocks of 6
                      Shape{"1x1_rows_of_20", {1, 3, 20, 40}, {0, 1, 3, 0}, {1, 1, 40, 90}},
                      // 16 tiles, the last partial, that blocks of 3 tiles leave with one over
                      Shape{"1x1_to_250_channels", {1, 2, 8, 256}, {0, 1, 0, 0}, {1, 1, 256, 250}},
                      // More tiles of channels than one group of weights holds, in groups that blocks of four tiles
                      // do not divide
                      Shape{"3x3_to_128_channels", {1, 5, 9, 64}, {}, {3, 3, 64, 128}},
                      Shape{"1x1_packed_deep", {1, 3, 9, 64}, {0, 3, 1, 0}, {1, 1, 64, 40}, 1, true},
                      Shape{"3x3_of_3_channels", {1, 10, 10, 3}, {0, 5, 3, 0}, {3, 3, 3, 40}},
                      Shape{"3x3_packed", {1, 9, 11, 40}, {0, 2, 2, 0}, {3, 3, 40, 40}, 1, true},
                      Shape{"5x5", {1, 12, 12, 40}, {0, 6, 0, 0}, {5, 5, 40, 32}},
                      Shape{"3x5_rows_before", {1, 9, 13, 8}, {0, 6, 1, 0}, {3, 5, 8, 33}},
                      Shape{"7x7", {1, 12, 14, 3}, {}, {7, 7, 3, 40}, 1, true},
                      Shape{"grouped", {1, 6, 7, 64}, {}, {3, 3, 32, 64}},
                      Shape{"grouped_into_a_short_block", {1, 6, 7, 40}, {}, {3, 3, 32, 64}},
                      Shape{"two_images", {2, 6, 9, 40}, {0, 1, 2, 0}, {3, 3, 40, 40}},
                      Shape{"bfloat16_3x3", {1, 8, 9, 40}, {0, 1, 3, 0}, {3, 3, 40, 64}, 1, false, "g"},
                      Shape{"3x3_stride_2", {1, 17, 19, 40}, {}, {3, 3, 40, 64}, 2},
                      Shape{"3x8_stride_2", {1, 9, 20, 8}, {}, {3, 8, 8, 32}, 2},
                      Shape{"grouped_stride_2", {1, 11, 9, 64}, {}, {3, 3, 32, 64}, 2, false, "e", false, 2},
                      Shape{"5x4_stride_2_packed", {1, 14, 17, 3}, {}, {5, 4, 3, 40}, 2, true},
                      Shape{"1x3_stride_2_bfloat16", {1, 6, 15, 40}, {}, {1, 3, 40, 32}, 2, false, "g"},
                      Shape{"10x10_stride_2_halved", {1, 22, 22, 3}, {}, {10, 10, 3, 40}, 2, false, "e", true},
                      Shape{"9x9_stride_2_halved", {1, 21, 21, 8}, {}, {9, 9, 8, 32}, 2, true, "e", true}),
    [](const auto& info) { return info.param.name; });

// A window's first tap is the input's logical origin, whatever the padding before it.
TEST(Fp16Conv, ReadsFromTheLogicalOrigin) {
  for (const Dims& pad : {Dims{0, 0, 0, 0}, Dims{0, 7, 3, 0}, Dims{0, 1, 1, 0}}) {
    Fp16Problem p = problem({"", {1, 10, 10, 32}, pad, {3, 3, 32, 32}});
    EXPECT_EQ(p.layer.output.dims, (Dims{1, 8, 8, 32}));
    EXPECT_LE(p.error([&](double sum, int o) { return with_bias(p, sum, o); }), 2) << pad[1] << "," << pad[2];
  }
}

// The output's first pixel is its logical origin too, for the generic store and the stages, at both strides.
TEST(Fp16Conv, WritesFromTheLogicalOrigin) {
  const std::vector<Shape> shapes = {{"", {1, 10, 10, 32}, {}, {3, 3, 32, 32}},
                                     {"", {1, 9, 14, 40}, {}, {1, 1, 40, 72}},
                                     {"", {1, 17, 19, 40}, {}, {3, 3, 40, 64}, 2}};
  for (const Shape& shape : shapes) {
    for (const Dims& pad : {Dims{0, 1, 0, 0}, Dims{0, 0, 1, 0}, Dims{0, 7, 3, 0}, Dims{0, 2, 5, 32}}) {
      for (const bool stages : {false, true}) {
        Fp16Problem p = problem(shape);
        p.layer.output.pad = pad;
        if (stages) {
          p.layer.staged = true;
          p.layer.stages = {{.biases = p.layer.biases}};
        }
        EXPECT_LE(p.error([&](double sum, int o) { return with_bias(p, sum, o); }), 2)
            << shape.filter[0] << "x" << shape.filter[1] << " stride " << shape.stride << ", pad " << pad[1] << ","
            << pad[2] << "," << pad[3] << (stages ? ", staged" : "");
      }
    }
  }
}

// The generic store's ReLU holds in every column block, the first of a band included.
TEST(Fp16Conv, GenericStoreClampsEveryColumn) {
  Fp16Problem p = problem({"", {1, 9, 14, 40}, {0, 0, 2, 0}, {3, 3, 40, 40}});
  p.layer.option = 1;
  EXPECT_LE(p.error([&](double sum, int o) { return std::max(with_bias(p, sum, o), 0.0); }), 2);
  p.layer.option = -3.5f;  // is 0
  EXPECT_LE(p.error([&](double sum, int o) { return with_bias(p, sum, o); }), 2);
  p.layer.option = NAN;  // has every bit set
  EXPECT_LE(p.error([&](double sum, int o) { return std::max(with_bias(p, sum, o), 0.0); }), 2);
}

Fp16Problem staged(std::vector<Fp16Stage> stages) {
  Fp16Problem p = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  p.layer.staged = true;
  p.layer.stages = std::move(stages);
  return p;
}

// A staged 1 x 1 convolution of 32 channels whose weights are all zero: every stage sees its bias alone.
Fp16Problem constant_sums(const std::string& type, std::vector<Fp16Stage> stages) {
  Fp16Problem p = problem({"", {1, 3, 4, 32}, {}, {1, 1, 32, 32}, 1, false, type});
  p.layer.weights = HostTensor::from_values({"f" + type, {1, 1, 32, 32}}, std::vector<double>(32 * 32, 0.0));
  p.layer.staged = true;
  p.layer.stages = std::move(stages);
  return p;
}

// Channel o takes a, b or c by o mod 3.
std::vector<float> alternating(float a, float b, float c) {
  std::vector<float> all;
  for (int o = 0; o < 32; ++o) all.push_back(o % 3 == 0 ? a : o % 3 == 1 ? b : c);
  return all;
}

double hard_swish(double x) { return x * std::clamp(x / 6 + 0.5, 0.0, 1.0); }

// With the words that the host writes for them, the stages compute the named functions.
TEST(Fp16Conv, StagesComputeTheirFunctions) {
  const std::vector<float> biases = {0.5f, -1.25f, 2};
  const auto bias = [&](int o) { return static_cast<double>(biases[o % 3]); };
  const auto per_channel = [&] {
    std::vector<float> all;
    for (int o = 0; o < 64; ++o) all.push_back(biases[o % 3]);
    return all;
  }();
  const float kNoLimit = 65504;
  struct Case {
    const char* name;
    std::vector<Fp16Stage> stages;
    std::function<double(double)> real;
  };
  const Case cases[] = {
      {"no stage", {}, [](double x) { return x; }},
      {"identity", {{.biases = per_channel}}, [&](double x) { return x; }},
      {"relu", {{.biases = per_channel, .shape = 2}}, [](double x) { return std::max(x, 0.0); }},
      {"scaled", {{.multiplier = 0.5f, .addend = 1, .biases = per_channel}}, [](double x) { return x * 0.5 + 1; }},
      {"prelu",
       {{.multiplier = 0.25f, .biases = per_channel, .shape = 1},
        {.addend = kNoLimit, .biases = per_channel, .shape = 2, .join = 1}},
       [](double x) { return x < 0 ? 0.25 * x : x; }},
      {"clipped relu",
       {{.biases = per_channel, .shape = 2}, {.multiplier = 0, .addend = 3, .join = 1}},
       [](double x) { return std::clamp(x, 0.0, 3.0); }},
      {"hard swish",
       {{.multiplier = 1.0f / 6, .addend = 0.5f, .biases = per_channel, .multiplier_extension = 5},
        {.multiplier = 1, .biases = per_channel, .join = 2}},
       [](double x) { return hard_swish(x); }},
  };
  for (const Case& c : cases) {
    const bool biased = !c.stages.empty();
    const Fp16Problem p = staged(c.stages);
    EXPECT_LE(p.error([&](double sum, int o) { return c.real(sum + (biased ? bias(o) : 0)); }), 2) << c.name;
  }
}

// The extension bits lengthen the multiplier and the addend by the four mantissa bits below those of their fields:
// with sums of +0, x = 1024 and y = 1024 (1 + 15 u) - 1024 (1 + 3 u), u the last of the four bits.
TEST(Fp16Conv, ExtensionsLengthenTheStageFields) {
  for (const auto& [type, expected] : {std::pair{"e", 0.75}, {"g", 6.0}}) {
    const Fp16Problem p = constant_sums(type, {{.multiplier = 1,
                                                .addend = -1024,
                                                .biases = std::vector<float>(32, 1024),
                                                .multiplier_extension = 0xF,
                                                .addend_extension = 0x3}});
    const auto out = p.result();
    ASSERT_TRUE(out) << type;
    for (const int o : {0, 17, 31}) EXPECT_EQ(out->value({0, 2, 3, o}), expected) << type << " " << o;
  }
}

// Saturation turns what would overflow into the largest finite value, on every path and for any number of stages:
// short lists run in vectors, long ones lane by lane.
TEST(Fp16Conv, ClampsOverflowWhenAsked) {
  for (const auto& [count, compiled] : {std::pair{40, true}, {40, false}, {2, true}}) {
    std::vector<Fp16Stage> stages(count, Fp16Stage{});
    stages.back().multiplier = 60000;
    Fp16Problem p = staged(stages);
    if (!compiled) p.layer.list = RunList::kMain;
    const auto saturated = [](double sum, int) { return std::clamp(sum * 60000, -65504.0, 65504.0); };
    EXPECT_EQ(p.error(saturated), INFINITY);
    EXPECT_LE(p.error(saturated, {.options = {{"fp16_clamp_overflow", "1"}}}, 60000), 1);
    p.layer.saturate_control = 0x40;
    EXPECT_LE(p.error(saturated, {}, 60000), 1);
  }
  // Bit 6 of the last control word alone saturates, in vectors and lane by lane. The helper shifts a join into bits
  // 2-4, so a join of 0x10 is bit 6 and no join. The earlier stage leaves the result alone.
  for (const size_t count : {2, 40}) {
    std::vector<Fp16Stage> stages(count, Fp16Stage{});
    stages.back() = {.multiplier = 60000, .join = 0x40 >> 2};
    const Fp16Problem p = staged(stages);
    const auto saturated = [](double sum, int) { return std::clamp(sum * 60000, -65504.0, 65504.0); };
    EXPECT_LE(p.error(saturated, {}, 60000), 1) << count;
  }
  // bfloat16 saturates at its own largest value: sums of +0, so that the results are the biases times the
  // multiplier.
  {
    Fp16Problem p = constant_sums("g", {});
    p.layer.stages = {{.multiplier = 0x1p126f, .biases = alternating(8, -8, 0.5f)}};
    const auto out = p.result({.options = {{"fp16_clamp_overflow", "1"}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->value({0, 1, 2, 0}), 0x1.FEp127);
    EXPECT_EQ(out->value({0, 1, 2, 1}), -0x1.FEp127);
    EXPECT_EQ(out->value({0, 1, 2, 2}), 0x1p125);
  }
  // The generic store, with biases at the top of the range.
  Fp16Problem p = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  p.layer.biases.assign(40, 65504);
  const auto saturated = [](double sum, int) { return std::clamp(sum + 65504, -65504.0, 65504.0); };
  EXPECT_EQ(p.error(saturated), INFINITY);
  EXPECT_LE(p.error(saturated, {.options = {{"fp16_clamp_overflow", "1"}}}), 1);
}

// Dilated filters reach their taps dh rows and dw columns apart; the ReLU flag counts when it is odd.
TEST(Fp16Conv, Dilated) {
  struct Case {
    Dims input, pad, filter;
    uint32_t dh, dw;
    float relu;
    std::string type = "e";
  };
  const Case cases[] = {
      {{1, 12, 13, 40}, {0, 3, 1, 0}, {3, 3, 40, 40}, 2, 2, 0},
      {{1, 14, 12, 3}, {}, {3, 2, 3, 64}, 3, 3, 3},
      {{1, 11, 12, 40}, {}, {2, 3, 40, 32}, 1, 3, 2},
      {{2, 9, 10, 64}, {0, 1, 0, 0}, {2, 3, 32, 64}, 3, 2, 1},  // each output block reads its own input block
      {{1, 10, 12, 40}, {}, {3, 3, 40, 40}, 2, 3, 0, "g"},
  };
  for (const Case& c : cases) {
    Fp16Problem p = problem({"", c.input, c.pad, c.filter, 1, false, c.type});
    p.layer.dilation_height = c.dh;
    p.layer.dilation_width = c.dw;
    p.layer.output.dims[1] = c.input[1] - (c.filter[0] - 1) * c.dh;
    p.layer.output.dims[2] = c.input[2] - (c.filter[1] - 1) * c.dw;
    p.layer.option = c.relu;
    const bool relu = static_cast<uint32_t>(c.relu) % 2 == 1 && c.type == "e";
    EXPECT_LE(p.error([&](double sum, int o) {
      const double y = with_bias(p, sum, o);
      return relu ? std::max(y, 0.0) : y;
    }),
              2)
        << c.dh << "x" << c.dw << " " << c.type;
  }
}

// The operands that the host sizes are checked before anything is written.
TEST(Fp16Conv, RefusesOperandsThatDoNotFit) {
  Fp16Problem p = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  p.layer.output.dims[1] = 5;  // the window would leave the input
  EXPECT_EQ(p.status(), kShapeMismatch);
  Fp16Problem batches = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  batches.layer.output.dims[0] = 2;  // more images than the input has
  EXPECT_EQ(batches.status(), kShapeMismatch);
  Fp16Problem filters = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  filters.layer.output.dims[3] = 96;  // more channels than the packed filter's two blocks of outputs
  filters.layer.biases.resize(96, 0.0f);
  EXPECT_EQ(filters.status(), kShapeMismatch);
  Fp16Problem dilated = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  dilated.layer.dilation_height = 2;  // reaches row 8 of 6
  EXPECT_EQ(dilated.status(), kShapeMismatch);
  Fp16Problem inside = problem({"", {1, 6, 7, 40}, {}, {3, 3, 40, 40}});
  inside.layer.output.pad = {0, 0, 0, 16};  // the output's channels start inside a block
  EXPECT_EQ(inside.status(), kShapeMismatch);
  // More stages than the words hold, and a list shorter than its count.
  for (const int32_t count : {2, 1}) {
    Fp16Problem few = staged({{}});
    few.layer.stated_stages = count;
    if (count == 1) few.layer.stages.clear();
    EXPECT_EQ(few.status(), kShapeMismatch) << count;
  }
}

// Option bit 5 of a staged 1 x 1 convolution adds two inputs joined in depth: the products of a pixel's two blocks of
// channels, here with weights that pass channel o and channel 32 + o to output o.
TEST(Fp16Conv, MatrixAddSumsTwoBlocksOfChannels) {
  const auto pairs = HostTensor::from_formula({"fe", {1, 1, 64, 32}}, [](const Index& i) { return i[2] % 32 == i[3]; });
  Fp16Problem p{HostTensor::random({"Ce", {1, 5, 6, 64}}, 7, -2, 2),
                {.weights = pairs, .output = {"Ce", {1, 5, 6, 32}}, .option = 32, .activation = Fp16Activation::nop()}};
  for (int o = 0; o < 32; ++o) p.layer.biases.push_back(0.25f * (o % 4));
  EXPECT_LE(p.error([&](double sum, int o) { return sum + p.layer.biases[o]; }), 1);
  const HostTensor& in = p.in;
  GraphWriter graph;
  const TensorId out = conv_fp16(graph, graph.preset(in), p.layer);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  EXPECT_NEAR(run[out].value({0, 2, 3, 5}), in.value({0, 2, 3, 5}) + in.value({0, 2, 3, 37}) + 0.25, 0.01);
  // One block of channels has nothing to add to it.
  Fp16Problem single = p;
  single.in = HostTensor::random({"Ce", {1, 5, 6, 32}}, 7, -2, 2);
  single.layer.weights = HostTensor::random({"fe", {1, 1, 32, 32}}, 8);
  EXPECT_EQ(single.status(), kShapeMismatch);
  single.layer.option = 0;
  EXPECT_EQ(single.status(), 0);
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

// The generators' bias words, and the host's multiplier words from the same constants, make the tables approximate
// their functions. This is a check of the stage model, which nothing else states.
TEST(Fp16Conv, FunctionTablesApproximateTheirFunctions) {
  const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
  const struct {
    const char* name;
    Fp16Activation activation;
    std::function<double(double)> real;
    double tolerance;
  } cases[] = {
      {"tanh", Fp16Activation::tanh_table(), [](double x) { return std::tanh(x); }, 0.007},
      {"gelu", Fp16Activation::gelu_table(), [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); },
       0.011},
      {"sigmoid", Fp16Activation::sigmoid_table(), sigmoid, 0.004},
      {"swish", Fp16Activation::swish_table(), [&](double x) { return x * sigmoid(x); }, 0.02},
  };
  for (const auto& c : cases) {
    Fp16Problem p{HostTensor::random({"Ce", {1, 8, 16, 1}}, 9, -10, 10),
                  {.weights = HostTensor::from_values({"fe", {1, 1, 1, 32}}, std::vector<double>(32, 1.0)),
                   .output = {"Ce", {1, 8, 16, 32}},
                   .activation = c.activation}};
    GraphWriter graph;
    const TensorId out = conv_fp16(graph, graph.preset(p.in), p.layer);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    double worst = 0;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const double input = p.in.value({0, y, x, 0});
        worst = std::max(worst, std::fabs(run[out].value({0, y, x, 5}) - c.real(input)));
      }
    }
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
}

}  // namespace
}  // namespace vrek::testing

// Results worked out by hand: roundings, zero divisors, limits and refusals.

#include <gmock/gmock.h>

#include <cmath>

#include "platform/align.h"
#include "testing/layers/parameter_record.h"
#include "testing/log_capture.h"
#include "testing/op_examples.h"
#include "testing/writer/patch_writer.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr double kMax = INT32_MAX, kMin = INT32_MIN;
const HostTensor kNoRecord = ParameterRecord(8);

HostTensor number(float value) { return HostTensor::scalar(value); }

TEST(Examples, Division) {
  check_examples({
      {"Div.exe.*@.B.*", {}, {{{200, 7, 255, 9, 0}}, {{7, 200, 1, 0, 0}}}, {29, 0, 255, 255, 255}, {kNoRecord}},
      // A zero divisor gives the highest code for a dividend at its zero as well.
      {"Div.exe@.H.*", {}, {{{200, 9, 0}}, {{7, 0, 0}}}, {29, 65535, 65535}, {kNoRecord}},
      // 40 * -128 / 49 + 128 is 23.51: a dividend of -128 is normalized to -32768, and the reciprocal's error takes the
      // quotient below the half.
      {"Div.exe.*@.B.*", {128}, {{{0, 200, 64}, {128, 40}}, {{177, 177, 130}, {128}}}, {23, 187, 0}, {kNoRecord}},
      {"Div.exe@f[BH]\\*3.fi", {50}, {{{99, 40, 100}, {100}}, {{20, 10, 30}, {20}}}, {0, 56, 50}, {kNoRecord}},
      {"FloorDiv.exe.*", {50}, {{{0, 255, 30, 0}, {5}}, {{30, 105, 10, 20}, {20}}}, {49, 52, 47, 0}, {kNoRecord}},
      // The step down for a negative quotient is worth 3 codes, not 3.33.
      {"FloorDiv.exe@.H.*", {50, 0.3f}, {{{5, 45}, {20}}, {{10, 10}}}, {44, 57}, {kNoRecord}},
  });
}

TEST(Examples, Products) {
  const HostTensor half16 = ParameterRecord(6).put<int32_t>(8, 1 << 30);
  const HostTensor constant16 = ParameterRecord(6).put<int32_t>(8, 1 << 30).put<uint16_t>(2, 8);
  check_examples({
      // 255 * 255 is 65,025 whole, though it leaves the 16 bits in which 20 * 20 is taken.
      {"mul_op@fB\\*3.fi",
       {},
       {{{20, 255}}, {{20, 255}}},
       {100, 255},
       {ParameterRecord(5).put<int16_t>(6, 16384).put<int16_t>(16, 1)}},
      {"mul_op_crt@.B.*",
       {},
       {{{5, 255}}, {{1, 255}}},
       {255, 255},
       {ParameterRecord(5).put<int16_t>(6, 16384).put<int16_t>(14, 300)}},
      {"mul_op_crt@.H.[cC]B.*", {}, {{{9, 255}}, {{9, 255}}}, {40, 32512}, {ParameterRecord(6).put<uint16_t>(6, 1)}},
      {"mul_op@fH\\*3.fi", {}, {{{100}}, {{100}}}, {625}, {half16}},
      {"mul_op_flat@fH\\*3.fi", {}, {{{100, 200}}, {{100, 1}}}, {625, 1250}, {constant16}},
      {"mul_op_ref@.*", {}, {{{-5}}, {{1}}}, {-3}, {half16}},
      {"mul_op@fh\\*3.fi", {}, {{{-5}}, {{1}}}, {-2}, {half16}},
  });
}

TEST(Examples, SignedSumsHaveMultipliersForEvenAndOddColumns) {
  const HostTensor record =
      ParameterRecord(6).put<int16_t>(12, 1).put<int16_t>(16, 2).put<int16_t>(18, -3).put<int16_t>(22, 2);
  check_examples({{"addsub_op@.h.*", {}, {{{10, 11, -32768}}, {{1, 1, 1}}}, {10, -16, -32768}, {record}}});
}

// 0.3 (a - 17) + 0.7 (b - 9) + 10 with multipliers 2458 and 5734 and a shift of 5: the term of the input zeros is
// 13.3 steps of 2^-5 and rounds to 13, which leaves 10.5 and 46.5 just under their halves.
TEST(Examples, SumsRoundTheTermOfTheZeros) {
  const std::vector<Operand> inputs = {{{0, 1, 100, 255, 17, 40}, {17, 0.3f}}, {{17, 68, 200, 255, 9, 30}, {9, 0.7f}}};
  const std::vector<double> expected = {10, 46, 169, 254, 10, 32};
  check_examples({
      {"Add(.tcm)?@[cC]B.*", {10, 1}, inputs, expected},
      {"addsub_op_flat@.B.*", {10, 1}, inputs, expected, {kNoRecord}},
      {"WeightedSum@.*", {10, 1}, inputs, expected, {number(1), number(1)}},
  });
}

// A flag for a broadcast input sends the flat sums to the record, here a + b, rather than to the quantization, by which
// the output's half step would double the sum.
TEST(Examples, FlatSumsOfBroadcastInputsFollowTheRecord) {
  const auto record = [](uint32_t words, uint16_t flags) { return ParameterRecord(words).put<uint16_t>(2, flags); };
  const HostTensor bytes_first = record(5, 1).put<int8_t>(16, 2).put<int8_t>(17, 2);
  const HostTensor bytes_second = record(5, 2).put<int8_t>(16, 2).put<int8_t>(17, 2);
  const HostTensor words_first = record(5, 1).put<uint16_t>(6, 2).put<uint16_t>(8, 2);
  const HostTensor words_second = record(5, 2).put<uint16_t>(6, 2).put<uint16_t>(8, 2);
  const Quantization half = {0, 0.5f};
  check_examples({
      {"addsub_op_flat@.B.*", half, {{{5}}, {{1, 2, 3}}}, {6, 7, 8}, {bytes_first}},
      {"addsub_op_flat@.B.*", half, {{{1, 2, 3}}, {{5}}}, {6, 7, 8}, {bytes_second}},
      {"addsub_op_flat.*@.H.*", half, {{{5}}, {{1, 2, 3}}}, {6, 7, 8}, {words_first}},
      {"addsub_op_flat.*@.H.*", half, {{{1, 2, 3}}, {{5}}}, {6, 7, 8}, {words_second}},
  });
}

// A ratio a little under 1 takes the shift of 1, as if it were 1: a multiplier of 16384 and a shift of 13, where the
// shift of 14 would need 32768 and be cut to 32767, which takes two codes off 60000.
TEST(Examples, WordSumsTakeTheShiftOfRatiosJustBelowAPowerOfTwo) {
  const std::vector<Operand> inputs = {{{0, 60000}, {0, 1 - 0x1p-18f}}, {{0, 0}, {0, 0.5f}}};
  check_examples({
      {"addsub_op_flat.*@.H.*", {0, 1}, inputs, {0, 60000}, {kNoRecord}},
      {"Add.tcm@CH.*", {0, 1}, inputs, {0, 60000}},
  });
}

TEST(Examples, SumsBeyondTheMultipliersAreStillComputed) {
  LogCapture log;
  check_examples({{"addsub_op_flat@.B.*", {}, {{{1, 2}, {0, 40}}, {{2, 0}, {0, 40}}}, {120, 80}, {kNoRecord}}});
  EXPECT_TRUE(log.contains("q_elementwise:84:WARNING:Oops: scale for add/sub is too large, trying to bail...\n"));
  // Flat weighted sums are flat sums, and warn as those do.
  for (const auto& [types, line, other_line] : {std::tuple{"[fF]", "q_elementwise:84:", "elementwise:248:"},
                                                {"[cC]", "elementwise:248:", "q_elementwise:84:"}}) {
    log.clear();
    const std::string signatures = std::string("WeightedSum@") + types + ".*";
    check_examples({{signatures.c_str(), {}, {{{1, 2}}, {{2, 0}}}, {106, 200}, {number(100), number(3)}}});
    EXPECT_TRUE(log.contains(std::string(line) + "WARNING:Oops: scale")) << types;
    EXPECT_FALSE(log.contains(other_line)) << types;
  }
  check_examples({{"addsub_op_flat.*@.H.*", {}, {{{1, 3}, {0, 20000}}, {{2, 0}}}, {20002, 60000}, {kNoRecord}}});
  EXPECT_TRUE(log.contains("q_elementwise:103::ERROR:add or sub q16 out of scaling range\n"));
  // A step of exactly 2^13 output steps is still in range.
  log.clear();
  check_examples({{"addsub_op_flat.*@.H.*", {}, {{{0, 1}, {0, 8192}}, {{5, 7}}}, {5, 8199}, {kNoRecord}}});
  EXPECT_FALSE(log.contains("out of scaling range"));
}

TEST(Examples, MinimaAndMaxima) {
  // Both inputs map to their own codes; any non-zero flag byte asks for the minimum.
  const HostTensor bytes = ParameterRecord(6)
                               .put<int8_t>(6, 1)
                               .put<int16_t>(10, 32767)
                               .put<int8_t>(14, 1)
                               .put<int16_t>(18, 32767)
                               .put<uint8_t>(22, 2);
  // Input 1 maps to code 10, input 2 to its own distance from the middle plus an offset that saturates. A tie of the
  // comparison goes to input 2.
  const HostTensor words = ParameterRecord(8)
                               .put<int32_t>(12, 80)
                               .put<int32_t>(16, 32768)
                               .put<int32_t>(20, INT32_MAX - 100)
                               .put<int16_t>(24, 1)
                               .put<int16_t>(26, 1);
  check_examples({
      {"minimax_op.*@.B.*", {}, {{{7, 201}}, {{200, 8}}}, {7, 8}, {bytes}},
      {"minimax_op@.H.*", {}, {{{40000, 200}}, {{40000, 100}}}, {65535, 10}, {words}},
  });
}

TEST(Examples, CodesAlone) {
  check_examples({
      {"Minimum_u8_simple@.*", {3, 9}, {{{7, 201}, {100}}, {{200, 8}}}, {7, 8}},
      {"Maximum_u8_simple@.*", {3, 9}, {{{7, 201}, {100}}, {{200, 8}}}, {200, 201}},
      {"Add@.[is].*", {}, {{{kMax, 3}, {1, 2}}, {{1, 4}}}, {kMax, 7}},
      {"Sub@.[is].*", {}, {{{kMin, 3}}, {{1, 4}}}, {kMin, -1}},
      {"Mul@.[is].*", {}, {{{65536, -65536, 3}}, {{65536, 65536, -4}}}, {kMax, kMin, -12}},
      {"Div@.[is].*", {}, {{{7, -7, 5, kMin}}, {{-2, 2, 0, -1}}}, {-3, -3, 0, kMin}},
      {"Modulo@.i.*", {}, {{{7, 7, -7, -7, 5, kMin}}, {{3, -3, 3, -3, 0, -1}}}, {1, -2, 2, -1, 0, 0}},
      {"Minimum@.i.*", {}, {{{-1, 5}}, {{1, 4}}}, {-1, 4}},
      {"Maximum@.i.*", {}, {{{-1, 5}}, {{1, 4}}}, {1, 5}},
      {"Mul_with_scaling@.*", {}, {{{3, 3, kMax}}, {{-5, 5, 4}}, {{4}}}, {-3, 3, kMax}},
      {"Div_shift_by_power_of_2@.*", {}, {{{-9, 9}}, {{12}}}, {-3, 2}},
  });
}

TEST(Examples, Floats) {
  const LogCapture log;
  check_examples({
      {"Div@(t|ff)\\*3", {}, {{{9, 1}}, {{3, 0}}}, {3, 255}},
      {"FloorDiv@(t|ff)\\*3", {}, {{{11, 1}}, {{3, 0}}}, {3, 255}},
      // 2 mod 0.7: the multiple 1.4 is cut to 1 before it is taken off.
      {"Modulo@ff\\*3", {}, {{{7.5, -7, 7, 1, 2}}, {{2, 3, -3, -0.0, 0.7}}}, {1, 2, -2, 255, 1}},
      {"M(in|ax)imum@ff\\*3", {}, {{{NAN, 1}}, {{2, NAN}}}, {2, 1}},
      // A size that fits neither way is read at its first element.
      {"Add@(t|ff)\\*3", {}, {{{1, 2, 3}}, {{10, 20}}}, {11, 12, 13}},
  });
  for (const char* line : {"195", "208", "59"}) {
    EXPECT_TRUE(log.contains(std::string("elementwise:") + line + "::ERROR:You shouldn't be dividing by 0")) << line;
  }
}

TEST(Examples, Clamps) {
  const auto bounds = [](int32_t low, int32_t high) { return Operand{{1.0 * low, 1.0 * high}}; };
  check_examples({
      {"Relu@.f.*", {}, {{{NAN, -5, 3.5}}}, {0, 0, 3.5}},
      {"Relu@t.*", {10, 2}, {{{0, 24}, {20}}}, {10, 12}},
      {"ReluMinMax@.f.*", {}, {{{NAN, -5, 0.5, 7}}}, {-1, -1, 0.5, 6}, {number(-1), number(6)}},
      {"ReluMinMax@(t|.[BH]).*", {10, 0.5f}, {{{0, 12, 255}, {10, 0.5f}}}, {8, 12, 22}, {number(-1), number(6)}},
      // -1.2 is code 7.6, which rounds to 8.
      {"ReluMinMax@(t|.[BH]).*", {10, 0.5f}, {{{0, 12, 255}, {10, 0.5f}}}, {8, 12, 22}, {number(-1.2f), number(6)}},
      {"ReluMinMax@(t|.[BH]).*", {4, 0.25f}, {{{0, 12, 255}, {10, 0.5f}}}, {0, 8, 28}, {number(-1), number(6)}},
      {"ReluMinMax@.B.*", {}, {{{0, 255}}}, {0, 255}, {number(-INFINITY), number(INFINITY)}},
      {"ReluMinMax@[fF]i.*", {}, {{{2, kMax}}}, {3, kMax}, {number(2.7f), number(INFINITY)}},
      {"ReluMinMax@[cC]i.*", {}, {{{2, 9}}}, {3, 9}, {number(2.7f), number(INFINITY)}},
      {"Quantized_Clamp_qi16_compute@.*", {0, 0.5f}, {{{-1}}, {{2.5}}}, {-2, 5}},
      {"Quantized_Clamp_qi16_impl@.*", {}, {{{-32768, 0, 101}}, bounds(-100, 100)}, {-100, 0, 100}},
      {"Quantized_Clamp_qi16_impl@.*", {}, {{{0, 99}}, bounds(50, 10)}, {50, 50}},
      {"Quantized_Clamp_qi16_impl@.*", {}, {{{-32768, 32767}}, bounds(-70000, INT32_MAX)}, {-32768, 32767}},
  });
}

// Whether a buffer starts at a vector or not, the result lies within the limits and keeps every integer exact.
TEST(Examples, IntegerClampsDoNotDependOnWhereTheBuffersLie) {
  struct Case {
    uint32_t in_skew, out_skew;
    float low, high;
    std::vector<int32_t> expected;
  };
  const std::vector<int32_t> values = {2, 5, 9, 16777217, -16777217};
  const Case cases[] = {
      {0, 0, 2.7f, INFINITY, {3, 5, 9, 16777217, 3}},       {4, 0, 2.7f, INFINITY, {3, 5, 9, 16777217, 3}},
      {0, 4, 2.7f, INFINITY, {3, 5, 9, 16777217, 3}},       {0, 0, -INFINITY, 7.5f, {2, 5, 7, 7, -16777217}},
      {132, 260, -INFINITY, 7.5f, {2, 5, 7, 7, -16777217}}, {0, 0, -2.5f, -2.2f, {-3, -3, -3, -3, -3}},
      {4, 4, -2.5f, -2.2f, {-3, -3, -3, -3, -3}},
  };
  const TensorSpec spec{"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}};
  for (const Case& c : cases) {
    GraphWriter graph;
    const auto place = [&](uint32_t skew) {
      return Placement{
          .pool = PoolId::kMain,
          .offset = static_cast<uint32_t>(kivra::round_up(graph.plan().pool(PoolId::kMain).image.size(), 2048) + skew)};
    };
    const TensorId in = graph.preset(HostTensor::from_codes(spec, {values.begin(), values.end()}), place(c.in_skew));
    const TensorId low = graph.scalar(c.low), high = graph.scalar(c.high);
    const TensorId out = graph.op_with_outputs("ReluMinMax@fi*2.t*2", {{spec, place(c.out_skew)}}, {in, low, high})[0];
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run[out].codes(), std::vector<double>(c.expected.begin(), c.expected.end()))
        << c.in_skew << " " << c.out_skew << " " << c.low << " " << c.high;
  }
}

TEST(MaskingMul, MultipliesByOneChannelOfThePixel) {
  for (const Variant& variant : variants_matching("MaskingMul@.*")) {
    const float step = variant.element_bytes(0) == 1 ? 1.0f / 255 : 1.0f / 65535;
    // The last output step makes a factor that the fixed-point form cannot hold; the fixed-point form is only for
    // pixels of four channels.
    for (const auto& [channel, out_step, depth] :
         {std::tuple{3, step, 4u}, {1, step, 4u}, {3, step * step, 4u}, {3, step, 8u}}) {
      const auto in = HostTensor::random(variant.operand(1, {2, 3, 11, depth}, {6, step}), 1);
      const TensorSpec out = variant.operand(0, in.dims(), {3, out_step});
      const OpRun run = run_op(variant.signature, {out}, {in, HostTensor::shape({1, 1, 1, uint32_t(channel)})});
      const double error = run.output().largest_error([&](const Index& i) {
        return in.value(i) * in.value({i[0], i[1], i[2], channel});
      });

      const bool halves = channel == 3 && out_step == step && depth == 4 && variant.types[0] != "t";
      EXPECT_LE(error, halves ? 3.5 : 0.51) << variant.signature;
      EXPECT_EQ(error > 0.51, halves) << variant.signature;
    }
  }
}

// Steps of 1/255 make a factor of 16448 / 2^15 and a shift of 5. Both distances are halved, rounding down, and the
// product with the factor is rounded before the shift; a mask at the zero gives the output's zero.
TEST(MaskingMul, FixedPointFormHalvesAndRounds) {
  const std::vector<double> codes = {134, 170, 250, 255, 86, 124, 9, 101, 0, 255, 7, 6};
  for (const Variant& variant : variants_matching("MaskingMul@.B.*")) {
    const auto in = HostTensor::from_codes(variant.operand(1, {1, 1, 3, 4}, {6, 1.0f / 255}), codes);
    const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims(), {3, 1.0f / 255})},
                             {in, HostTensor::shape({1, 1, 1, 3})});
    EXPECT_EQ(run.output().codes(), std::vector<double>({128, 163, 240, 244, 33, 47, 4, 38, 3, 3, 3, 3}))
        << variant.signature;
  }
}

TEST(Refusals, ComeWithTheirStatus) {
  const LogCapture log;
  const auto zeros = [](const char* type, uint32_t depth) {
    return HostTensor::from_storage({type, {1, 1, 1, depth}}, {});
  };
  const auto status = [&](const char* signature, const char* type, uint32_t depth, std::vector<HostTensor> inputs) {
    return run_op(signature, {zeros(type, depth).spec()}, inputs).status;
  };
  EXPECT_EQ(status("addsub_op@cB*3.fi", "cB", 40, {zeros("cB", 40), zeros("cB", 32), kNoRecord}), 2);
  EXPECT_NE(status("addsub_op@cB*3.fi", "cB", 4, {zeros("cB", 4), zeros("cB", 4), zeros("fi", 4)}), 0);
  EXPECT_EQ(status("Add@fi*3", "fi", 4, {zeros("fi", 4), zeros("fi", 3)}), 2);
  EXPECT_EQ(status("MaskingMul@fB*2.s4", "fB", 3, {zeros("fB", 3), HostTensor::shape({1, 1, 1, 3})}), 98);
  EXPECT_EQ(status("ReluMinMax@fB*2.t*2", "fB", 1, {zeros("fB", 1), number(2), number(2)}), -1);
  EXPECT_TRUE(log.contains("relu:62::ERROR:reluXY limit 2.000000 not > 2.000000\n"));
  EXPECT_EQ(status("ReluMinMax@fi*2.t*2", "fi", 1, {zeros("fi", 1), number(NAN), number(2)}), -1);
  EXPECT_EQ(status("Quantized_Clamp_qi16_compute@fs.ff*2", "fs", 1, {zeros("ff", 1), zeros("ff", 1)}), 2);
  EXPECT_EQ(status("Quantized_Clamp_qi16_impl@fh*2.fs", "fh", 2, {zeros("fh", 1), zeros("fs", 2)}), 2);
  EXPECT_TRUE(log.contains("q_clamp_opt:60::ERROR:"));
}

TEST(CompiledAdd, WarnsOfOperandsWhoseBlocksDoNotLineUp) {
  LogCapture log;
  for (const Variant& variant : variants_matching("Add(.tcm)?@[cC].*")) {
    const Dims dims{1, 2, 3, 40};
    const auto a = HostTensor::random(variant.operand(1, dims, {3, 0.5f}), 1);
    const auto b = HostTensor::random(variant.operand(2, dims, {3, 0.5f}, {0, 1, 0, 0}), 2);
    log.clear();
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {3, 1})}, {a, b});
    ASSERT_EQ(run.status, 0) << variant.signature;
    const char* line = variant.element_bytes(0) == 1 ? "elementwise:265:WARNING:Oops: bad origin, bailing to tile impl"
                                                     : "elementwise:294:WARNING:Oops: bad origin, bailing to tile impl";
    EXPECT_TRUE(log.contains(line)) << variant.signature;
  }
}

TEST(CompiledAdd, FollowsPatchesIntoAndOutOfItsRange) {
  constexpr uint32_t kChecksum = 7;
  const TensorSpec spec{"cB", {1, 1, 1, 2}, {10, 1}};
  GraphWriter graph;
  const TensorId in = graph.constant(HostTensor::from_codes(spec, {11, 12}));
  graph.output(graph.op("Add@cB*3", {"cB", spec.dims, {0, 1}}, {in, in}));
  graph.add_aux_record(checksum_record(kChecksum));
  const SerializedGraph bytes = graph.serialize();
  const LoadedGraph loaded(bytes);

  const auto sums_after = [&](Quantization quant) {
    const ByteVector patch = PatchWriter(kChecksum).requantize(bytes.interface_numbers.at(in), quant).serialize();
    EXPECT_EQ(velkor_nn_apply_graph_patch(loaded.env(), loaded.handle(), patch.data(), patch.size()), 0);
    return loaded.execute().outputs.at(0).codes();
  };
  EXPECT_THAT(loaded.execute().outputs.at(0).codes(), ElementsAre(2, 4));
  EXPECT_THAT(sums_after({1, 2}), ElementsAre(40, 44));
  EXPECT_THAT(sums_after({10, 50}), ElementsAre(100, 200));
  EXPECT_THAT(sums_after({9, 0.5f}), ElementsAre(2, 3));
}

}  // namespace
}  // namespace vrek::testing

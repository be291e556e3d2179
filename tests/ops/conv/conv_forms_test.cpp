// The convolution ops on operands that the usual chain does not make: exact arithmetic, special forms and refusals.

#include <functional>
#include <random>

#include "kernels/matrix/scale_word.h"
#include "testing/log_capture.h"
#include "tests/ops/conv/conv_case.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

// Feeds the convolution ops operands built by hand or prepared separately, and checks exact codes,
// error bounds, statuses or log text. word_table lays out scale words and biases for tests that
// bypass the preparation, while PreparedLayer runs the preparation for a ConvProblem and passes
// its result to an op named by the test. Other tests build whole graphs, some of them executed
// repeatedly to see what survives between executions. The error_of helpers turn a failed run into
// an infinite error, so tests of refusals can compare with INFINITY.
constexpr uint32_t kRound = 1 << 22;

// Entries of 32 scale words and 32 biases.
HostTensor word_table(uint32_t groups, uint32_t rows, const std::function<double(int channel, int row)>& word,
                      const std::function<double(int channel)>& bias) {
  // The bias function gets no row, so each row has biases of its own channels again. Channel 70
  // has its word at position 6 of group 2 and its bias at position 38.
  return HostTensor::from_formula({"Fi", {1, groups, rows, 64}}, [&](const Index& i) {
    return i[3] < 32 ? word(i[1] * 32 + i[3], i[2]) : bias(i[1] * 32 + i[3] - 32);
  });
}

// Every group of channels has exponents of its own, so that both the short and the general output stage run. This is
// what holds all instruction sets to the same bytes.
TEST(ConvArithmetic, PlainWordsConvertBitForBit) {
  for (const std::string type : {"CB", "CH"}) {
    const HostTensor in = HostTensor::random({type, {1, 4, 11, 64}, {}, {0, 6, 3, 0}}, 1);
    const HostTensor weights = HostTensor::random({"Xwb", {2, 3, 64, 96}}, 2);
    std::mt19937 random(3);
    const int least_exponent = type == "CB" ? 12 : 10;
    // The low 10 bits are random and the exponent sits above them: with bytes, channel 33 gets 12
    // + 4 + 0 = 16, and kRound because it is odd. The biases draw from the same generator, so the
    // expected result reads the table back; calling this again would give other numbers.
    const auto word = [&](int c, int) {
      return (least_exponent + c / 32 * 4 + c % 3) << 10 | random() % 1024 | c % 2 * kRound;
    };
    const HostTensor table = word_table(3, 1, word, [&](int) { return random() % 200000; });

    // A signature names the output's type first and then the operands' in order. The *2 covers the
    // output and the input, which share a type.
    const HostTensor out =
        result_of("ConvLayer_s1.opt@" + type + "*2.Xwb.Fi.t", {type, {1, 3, 9, 96}}, {in, weights, table, integer(0)});
    const auto expected = [&](const Index& o) {
      int64_t sum = 0;
      // The op takes the columns of the filter in reverse, so the leftmost input column of a
      // window meets filter column 2. The sum is kept in integers, since the test allows no
      // difference at all.
      for_each_index({2, 3, 64}, [&](const Index& t) {
        sum += in.code({0, o[1] + t[0], o[2] + t[1], t[2]}) * weights.code({t[0], 2 - t[1], t[2], o[3]});
      });
      const uint32_t scale = table.code({0, o[3] / 32, 0, o[3] % 32});
      const int32_t bias = table.code({0, o[3] / 32, 0, o[3] % 32 + 32});
      return type == "CB" ? kivra::mxconvert_to_u8(sum, bias, scale) : kivra::mxconvert_to_u16(sum, bias, scale);
    };
    EXPECT_EQ(out.largest_error(expected), 0) << type;
  }
}

TEST(ConvArithmetic, SumsOf16BitActivationsOutgrow32Bits) {
  const TensorSpec filter{"Xwb", {3, 3, 8192, 32}};
  const HostTensor weights = HostTensor::from_storage(filter, ByteVector(filter.element_count(), 127));
  // With words and biases of 0 the output stage is a plain shift by 24 bits. The sum is
  // 613634088960, far beyond 32 bits, and comes out as 36575.
  const HostTensor table = word_table(
      1, 1, [](int, int) { return 0; }, [](int) { return 0; });
  const HostTensor out = result_of("ConvLayer_s1.opt@CH*2.Xwb.Fi.t", {"CH", {1, 1, 1, 1}},
                                   {filled({"CH", {1, 3, 3, 8192}}, 65535), weights, table, integer(0)});
  EXPECT_EQ(out.code({}), (int64_t{9} * 8192 * 65535 * 127) >> 24);
}

// A layer whose prepared operands a test feeds to an op of its choice.
struct PreparedLayer : ConvProblem {
  // The base is complete before the operands are prepared from its in and layer. Changing either
  // of them afterwards does not reach the operands.
  explicit PreparedLayer(const ConvCase& c) : ConvProblem(c), operands(run_preparation(in.spec(), layer)) {}

  OpRun run(const std::string& signature, std::vector<HostTensor> rest) const {
    TensorSpec weights = operands.weights.spec();
    // The signatures used here spell the weights' type with a capital first letter, as in Xwb, so
    // the prepared tensor is relabelled to match.
    weights.type[0] = static_cast<char>(std::toupper(weights.type[0]));
    // Input, weights and table always come first, so a caller's rest begins with the integer that
    // follows Fi in the signature. It is taken by value, which leaves the caller's list unchanged.
    rest.insert(rest.begin(), {in, operands.weights.as(weights), operands.table.as(operands.table.spec().as("Fi"))});
    return run_op(signature, {layer.output}, rest);
  }

  // Hides the base's error_of for graphs, which error() in the base still uses.
  double error_of(const std::string& signature, const std::vector<HostTensor>& rest) const {
    const OpRun result = run(signature, rest);
    return result.status == 0 ? result.output().largest_error(formula()) : INFINITY;
  }

  PreparedConv operands;
};

TEST(ConvForms, ControlListsMayStartWithTheirLength) {
  const PreparedLayer swish({"", words({1, 3, 4, 8}), {1, 1, 8, 32}, {Activation::kHardSwish}});
  const std::string name = "ConvLayer_s1.opt@CH*2.Xwb.Fi.t.fi";
  EXPECT_LE(swish.error_of(name, {integer(0), row_of("fi", {2, 0x401, 0x20D, 0x100409, 0x100208})}), 2);
  EXPECT_NE(swish.run(name, {integer(0), row_of("fi", {0x401})}).status, 0);
}

TEST(ConvForms, LowPowerFormTakesOneImageOnly) {
  const std::string name = "ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi.CH";
  const auto run_batch = [&](uint32_t batch) {
    const PreparedLayer layer({"", words({batch, 1, 2, 64}), {1, 1, 64, 40}, {.weight_layout = "pb"}});
    // The input goes in twice: run puts it first, and the closing CH of the signature takes it
    // again.
    return layer.error_of(name, {integer(0), layer.operands.controls, layer.in});
  };
  EXPECT_LE(run_batch(1), 1);
  EXPECT_EQ(run_batch(2), INFINITY);
}

TEST(ConvForms, BandsAreSkippedByTheirPredicatesAndEndWithTheImage) {
  const PreparedLayer layer({"", bytes({1, 27, 8, 32}, {0, 3, 0, 0}), {1, 1, 32, 32}});
  std::vector<HostTensor> rest = {integer(0), layer.operands.controls};
  // One predicate for each band of 8 rows, nonzero to skip it. The 27 rows fill bands 0 to 3, the
  // last with 3 rows, so the final two predicates, one of them set, have no rows to act on.
  for (const int skip : {0, 0, 1, 0, 0, 1}) rest.push_back(row_of("qB", {1.0 * skip}));
  const OpRun run = layer.run("MobileBertConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi.qB*6", rest);
  // A tensor made without values stands for output that was not written: rows 16 to 23 must still
  // look like this after the run.
  const HostTensor poisoned(layer.layer.output);
  const auto formula = layer.formula();
  EXPECT_EQ(run.status, 0);
  EXPECT_LE(run.output().largest_error([&](const Index& i) { return i[1] / 8 == 2 ? poisoned.value(i) : formula(i); }),
            1);
}

// The filter spans 63 * 2 + 1 = 127 of the 130 columns, which leaves 4 columns of output. The
// capture has to exist before the graph runs to see the warning.
TEST(ConvForms, LongDilatedFiltersWarnAndStillWork) {
  const LogCapture log;
  EXPECT_LE(
      ConvProblem({"", bytes({1, 1, 130, 4}), {1, 64, 4, 8}, {.dilation_width = 2, .weight_layout = "pb"}}).error(), 1);
  EXPECT_TRUE(log.contains("dilated_conv_opt:321:WARNING:DilatedConvLayer_valid using reference code"));
}

TEST(ConvForms, ResidentWeightsServeLaterExecutions) {
  const ConvProblem problem({"", bytes({1, 5, 5, 3}), {3, 3, 3, 8}});
  GraphWriter graph;
  const ConvOperands operands =
      load_to_vtcm(graph, as_constants(graph, run_preparation(problem.in.spec(), problem.layer)));
  keep_vtcm_resident(graph);
  const TensorId in = graph.op("ConvLayer.opt.activations_to_vtcm@CB.fB.", problem.in.spec(),
                               {graph.input(problem.in.spec().as("fB"))});
  graph.output(conv(graph, in, problem.layer, operands));
  const LoadedGraph loaded(graph.serialize());
  // Weights are constants of the graph and only the activations are passed in, so the second
  // execution depends on what the first left in place.
  for (int execution = 0; execution < 2; ++execution) {
    EXPECT_LE(loaded.execute({problem.in}).outputs.at(0).largest_error(problem.formula()), 1);
  }
}

// Weights that the host changes between executions are read anew, though only the last row of the filter differs, or
// though the weights of a picture of two channels then leave one of them out: where widened weights fold the channels
// that they meet with the taps, a row of taps then holds fewer of their pairs, and the rows widened before must not
// linger among the new ones.
TEST(ConvForms, ChangedWeightsServeTheNextExecution) {
  struct Case {
    const char* name;
    ConvCase conv;
    std::function<double(const Index& i, double first)> changed;
  };
  // Mirroring a code to 255 minus itself changes every weight of the last row, as no whole number
  // is its own mirror. In the other case 128 is the code of weight 0, which removes channel 1 from
  // the sums.
  const Case cases[] = {
      {"last row",
       {"", bytes({1, 18, 18, 32}), {3, 3, 32, 32}},
       [](const Index& i, double first) { return i[0] == 2 ? 255 - first : first; }},
      {"picture",
       {"", bytes({1, 18, 18, 2}), {3, 3, 2, 32}},
       [](const Index& i, double first) { return i[2] == 1 ? 128 : first; }},
  };
  for (const Case& c : cases) {
    const ConvProblem first(c.conv);
    // Only the weight codes will differ. Input, biases and output format stay equal, so the graph
    // built from first serves both problems.
    ConvProblem second = first;
    for_each_index(first.layer.weights.dims(), [&](const Index& i) {
      second.layer.weights.set_code(i, c.changed(i, first.layer.weights.code(i)));
    });
    GraphWriter graph;
    const TensorId in =
        graph.op("ConvLayer.opt.activations_to_vtcm@CB.fB.", first.in.spec(), {graph.input(first.in.spec().as("fB"))});
    // Declared after the activations, and execute must be given its tensors in that same order.
    const TensorId filter = graph.input(first.layer.weights.spec());
    const ConvOperands operands = load_to_vtcm(graph, prepare_conv(graph, first.in.spec(), first.layer, filter));
    graph.output(conv(graph, in, first.layer, operands));
    const LoadedGraph loaded(graph.serialize());
    for (int execution = 0; execution < 3; ++execution) {
      // The order is first, second, first: the last execution would expose weights left over from
      // the second.
      const ConvProblem& problem = execution % 2 == 0 ? first : second;
      const Execution run = loaded.execute({problem.in, problem.layer.weights});
      ASSERT_EQ(run.status, 0);
      EXPECT_LE(run.outputs.at(0).largest_error(problem.formula()), 1) << c.name << ", execution " << execution;
    }
  }
}

// Each block of 64 inputs has a row of the table, here with the scales 1/256 and 1/512.
TEST(ConvForms, BlockScalesApplyToTheirOwnInputs) {
  const HostTensor in = HostTensor::random({"CH", {1, 9, 5, 128}}, 1, 0, 500);
  const HostTensor codes = HostTensor::random({"xpb", {1, 1, 128, 32}}, 2, -8, 7);
  const TensorSpec packed{"xpb", {1, 1, 64, 32}};
  // Two 4-bit codes share a byte, which halves the depth from 128 to 64.
  const HostTensor weights = result_of("ConvLayer.opt.pack_4bit_weights@xpb*2.ni", packed, {codes, integer(2)});
  const HostTensor table = word_table(
      1, 2, [](int, int row) { return (16 - row) << 10 | (row == 0 ? 1600u << 19 : 0); }, [](int) { return 2000; });
  const HostTensor out = result_of("ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi", {"CH", {1, 9, 5, 32}},
                                   {in, weights.as(packed.as("Xpb")), table, integer(1 << 22 | 16), row_of("fi", {0})});
  const auto expected = [&](const Index& o) {
    // Both rows carry the bias 2000, which is worth 2000 codes at the first scale and 1000 at the
    // second, half as large. The weighted inputs take away at most 1000 + 500, so no output
    // reaches zero and saturates.
    double sum = 3100;  // The first block's word adds 100 codes.
    for (int i = 0; i < 128; ++i)
      sum += in.code({0, o[1], o[2], i}) * codes.code({0, 0, i, o[3]}) / (i < 64 ? 256 : 512);
    return sum - 1;  // Three roundings, all of them down.
  };
  EXPECT_LE(out.largest_error(expected), 1.5);
}

TEST(ConvForms, PlanesOf16BitResultsAreJoinedByResidualScaling) {
  const HostTensor in = HostTensor::random({"CB", {2, 9, 10, 32}}, 1);
  const HostTensor codes = HostTensor::random({"Xsb", {1, 1, 32, 64}}, 2, -8, 7);
  // One mask serves both images, so the expected result reads it at batch 0. Codes 1 and 2 keep a
  // result, while 0 replaces it with code 0, not with the offset of 30000.
  const HostTensor mask = HostTensor::random({"CB", {1, 9, 10, 64}}, 3, 0, 2);
  GraphWriter graph;
  const TensorId weights = graph.op("ConvLayer.opt.pack_4bit_weights@Xsb*2.ni", {"Xsb", {1, 1, 32, 32}},
                                    {graph.preset(codes), graph.scalar(0)});
  const HostTensor sixteenth = word_table(
      2, 1, [](int, int) { return 20 << 10; }, [](int) { return 16 * 30000; });
  // Two images become four batches, as each 16-bit result is split into two planes of bytes that
  // the next op joins.
  const TensorId planes = graph.op(
      "ConvLayer_s1.opt@CHB.CB.Xsb.Fi.t.fi", {"CHB", {4, 9, 10, 64}},
      {graph.preset(in), weights, graph.preset(sixteenth), graph.scalar(16), graph.constant(row_of("fi", {0}))});
  const TensorId out =
      graph.op("ConvLayer.opt.convert_from_batch_and_scale.mask@CH.CHB.CH.CB.fi", {"CH", {2, 9, 10, 64}},
               {planes, graph.preset(filled({"CH", {1, 1, 1, 64}}, 16384)), graph.preset(mask),
                graph.constant(row_of("fi", {0, 4, 1}))});
  const auto expected = [&](const Index& o) {
    double sum = 30000;
    for (int i = 0; i < 32; ++i) sum += in.code({o[0], o[1], o[2], i}) * codes.code({0, 0, i, o[3]});
    return mask.code({0, o[1], o[2], o[3]}) != 0 ? sum : 0;
  };
  EXPECT_EQ(inspect(graph)[out].largest_error(expected), 0);
}

TEST(ResidualScaling, RoundsTwiceAndSaturatesAtZero) {
  // The first result shows both roundings: 5 * 16384 / 32768 is 2.5, rounded to 3, and its half,
  // 1.5, is rounded to 2. Rounding 1.25 once would give 1.
  const HostTensor out =
      result_of("ConvLayer.opt.apply_residual_scaling@cH*3.fi", channels("cH", 3),
                {row_of("cH", {5, 65535, 9}), row_of("cH", {16384, 16384, 65000}), row_of("fi", {0, 1, 1})});
  EXPECT_EQ(out.codes(), (Codes{2, 16384, 0}));
}

TEST(ConvRefusals, WhatHasNoKernelOrDoesNotFitFails) {
  // The input is 4x4 with one image, so a 3x3 filter gives 2x2. Most cases that do not fit break a
  // single agreement, such as 3 rows of output, a second image, or 64 channels with a table for
  // 32.
  const struct {
    const char* type;
    int32_t flags;
    Dims out, filter, table;
    const char* reason;
    uint32_t in_depth = 32;
  } cases[] = {
      {"CB", 0x05000000, {1, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "sparse weights"},
      {"CB", 0x8000, {1, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "no kernel"},
      {"CH", 0x30, {1, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 128}, "no kernel"},
      {"CB", 0, {1, 3, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "do not fit"},
      {"CB", 0, {1, 2, 3, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "do not fit"},
      {"CB", 0, {2, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "do not fit"},
      {"CB", 0, {1, 2, 2, 64}, {3, 3, 32, 32}, {1, 2, 1, 64}, "do not fit"},
      {"CB", 0, {1, 2, 2, 64}, {3, 3, 32, 64}, {1, 1, 1, 64}, "do not fit"},
      {"CB", 2, {1, 2, 2, 64}, {3, 3, 32, 64}, {1, 2, 1, 64}, "do not fit"},
      {"CH", 64, {1, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 128}, "do not fit"},
      // Ungrouped weights meet every block of the input's depth.
      {"CB", 0, {1, 2, 2, 32}, {3, 3, 32, 32}, {1, 1, 1, 64}, "do not fit", 64},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps a reason logged by an earlier one from satisfying the check.
    const LogCapture log;
    EXPECT_TRUE(fails(std::string("ConvLayer_s1.opt@") + c.type + "*2.Xwb.Fi.t.fi", {c.type, c.out},
                      {HostTensor({c.type, {1, 4, 4, c.in_depth}}), HostTensor({"Xwb", c.filter}),
                       HostTensor({"Fi", c.table}), integer(c.flags), row_of("fi", {0})}));
    EXPECT_TRUE(log.contains(c.reason)) << "case " << &c - cases;
  }
}

// An input without channels gives the weights nothing to sum over: the sums are empty, and widening the weights once
// crashed on them.
TEST(ConvRefusals, AnInputWithoutChannelsLeavesEmptySums) {
  // Rows and columns agree, (9 - 3) / 2 + 1 = 4, so the empty depth is the only unusual thing
  // about the operands.
  const OpRun run = run_op("ConvLayer_s2.opt@CB*2.Xpb.Fi.t", {{"CB", {1, 4, 4, 32}}},
                           {HostTensor({"CB", {1, 9, 9, 0}}), HostTensor({"Xpb", {3, 3, 32, 32}}),
                            HostTensor({"Fi", {1, 1, 1, 64}}), integer(0)});
  EXPECT_EQ(run.status, 0);
}

TEST(ConvRefusals, DilationMustBePositiveAndFitTheInput) {
  const ConvProblem problem({"", bytes({1, 4, 4, 32}), {2, 2, 32, 32}});
  // The output keeps the 3x3 size of the undilated problem while the second control varies. At
  // dilation 2 the filter spans 3 of 4 columns and yields only 2, so the op must refuse.
  const auto error_at = [&](double dilation) {
    GraphWriter graph;
    const ConvOperands operands = load_to_vtcm(graph, prepare_conv(graph, problem.in.spec(), problem.layer));
    const TensorId out = graph.op(
        "DilatedConvLayer_s1.opt@CB*2.Xwb.Fi.t", problem.layer.output,
        {graph.preset(problem.in), operands.weights, operands.table, graph.constant(row_of("fi", {1, dilation}))});
    return problem.error_of(graph, out);
  };
  EXPECT_LE(error_at(1), 1);
  for (const double dilation : {0, 2, -1}) EXPECT_EQ(error_at(dilation), INFINITY) << dilation;
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks three groups of small ops: state reads that pick one of two inputs by a flag, a copy of
 * grouped weights into blocks of an otherwise zero matrix, and a convolution that follows lists of
 * input and output row pairs. Inputs are small whole numbers or halves, so results are compared
 * exactly. The convolution tests share IndexConvolution, whose run() builds the op's inputs and
 * whose product() gives the contribution of one pair, from which the expected rows are added up.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// With an offset of 5 and a step of 0.5, code 5 stands for 0, code 6 for 0.5, code 4 for -0.5 and
// code 0 for -2.5. A test of the raw code against 0 would pick the wrong input for codes 5 and 0.
TEST(StateReads, TheFlagPicksAOnlyWhenItStandsForZero) {
  const Quantization flag_quant{5, 0.5f};
  for (const auto& [code, picks_a] : {std::pair{5.0, true}, {6.0, false}, {4.0, false}, {0.0, false}}) {
    const HostTensor flag = HostTensor::from_codes({"fB", {1, 1, 1, 1}, flag_quant}, {code});
    for (const std::string type : {"fH", "fB"}) {
      const HostTensor a = HostTensor::from_codes({type, {1, 1, 2, 2}}, {1, 2, 3, 4});
      const HostTensor b = HostTensor::from_codes({type, {1, 1, 2, 2}}, {9, 8, 7, 6});
      // The signature merges neighbours of one type: output, a, b and flag are "fB*4" when all are
      // bytes, and "fH*3.fB" when the flag alone is.
      const std::string signature = "Gru_Read@" + type + "*" + (type == "fB" ? "4" : "3.fB");
      const OpRun run = run_op(signature, {a.spec()}, {a, b, flag});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes(), (picks_a ? a : b).codes()) << signature << code;
    }
    const HostTensor a1 = HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {1, 2});
    const HostTensor a2 = HostTensor::from_codes({"fH", {1, 1, 1, 3}}, {300, 400, 500});
    const HostTensor b1 = HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {7, 8});
    const HostTensor b2 = HostTensor::from_codes({"fH", {1, 1, 1, 3}}, {900, 800, 700});
    // Two outputs follow one flag. Their types and lengths differ, so each has to come from its
    // own pair of inputs.
    const OpRun run = run_op("Lstm_Read@fB.fH.fB.fH.fB.fH.fB", {a1.spec(), a2.spec()}, {a1, a2, b1, b2, flag});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].codes(), (picks_a ? a1 : b1).codes()) << code;
    EXPECT_EQ(run.outputs[1].codes(), (picks_a ? a2 : b2).codes()) << code;
  }
}

// Starts at 1, so no source value is 0 and a copied element cannot be taken for one left empty.
double group_source(const Index& at) { return 10 * at[2] + at[3] + 1; }

TEST(ZeroGroupWeights, EachGroupFillsItsOwnBlock) {
  const HostTensor in = HostTensor::from_formula({"ff", {1, 1, 2, 4}}, group_source);
  struct Case {
    int groups;
    bool (*in_block)(int row, int column);
  } cases[] = {
      // One group per input slice: two blocks of 2 x 2 on the diagonal.
      {2, [](int row, int column) { return row / 2 == column / 2; }},
      // Two groups per slice: columns 0 and 2 read slice 0, columns 1 and 3 slice 1.
      {4, [](int row, int column) { return row / 2 == column % 2; }},
  };
  for (const Case& c : cases) {
    const OpRun run = run_op("zero_group_weights@t*3", {{"ff", {1, 1, 4, 4}}}, {in, HostTensor::scalar(c.groups)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& at) {
      // The output's rows are the input's two rows repeated, while the column stays the same. With
      // 2 groups, output (3, 2) lies in the second block and takes input (1, 2) = 13; with 4
      // groups column 2 belongs to the first slice, so (3, 2) is 0 and (1, 2) is 13.
      return c.in_block(at[2], at[3]) ? group_source({0, 0, at[2] % 2, at[3]}) : 0.0;
    }),
              0)
        << c.groups;
  }
}

TEST(ZeroGroupWeights, RefusesZeroDivisorsAndTooFewInputColumns) {
  const HostTensor in = HostTensor::from_formula({"ff", {1, 1, 2, 4}}, group_source);
  // No groups, so the columns of a group cannot be worked out by division.
  EXPECT_EQ(run_op("zero_group_weights@t*3", {{"ff", {1, 1, 4, 4}}}, {in, HostTensor::scalar(0)}).status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
  // One output row over two input rows is 0 slices, the other divisor that must not be 0.
  EXPECT_EQ(run_op("zero_group_weights@t*3", {{"ff", {1, 1, 1, 4}}}, {in, HostTensor::scalar(2)}).status,
            kivra::to_result(kivra::GraphStatus::BadParameter));
  // Both divisors are fine here, but output columns 4 to 7 have no input column to read, which
  // gives a different status.
  EXPECT_EQ(run_op("zero_group_weights@t*3", {{"ff", {1, 1, 4, 8}}}, {in, HostTensor::scalar(2)}).status,
            kShapeMismatch);
}

TEST(ZeroGroupWeights, MoreGroupsThanColumnsLeaveOnlyZeros) {
  // A billion groups of no column each: nothing to copy, and no billion empty passes either.
  const HostTensor in = HostTensor::from_formula({"ff", {1, 96, 64, 4}}, group_source);
  // 4 columns over 1065353216 groups is 0 columns a group in whole numbers.
  const OpRun run =
      run_op("zero_group_weights@t*3", {{"ff", {1, 96, 64, 4}}}, {in, HostTensor::scalar(int32_t{1'065'353'216})});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([](const Index&) { return 0.0; }), 0);
}

// Three input rows of two channels, a kernel of three offsets (centre 1) and two output channels.
struct IndexConvolution {
  // The weight is 1 + 4 * offset + 2 * input channel + output channel, so offset 0 holds {1, 2},
  // {3, 4}. The halves and small whole numbers keep float sums exact.
  HostTensor features = HostTensor::from_values({"ff", {1, 1, 3, 2}}, {1, 2, -1, 0.5, 3, -2});
  HostTensor weights =
      HostTensor::from_formula({"ff", {1, 3, 2, 2}}, [](const Index& at) { return 1 + at[1] * 4 + at[2] * 2 + at[3]; });

  // `pairs` holds the input rows first and then the output rows, three places for each kernel
  // offset in both halves; `counts` says how many of the places are in use. `out_rows` is passed
  // apart from the output's own four rows, and the rows past it are expected to stay 0.
  OpRun run(const std::vector<double>& pairs, const std::vector<double>& counts, int out_rows, bool submanifold) const {
    return run_op("IndiceConv@t*3.fi*4", {{"ff", {1, 1, 4, 2}}},
                  {features, weights, HostTensor::from_codes({"fi", {1, 2, 3, 3}}, pairs),
                   HostTensor::from_codes({"fi", {1, 1, 1, 3}}, counts),
                   HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(out_rows)}),
                   HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(submanifold)})});
  }

  // Input row `from` times the weights of offset `offset`, in double precision.
  double product(int from, int offset, int c) const {
    // For input row 0, offset 0 and channel 0: 1 * 1 + 2 * 3 = 7.
    double sum = 0;
    for (int i = 0; i < 2; ++i) sum += features.value({0, 0, from, i}) * weights.value({0, offset, i, c});
    return sum;
  }
};

TEST(IndexConvolutionTest, RowsNamedBySeveralPairsAccumulateThemAll) {
  const IndexConvolution conv;
  // Offset 0 maps input rows 0 and 2 onto output row 1; offset 2 maps input row 1 onto row 0 and row 0 onto row 1.
  const std::vector<double> pairs = {0, 2, 0, /**/ 0, 0, 0, /**/ 1, 0, 0, 1, 1, 0, /**/ 0, 0, 0, /**/ 0, 1, 0};
  const OpRun run = conv.run(pairs, {2, 0, 2}, 3, false);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& at) {
    const int c = at[3];
    if (at[2] == 0) return conv.product(1, 2, c);
    // For channel 0 this is 7 - 3 + 31 = 35. Writing instead of adding would keep one of the three
    // terms.
    if (at[2] == 1) return conv.product(0, 0, c) + conv.product(2, 0, c) + conv.product(0, 2, c);
    return 0.0;
  }),
            0);
}

// Counts of sizes alone that claim half a billion kernel offsets are planned no passes, where 16 bytes an offset were
// once asked for, and refused.
TEST(IndexConvolutionTest, CountsWithoutElementsArePlannedNoPasses) {
  const IndexConvolution conv;
  // Built by hand, since run() always gives counts of three elements. At 16 bytes for each of the
  // 2^29 offsets the plan would ask for 8 GiB.
  const OpRun run =
      run_op("IndiceConv@t*3.fi*4", {{"ff", {1, 1, 4, 2}}},
             {conv.features, conv.weights, HostTensor::from_codes({"fi", {1, 2, 3, 3}}, std::vector<double>(18, 0)),
              HostTensor({"fi", {1, 0, 1, 1u << 29}}), HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}),
              HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0})});
  EXPECT_EQ(run.status, kShapeMismatch);
}

TEST(IndexConvolutionTest, EmptyCountsLeaveZerosOrOnlyTheCentrePass) {
  const IndexConvolution conv;
  // The centre's pairs send input rows 0, 1 and 2 to output rows 2, 0 and 1.
  const std::vector<double> pairs = {0, 0, 0, /**/ 0, 1, 2, /**/ 0, 0, 0, 0, 0, 0, /**/ 2, 0, 1, /**/ 0, 0, 0};
  const OpRun plain = conv.run(pairs, {0, 0, 0}, 3, false);
  ASSERT_EQ(plain.status, 0);
  EXPECT_THAT(plain.output().values(), Each(0));
  // The centre pass takes its pairs although its count is 0; the other two offsets still add
  // nothing.
  const OpRun centre = conv.run(pairs, {0, 0, 0}, 3, true);
  ASSERT_EQ(centre.status, 0);
  EXPECT_EQ(centre.output().largest_error([&](const Index& at) {
    // The input row for each output row, the pairs read backwards; -1 marks output row 3, which no
    // pair names.
    const int sources[] = {1, 2, 0, -1};
    return sources[at[2]] < 0 ? 0.0 : conv.product(sources[at[2]], 1, at[3]);
  }),
            0);
}

TEST(IndexConvolutionTest, SubmanifoldOffsetsPastTheCentreTakeTheirMirrorsCounts) {
  const IndexConvolution conv;
  const std::vector<double> pairs = {0, 0, 0, /**/ 0, 1, 2, /**/ 2, 0, 0, 0, 0, 0, /**/ 2, 0, 1, /**/ 1, 0, 0};
  // Offset 2 counts none of its own pairs, but takes the one of offset 0.
  const OpRun submanifold = conv.run(pairs, {1, 0, 0}, 3, true);
  ASSERT_EQ(submanifold.status, 0);
  // Offset 2 mirrors offset 0 and reads its pair with the halves exchanged with neither: its own
  // first place sends input row 2 to output row 1. Row 0 gets the centre's input row 1 and offset
  // 0's input row 0.
  EXPECT_EQ(submanifold.output().largest_error([&](const Index& at) {
    const int c = at[3];
    switch (at[2]) {
      case 0:
        return conv.product(1, 1, c) + conv.product(0, 0, c);
      case 1:
        return conv.product(2, 1, c) + conv.product(2, 2, c);
      case 2:
        return conv.product(0, 1, c);
      default:
        return 0.0;
    }
  }),
            0);
  // Without the flag the counts stand as given, so the one pair of offset 0 is all that is added.
  const OpRun plain = conv.run(pairs, {1, 0, 0}, 3, false);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.output().largest_error([&](const Index& at) { return at[2] == 0 ? conv.product(0, 0, at[3]) : 0.0; }),
            0);
}

TEST(IndexConvolutionTest, RefusesPairsOutsideTheRows) {
  const IndexConvolution conv;
  struct Case {
    const char* what;
    std::vector<double> pairs;
    int out_rows;
  } cases[] = {
      {"an output row at the row count", {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"an input row past the features", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"a negative row", {0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"more output rows than the output has", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
  };
  // With a count of 1 for offset 0, only entry 0, the input row, and entry 9, the output row, are
  // in use. Valid rows run from 0 to 2 on the input side and from 0 to out_rows - 1 on the output
  // side.
  for (const Case& c : cases)
    EXPECT_EQ(conv.run(c.pairs, {1, 0, 0}, c.out_rows, false).status, kShapeMismatch) << c.what;
  EXPECT_EQ(conv.run(cases[0].pairs, {4, 0, 0}, 2, false).status, kShapeMismatch) << "more pairs than a row holds";
}

}  // namespace
}  // namespace vrek::testing

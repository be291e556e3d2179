// Select, every variant, against the choice made on the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks Select and the token mask op against a choice made element by element on the host. The
// reference forms judge the condition by its real value and requantize the chosen one, so they are
// compared by value with full broadcasting. The vector forms judge the stored code and copy codes,
// so they are compared by code, and take x and y only in the condition's shape or as single
// elements. Refused runs must return an error and leave the poison bytes, which the helper here
// looks for, in place.
bool never_written(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// Sizes of 1 fold the index to 0, which also serves single operands of {1, 1, 1, 1}. Reading by
// code is meaningful only where the operand and the output share a quantization.
double at_broadcast(const HostTensor& in, Index index, bool by_code) {
  for (size_t axis = 0; axis < 4; ++axis) index[axis] %= in.dims()[axis];
  return by_code ? in.code(index) : in.value(index);
}

TEST(Select, ReferenceBroadcastsAndRequantizes) {
  const double nan = std::nan("");
  // The third signature fixes x, y and the output as floats, so there the specs below change type
  // and nothing is requantized.
  for (const char* signature : {"Select@t*4", "Select.ref@t*4", "Select@ff.t.ff*2"}) {
    SCOPED_TRACE(signature);
    const bool floats = std::string(signature).find("ff") != std::string::npos;
    // x, y and the output differ in offset and step, so copying codes would fail: 5 is code 10 in
    // x and 15 in the output. All chosen values are whole numbers from -5 to 9, which the output's
    // step of 1 holds exactly, so no tolerance is needed.
    const TensorSpec x_spec{floats ? "ff" : "fB", {2, 1, 4, 8}, {0, 0.5f}};
    const TensorSpec y_spec{floats ? "ff" : "cB", {1, 3, 1, 8}, {100, 0.25f}};
    const TensorSpec out{floats ? "ff" : "fB", {2, 3, 4, 8}, {10, 1}};
    // One test value for each position of the last axis. NaN has to choose x, as it differs from
    // 0, and -0.0 has to choose y.
    const double kTests[] = {0.0, -0.0, nan, 2.0, -1.0, 0.0, nan, 0.5};
    const auto condition =
        HostTensor::from_values({"ff", {1, 1, 1, 8}}, std::vector(std::begin(kTests), std::end(kTests)));
    const auto x = HostTensor::from_formula(x_spec, [](const Index& i) { return 5 + i[0] + i[2]; });
    const auto y = HostTensor::from_formula(y_spec, [](const Index& i) { return -3 - i[1]; });
    const OpRun run = run_op(signature, {out}, {condition, x, y});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected;
    for_each_index(out.dims, [&](const Index& i) {
      const double test = kTests[i[3]];
      expected.push_back(test != 0 ? at_broadcast(x, i, false) : at_broadcast(y, i, false));
    });
    EXPECT_THAT(run.output().values(), ElementsAreArray(expected));
  }
}

TEST(Select, ReferenceRefusesShapesThatDoNotBroadcast) {
  const LogCapture log;
  // Axis 1 has 2 against 3, and neither is 1.
  const TensorSpec x{"ff", {1, 2, 4, 8}}, y{"ff", {1, 3, 4, 8}};
  const OpRun run =
      run_op("Select@t*4", {{"ff", {1, 3, 4, 8}}},
             {HostTensor::random({"ff", {1, 1, 1, 1}}, 1), HostTensor::random(x, 2), HostTensor::random(y, 3)});
  EXPECT_EQ(run.status, kShapeMismatch);
  EXPECT_TRUE(never_written(run.output()));
  EXPECT_TRUE(log.contains("select:52::ERROR:incompatible on dim 1")) << log.text();
  // An output of other sizes than the operands' together, smaller or larger.
  for (const Dims& other : {Dims{1, 2, 4, 1}, Dims{2, 2, 4, 8}}) {
    // Here x and y agree on {1, 2, 4, 8}, so the output alone is at fault: its last axis is too
    // small in one case and its batch too large in the other.
    const OpRun wrong_output =
        run_op("Select@ff.t.ff*2", {{"ff", other}},
               {HostTensor::random({"ff", {1, 1, 1, 1}}, 1), HostTensor::random(x, 2), HostTensor::random(x, 3)});
    EXPECT_EQ(wrong_output.status, kShapeMismatch);
    EXPECT_TRUE(never_written(wrong_output.output()));
  }
}

// Says which of x and y is a single element for the whole output; the other keeps the full shape.
struct Operands {
  const char* name;
  bool single_x, single_y;
};
const Operands kOperands[] = {
    {"full", false, false}, {"single x", true, false}, {"single y", false, true}, {"both single", true, true}};

TEST(Select, VectorFormsChooseByTheStoredCode) {
  std::vector<Variant> variants = variants_matching("Select(\\.exe(\\.tcm)?)?@[fFcC].*");
  // Two groups have tests of their own: conditions of type qB choose a whole tensor at once, and
  // those of type t belong to the reference forms.
  std::erase_if(variants, [](const Variant& variant) { return variant.types[1] == "qB" || variant.types[1] == "t"; });
  // 56 in all. A newly registered variant that fits the pattern has to be added to this sum.
  EXPECT_EQ(variants.size(), 2u * 8 + 2u * 8 + 8 + 2u * 8);
  // Heights below a block, once with rows of padding above them.
  const std::pair<Dims, Dims> kShapes[] = {{{2, 5, 4, 40}, {}}, {{1, 3, 9, 33}, {0, 3, 0, 0}}};
  for (const Variant& variant : variants) {
    for (const auto& [dims, pad] : kShapes) {
      for (const Operands& how : kOperands) {
        SCOPED_TRACE(variant.signature + ", " + how.name + ", " + std::to_string(dims[2]));
        // The condition's zero offset is not its false: only code 0 is.
        const auto condition = HostTensor::from_formula(variant.operand(1, dims, {3, 0.5f}, pad),
                                                        [](const Index& i) { return (i[2] + i[3]) % 3; });
        const Dims single = {1, 1, 1, 1};
        // A single operand gets no padding; the padding of the shape is for full operands only.
        const auto x = HostTensor::random(
            variant.operand(2, how.single_x ? single : dims, {7, 0.25f}, how.single_x ? Dims{} : pad), 4);
        const auto y = HostTensor::random(
            variant.operand(3, how.single_y ? single : dims, {7, 0.25f}, how.single_y ? Dims{} : pad), 5);
        const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {7, 0.25f}, pad)}, {condition, x, y});
        ASSERT_EQ(run.status, 0);
        std::vector<double> expected;
        for_each_index(dims, [&](const Index& i) {
          // The code decides, not the value: with offset 3 and step 0.5, a condition of 0.0 is
          // stored as 3 and chooses x. As x, y and the output share one quantization, the chosen
          // code is expected unchanged.
          expected.push_back(condition.code(i) != 0 ? at_broadcast(x, i, true) : at_broadcast(y, i, true));
        });
        EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
      }
    }
    const LogCapture log;
    const auto condition = HostTensor::random(variant.operand(1, {2, 3, 4, 8}), 1);
    // x of {1, 1, 1, 8} would broadcast to the output, but these forms accept only the condition's
    // shape or a single element.
    const OpRun wrong = run_op(variant.signature, {variant.operand(0, {2, 3, 4, 8})},
                               {condition, HostTensor::random(variant.operand(2, {1, 1, 1, 8}), 2),
                                HostTensor::random(variant.operand(3, {2, 3, 4, 8}), 3)});
    EXPECT_EQ(wrong.status, kShapeMismatch);
    EXPECT_TRUE(never_written(wrong.output()));
    EXPECT_TRUE(log.contains("All input dims must match condition or be scalar. Found cond:[2x3x4x8], x:[1x1x1x8]"))
        << log.text();
    // Operands that broadcast to the output, which is not the condition's shape.
    const Dims half = {1, 3, 4, 8};
    // All three inputs agree with each other, and only the output has a second batch. Matching x
    // and y to the condition is therefore not enough; the output has to be checked against it as
    // well.
    const OpRun larger =
        run_op(variant.signature, {variant.operand(0, {2, 3, 4, 8})},
               {HostTensor::random(variant.operand(1, half), 1), HostTensor::random(variant.operand(2, half), 2),
                HostTensor::random(variant.operand(3, half), 3)});
    EXPECT_EQ(larger.status, kShapeMismatch);
    EXPECT_TRUE(never_written(larger.output()));
  }
}

// One stored byte decides for the whole output, again by its code: 0 takes y and anything else
// takes x.
TEST(Select, APredicateChoosesAWholeTensor) {
  const std::vector<Variant> variants = variants_matching("Select\\.exe(\\.tcm)?@[fF]B\\.qB.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    for (const double truth : {1.0, 0.0}) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(truth));
      const Dims dims = {1, 3, 5, 70};
      // The real values 1.0 and 0.0 become codes 12 and 10, so a form that undid the quantization
      // would choose y for 0.0 and fail below.
      const auto predicate = HostTensor::from_values({"qB", {1, 1, 1, 1}, {10, 0.5f}}, {truth});
      const auto x = HostTensor::random(variant.operand(2, dims), 1);
      // y is a single element, so choosing it has to fill the whole output with 77.
      const auto y = HostTensor::from_codes(variant.operand(3, {1, 1, 1, 1}), {77});
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims)}, {predicate, x, y});
      ASSERT_EQ(run.status, 0);
      // The predicate's codes are 12 and 10 here, neither of them 0: both choose x.
      EXPECT_THAT(run.output().codes(), ElementsAreArray(x.codes()));
      const auto zero = HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {0});
      EXPECT_THAT(run_op(variant.signature, {variant.operand(0, dims)}, {zero, x, y}).output().codes(),
                  ::testing::Each(77.0));
      const auto one = HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {1});
      EXPECT_THAT(run_op(variant.signature, {variant.operand(0, dims)}, {one, x, y}).output().codes(),
                  ElementsAreArray(x.codes()));
      // Either value of other sizes than the output's, and not single, is refused whichever is chosen.
      const auto other = HostTensor::random(variant.operand(3, {1, 3, 5, 69}), 2);
      // The predicate chooses x both times, so the first run has the wrong sizes in the value that
      // is not used and the second in the one that is.
      for (const OpRun& wrong : {run_op(variant.signature, {variant.operand(0, dims)}, {predicate, x, other}),
                                 run_op(variant.signature, {variant.operand(0, dims)}, {predicate, other, y})}) {
        EXPECT_EQ(wrong.status, kShapeMismatch);
        EXPECT_TRUE(never_written(wrong.output()));
      }
    }
  }
}

// The walk over tensors in one piece is planned when the graph is compiled. Here the condition comes from a reduction
// whose axes are a graph input: with none it keeps the sizes of the load, and with one it takes smaller sizes at run
// time, which the plan must not serve.
TEST(Select, APlanServesOnlyTheSizesOfTheLoad) {
  // Packs the axes into a fixed input of five words: up to four axes, then their number in the
  // last word. The axis 1 alone becomes {1, 0, 0, 0, 1}, and no axes become five zeros. A fifth
  // axis would be overwritten by the count.
  const auto reduced_axes = [](std::vector<double> axes) {
    std::vector<double> words(5, 0.0);
    std::ranges::copy(axes, words.begin());
    words[4] = static_cast<double>(axes.size());
    return HostTensor::from_values({"ff", {1, 1, 1, 5}}, words);
  };
  for (const char* code : {"CB", "cB"}) {
    SCOPED_TRACE(code);
    // Offset 0 and step 1 make codes and values the same, so the zeros of the source are the code
    // 0 that Select takes as false.
    const TensorSpec spec{code, {1, 16, 8, 64}, {0, 1}};
    const auto source =
        HostTensor::from_formula(spec, [](const Index& i) { return (i[1] * 5 + i[2] * 3 + i[3]) % 4 == 0 ? 0 : 9; });
    const auto x = HostTensor::random(spec, 1), y = HostTensor::random(spec, 2);
    GraphWriter graph;
    const TensorId axes = graph.input({"ff", {1, 1, 1, 5}});
    // With no axes the reduction hands the source through, so the expected values can be computed
    // from the source's codes.
    const TensorId condition = graph.op("Max@t*3", spec, {graph.preset(source), axes});
    const TensorId out =
        graph.op(std::string(code == std::string("CB") ? "Select.exe.tcm" : "Select.exe") + "@" + code + "*4", spec,
                 {condition, graph.preset(x), graph.preset(y)});
    // One inspector serves all the runs below, so that they share what was planned for the graph.
    const Inspector inspector(graph);
    std::vector<double> expected;
    for_each_index(spec.dims, [&](const Index& i) { expected.push_back(source.code(i) != 0 ? x.code(i) : y.code(i)); });
    // The second round shows that a refused run leaves the graph usable: the sizes of the load
    // must give the right result again afterwards.
    for (int round = 0; round < 2; ++round) {
      const Inspection kept = inspector.execute({reduced_axes({})});
      ASSERT_EQ(kept.status, 0);
      EXPECT_THAT(kept[out].codes(), ElementsAreArray(expected));
      const LogCapture log;
      // Reducing axis 1 turns 1x16x8x64 into 1x1x8x64, which no longer matches x.
      EXPECT_EQ(inspector.execute({reduced_axes({1})}).status, kShapeMismatch);
      EXPECT_TRUE(log.contains("Found cond:[1x1x8x64], x:[1x16x8x64]")) << log.text();
    }
  }
}

TEST(MobileBertOutputMask, KeepsTheTokensOfTheMask) {
  // The mask has one channel for the two of the tokens, so each mask element keeps or drops both.
  const TensorSpec tokens{"CB", {1, 48, 8, 2}, {3, 0.5f}}, mask{"CB", {1, 48, 8, 1}};
  const auto in = HostTensor::random(tokens, 1);
  const auto kept = HostTensor::from_formula(mask, [](const Index& i) { return (i[1] + i[2]) % 3 == 0 ? 0 : i[1]; });
  const OpRun run = run_op("MobileBertOutputMask@CB*3", {tokens}, {in, kept});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected;
  for_each_index(tokens.dims, [&](const Index& i) {
    // A dropped token is stored as code 0 and not as the tokens' zero offset, 3.
    expected.push_back(kept.code({i[0], i[1], i[2], 0}) != 0 ? in.code(i) : 0);
  });
  EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));

  const TensorSpec shifted{"CB", {1, 48, 8, 1}, {1, 1}};
  // Refused in turn are a mask with a zero offset of 1, a mask with two channels, and tokens with
  // 40 on axis 1 where the mask has 48. The status here is -1 and not kShapeMismatch.
  for (const auto& [wrong_mask, wrong_tokens] :
       {std::pair{shifted, tokens}, std::pair{tokens, tokens}, std::pair{mask, TensorSpec{"CB", {1, 40, 8, 2}}}}) {
    const OpRun refused = run_op("MobileBertOutputMask@CB*3", {wrong_tokens},
                                 {HostTensor::random(wrong_tokens, 1), HostTensor::random(wrong_mask, 2)});
    EXPECT_EQ(refused.status, -1);
    EXPECT_TRUE(never_written(refused.output()));
  }
}

}  // namespace
}  // namespace vrek::testing

// The six comparisons, every variant, against comparisons of the real values in doubles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the six comparison ops through run_op and checks the stored output codes against the same
// relation worked out on the host in doubles. Each parametrized test gets one Relation, asks
// variants_of for the registered variants whose operand types fit a pattern, and runs them over a
// table of shapes. Expected answers are read back from the input tensors, so rounding on the way
// into a code affects both sides alike. The ComparisonScaling tests take no parameter: they use
// fixed codes where zeros or steps differ, or hold a sliced run against a whole one.
struct Relation {
  const char* name;
  bool (*holds)(double x, double y);
};

// The name does double duty: it is the op part of the pattern in variants_of and the suffix of the
// test instance. With a NaN on either side every relation here is false except NotEqual, which is
// what the tests then expect of the ops.
const Relation kRelations[] = {
    {"Equal", [](double x, double y) { return x == y; }},  {"NotEqual", [](double x, double y) { return x != y; }},
    {"Less", [](double x, double y) { return x < y; }},    {"LessEqual", [](double x, double y) { return x <= y; }},
    {"Greater", [](double x, double y) { return x > y; }}, {"GreaterEqual", [](double x, double y) { return x >= y; }},
};

// Only the part after the @ is the caller's regular expression; the relation's name goes in front
// of it unchanged.
std::vector<Variant> variants_of(const Relation& relation, const std::string& operands) {
  return variants_matching((std::string(relation.name) + "@" + operands).c_str());
}

// Looks at the whole storage and not just at the elements of the shape, so a write into the
// padding counts as well.
bool untouched(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

// The stored output at one position, for an input broadcast along any axis where it has size 1.
double broadcast_value(const HostTensor& in, Index index) {
  // Size 1 sends any index to 0 and a full size leaves it alone: {0, 2, 4, 7} in a tensor of {1,
  // 1, 5, 8} becomes {0, 0, 4, 7}. The index is a copy, so the caller's stays as it was. No size
  // may be 0 here, as the remainder would be undefined.
  for (size_t axis = 0; axis < 4; ++axis) index[axis] %= in.dims()[axis];
  return in.value(index);
}

// The shapes are listed as a, b, out but the paddings as out, a, b, so a new row has to keep the
// two orders apart. Paddings left out mean none, and out must be the shape that a and b broadcast
// to.
struct Arrangement {
  const char* name;
  Dims a, b, out;
  Dims out_pad = {}, a_pad = {}, b_pad = {};
};

// The three paddings of "padded apart" differ from each other, so an op that used one tensor's
// layout to walk another would read or write the wrong place. In "both broadcast" neither input
// has the output's shape: a supplies axis 1 and b supplies axis 2.
const Arrangement kArrangements[] = {
    {"equal", {1, 9, 10, 35}, {1, 9, 10, 35}, {1, 9, 10, 35}},
    {"padded apart", {2, 3, 6, 33}, {2, 3, 6, 33}, {2, 3, 6, 33}, {0, 1, 3, 0}, {0, 2, 1, 0}, {0, 0, 0, 7}},
    {"constant first", {1, 1, 1, 1}, {1, 5, 7, 40}, {1, 5, 7, 40}},
    {"both broadcast", {1, 4, 1, 8}, {1, 1, 5, 8}, {1, 4, 5, 8}},
    {"height 3", {1, 3, 7, 33}, {1, 3, 7, 1}, {1, 3, 7, 33}},
    {"height 12", {1, 12, 5, 40}, {1, 12, 5, 40}, {1, 12, 5, 40}},
};

// Quantizations whose steps are a power of two apart, so that every real comparison is exact in the fixed point too.
struct Steps {
  Quantization a, b;
};
// The rows are, in order: the same quantization twice, equal steps with zeros 31 codes apart, a
// with the coarser step, and b with the coarser step. In the third row 0.5 is code 8 in a and code
// 202 in b.
const Steps kSteps[] = {
    {{120, 0.02f}, {120, 0.02f}},
    {{100, 0.02f}, {131, 0.02f}},
    {{7, 0.5f}, {200, 0.25f}},
    {{140, 0.125f}, {90, 0.5f}},
};

// Codes of 16 bits are widened from 8, so that both widths meet equal values as often.
Quantization widened(const Variant& variant, size_t index, Quantization quant) {
  // Offset and step are scaled in opposite directions so that code 256 * q stands for the same
  // real value as q did in 8 bits. Offset 120 becomes 30720, and one old step above it, code 121,
  // becomes 30976.
  if (variant.element_bytes(index) == 2) return {quant.offset * 256, quant.step / 256};
  return quant;
}

class Comparison : public ::testing::TestWithParam<Relation> {};

// Covers the variants that write bare truth codes. Each one runs 24 times, over six arrangements
// and four pairs of steps.
TEST_P(Comparison, CodesFollowTheRealValues) {
  const Relation& relation = GetParam();
  // Three families of signatures: one byte type for all operands, an output in bytes with two
  // inputs of another type in 8 or 16 bits, and a second input that is fB whatever the first two
  // are.
  const std::vector<Variant> variants = variants_of(relation, "[cCfF]B(\\*3|\\.[cCfF][BH]\\*2|\\*2\\.fB)");
  // Pins the number of matches, since a pattern that found nothing would leave the loop empty and
  // the test green. Equal has one variant more than the other relations. A new registration that
  // fits the pattern has to be counted here.
  EXPECT_EQ(variants.size(), relation.name == std::string("Equal") ? 9u : 8u);
  for (const Variant& variant : variants) {
    for (const Arrangement& how : kArrangements) {
      for (const Steps& steps : kSteps) {
        SCOPED_TRACE(variant.signature + ", " + how.name + ", step " + std::to_string(steps.b.step));
        const TensorSpec out = variant.operand(0, how.out, {7, 0.5f}, how.out_pad);
        // Few distinct codes, so that equal values are common.
        const auto a = HostTensor::random(variant.operand(1, how.a, widened(variant, 1, steps.a), how.a_pad), 1, -1, 1);
        // The operand number given to widened has to be the one given to operand, because the
        // width belongs to the operand: the output can be in bytes while both inputs are in 16
        // bits.
        const auto b = HostTensor::random(variant.operand(2, how.b, widened(variant, 2, steps.b), how.b_pad), 2, -1, 1);
        const OpRun run = run_op(variant.signature, {out}, {a, b});
        ASSERT_EQ(run.status, 0);
        // The bytes are 1 and 0 whatever the output's quantization.
        for_each_index(out.dims, [&](const Index& index) {
          const double expected = relation.holds(broadcast_value(a, index), broadcast_value(b, index));
          // A failed assertion returns from the lambda only, not from the test.
          ASSERT_EQ(run.output().code(index), expected) << index[1] << "," << index[2] << "," << index[3];
        });
      }
    }
  }
}

// Seven possible values from -3 to 3 make equal pairs common. A double holds every 32-bit integer
// exactly, so the host's comparison loses nothing.
TEST_P(Comparison, Int32ElementsAreComparedAsStored) {
  const Relation& relation = GetParam();
  const std::vector<Variant> variants = variants_of(relation, "[cCfF]B\\.[cCfF]i\\*2");
  EXPECT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    for (const Arrangement& how : kArrangements) {
      SCOPED_TRACE(variant.signature + ", " + how.name);
      const TensorSpec out = variant.operand(0, how.out, {7, 0.5f}, how.out_pad);
      const auto a = HostTensor::random(variant.operand(1, how.a, {}, how.a_pad), 3, -3, 3);
      const auto b = HostTensor::random(variant.operand(2, how.b, {}, how.b_pad), 4, -3, 3);
      const OpRun run = run_op(variant.signature, {out}, {a, b});
      ASSERT_EQ(run.status, 0);
      for_each_index(out.dims, [&](const Index& index) {
        ASSERT_EQ(run.output().code(index), relation.holds(broadcast_value(a, index), broadcast_value(b, index)));
      });
    }
    // Widths that fill no whole block, and the extremes of the range.
    for (uint32_t width : {1, 2, 3, 5, 6, 7}) {
      const TensorSpec spec = variant.operand(1, {1, 3, width, 33});
      // These values are negative everywhere while those of b are zero or more, so Less must hold
      // at every index and Equal at none. At index 0 the pair is INT32_MIN against INT32_MAX,
      // whose 32-bit difference wraps round to 1: comparing by the sign of a difference would fail
      // here. In row 1 it is -1 against 0, which an unsigned comparison would get wrong.
      const auto a = HostTensor::from_formula(spec, [](const Index& i) { return i[2] % 2 ? -1 : INT32_MIN + i[3]; });
      const auto b = HostTensor::from_formula(spec, [](const Index& i) { return i[2] % 3 ? 0 : INT32_MAX - i[1]; });
      const OpRun run = run_op(variant.signature, {variant.operand(0, spec.dims)}, {a, b});
      ASSERT_EQ(run.status, 0);
      for_each_index(spec.dims, [&](const Index& index) {
        ASSERT_EQ(run.output().code(index), relation.holds(a.value(index), b.value(index))) << width;
      });
    }
  }
}

// Unlike the byte forms above, these variants store the real values 1.0 and 0.0 through the
// output's quantization, which is why the expected codes follow from its offset and step.
TEST_P(Comparison, RealsOfAnyTensor) {
  const Relation& relation = GetParam();
  const std::vector<Variant> variants = variants_of(relation, "(t(\\*3|\\.ff\\*2)|[cC]B\\.[cC]e\\*2)");
  EXPECT_EQ(variants.size(), relation.name == std::string("Equal") ? 4u : 2u);
  // The two zeros must compare equal, and NaN must satisfy nothing but NotEqual. The finite values
  // are multiples of 0.5, so the step of 0.5 given to the inputs represents them exactly.
  const double kValues[] = {std::nan(""), -0.0, 0.0, 1.0, -2.5, 1.0};
  for (const Variant& variant : variants) {
    for (const Arrangement& how : kArrangements) {
      SCOPED_TRACE(variant.signature + ", " + how.name);
      const TensorSpec out = variant.operand(0, how.out, {10, 0.5f}, how.out_pad);
      const auto pick = [&](int salt) {
        // The table is captured by copy, so the returned function does not depend on pick's own
        // frame. Where both inputs have the same shape, b is four places further on than a, which
        // yields six pairs: NaN with -2.5, -0.0 with 1.0, 0.0 with NaN, 1.0 with -0.0, -2.5 with
        // 0.0, and 1.0 with 1.0.
        return [=](const Index& i) { return kValues[(i[1] * 7 + i[2] * 3 + i[3] + salt) % std::size(kValues)]; };
      };
      const auto a = HostTensor::from_formula(variant.operand(1, how.a, {3, 0.5f}, how.a_pad), pick(0));
      const auto b = HostTensor::from_formula(variant.operand(2, how.b, {3, 0.5f}, how.b_pad), pick(4));
      const OpRun run = run_op(variant.signature, {out}, {a, b});
      ASSERT_EQ(run.status, 0);
      // Step 0.5 and offset 10: true is stored as 12, false as 10.
      for_each_index(out.dims, [&](const Index& index) {
        const bool holds = relation.holds(broadcast_value(a, index), broadcast_value(b, index));
        ASSERT_EQ(run.output().code(index), holds ? 12 : 10);
      });
    }
    // Into floats, false is +0.0.
    if (variant.types[0] == "t") {
      const TensorSpec spec{"ff", {1, 1, 1, 3}};
      // The three positions are an equal, a greater and a less pair, so each of the six relations
      // is false at one of them at least.
      const OpRun floats = run_op(variant.signature, {spec},
                                  {HostTensor::from_values(spec, {1, 2, 1}), HostTensor::from_values(spec, {1, 1, 2})});
      ASSERT_EQ(floats.status, 0);
      // The sign is checked apart because -0.0 == 0.0 would let a negative zero through the
      // matcher below.
      for (const double value : floats.output().values()) EXPECT_FALSE(std::signbit(value));
      EXPECT_THAT(floats.output().values(), ::testing::Contains(0.0));
    }
  }
}

TEST_P(Comparison, ShapesThatDoNotBroadcastWriteNothing) {
  const Relation& relation = GetParam();
  struct Case {
    Dims a, b, out;
    const char* logged;  // by the reference forms
  };
  // In the first two cases the inputs clash, with sizes that differ and are not 1. In the last two
  // the inputs do fit together but the output is wrong: 3 where they give 2 on axis 1, and 1 where
  // they give 8 on axis 3.
  const Case kCases[] = {
      {{1, 2, 3, 4}, {1, 3, 3, 4}, {1, 3, 3, 4}, "compare:46::ERROR:incompatible on dim 1"},
      {{2, 1, 1, 8}, {3, 1, 1, 8}, {3, 1, 1, 8}, "compare:46::ERROR:incompatible on dim 0"},
      {{1, 2, 4, 8}, {1, 1, 4, 8}, {1, 3, 4, 8}, "is not the shape of the inputs together"},
      {{1, 2, 4, 8}, {1, 2, 4, 1}, {1, 2, 4, 1}, "is not the shape of the inputs together"},
  };
  for (const Variant& variant : variants_of(relation, ".*")) {
    for (const Case& wrong : kCases) {
      SCOPED_TRACE(variant.signature);
      const LogCapture log;
      const auto a = HostTensor::random(variant.operand(1, wrong.a), 1);
      const auto b = HostTensor::random(variant.operand(2, wrong.b), 2);
      const OpRun run = run_op(variant.signature, {variant.operand(0, wrong.out)}, {a, b});
      EXPECT_EQ(run.status, kShapeMismatch);
      EXPECT_TRUE(untouched(run.output()));
      // Picks out the same variants as RealsOfAnyTensor. The others are held to the status and the
      // unwritten output, not to a message.
      const bool reference = variant.types[0] == "t" || variant.types[1][1] == 'e';
      if (reference) {
        EXPECT_TRUE(log.contains(wrong.logged)) << log.text();
      }
    }
  }
}

// Instances are named after the relation instead of a number, so the names in kRelations must stay
// unique and keep to characters that a test name allows.
INSTANTIATE_TEST_SUITE_P(Relations, Comparison, ::testing::ValuesIn(kRelations),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Differences of codes from their zeros, under steps whose ratio is not a power of two, or scales the other input.
TEST(ComparisonScaling, WorkedExamples) {
  // An input's real value is its step times its difference. At steps 0.5 and 0.25, differences 11
  // and 20 are 5.5 and 5, hence order 1.
  struct Case {
    float step_a, step_b;
    int difference_a, difference_b;
    int order;  // -1 less, 0 equal, 1 greater
  };
  // The order is that of the real values, except where the floored sides 127 * s * (q - z), in units of the larger
  // step, meet: 1 at step 0.127 against 1 at step 0.128 is 126 against 126, and 2 against 2 is 252 against 253.
  const Case kCases[] = {
      {0.5f, 0.25f, 10, 20, 0},  {0.5f, 0.25f, 10, 21, -1},   {0.5f, 0.25f, 11, 20, 1},  {0.25f, 0.5f, 20, 10, 0},
      {0.25f, 0.5f, 10, 5, 0},   {0.25f, 0.5f, 21, 10, 1},    {0.3f, 0.1f, 1, 3, 0},     {0.1f, 0.3f, 3, 1, 0},
      {0.3f, 0.1f, 1, 4, -1},    {0.02f, 0.02f, -90, -90, 0}, {0.02f, 0.02f, 5, -7, 1},  {0.127f, 0.128f, 1, 1, 0},
      {0.128f, 0.127f, 1, 1, 0}, {0.127f, 0.128f, 2, 2, -1},  {0.128f, 0.127f, 2, 2, 1},
  };
  const std::pair<const char*, int> kForms[] = {{"fB\\*3", 1}, {"fB\\.fH\\*2", 256}};
  for (const auto& [codes, widening] : kForms) {
    for (const Case& c : kCases) {
      for (const Relation& relation : kRelations) {
        // Copied out because the vector is a temporary. If nothing matches, at(0) throws and the
        // test fails.
        const Variant variant = variants_of(relation, codes).at(0);
        const std::string& signature = variant.signature;
        SCOPED_TRACE(signature + " " + std::to_string(c.step_a) + " " + std::to_string(c.difference_a));
        // Different zeros keep raw codes from giving the right answer by luck: in the first case
        // 110 and 150 are equal values. All differences, down to -90, stay within a byte from both
        // zeros.
        const int zero_a = 100 * widening, zero_b = 130 * widening;
        const auto a = HostTensor::from_codes(variant.operand(1, {1, 1, 1, 1}, {zero_a, c.step_a}),
                                              {double(zero_a + c.difference_a)});
        const auto b = HostTensor::from_codes(variant.operand(2, {1, 1, 1, 1}, {zero_b, c.step_b}),
                                              {double(zero_b + c.difference_b)});
        const OpRun run = run_op(signature, {variant.operand(0, {1, 1, 1, 1}, {7, 0.5f})}, {a, b});
        ASSERT_EQ(run.status, 0);
        // The sign of the order against 0 stands in for the two real values: -1 makes Less,
        // LessEqual and NotEqual true.
        EXPECT_THAT(run.output().codes(), ElementsAre(relation.holds(c.order, 0)));
      }
    }
  }
}

TEST(ComparisonScaling, EqualStepsWithZerosApart) {
  struct Case {
    int zero_a, zero_b;
    std::vector<double> a, b, equal, less;
  };
  // In the first row 255 is 245 steps above its zero in a and 243 in b, so the pair is neither
  // equal nor less. Moving a's 255 by the distance of the zeros gives 257, and saturating that to
  // a byte would wrongly make the two equal.
  const Case kCases[] = {
      {10, 12, {15, 0, 255}, {17, 2, 255}, {1, 1, 0}, {0, 0, 0}},
      {12, 10, {17, 2, 255}, {15, 0, 255}, {1, 1, 0}, {0, 0, 1}},
      // Zeros further apart than half the codes: 0 and 250 both stand for 0.0.
      {0, 250, {0, 5, 0}, {250, 255, 251}, {1, 1, 0}, {0, 0, 1}},
      {250, 0, {250, 255, 251}, {0, 5, 0}, {1, 1, 0}, {0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.zero_a) + " " + std::to_string(c.zero_b));
    const TensorSpec a{"fB", {1, 1, 1, 3}, {c.zero_a, 0.1f}}, b{"fB", {1, 1, 1, 3}, {c.zero_b, 0.1f}};
    const std::vector<HostTensor> inputs = {HostTensor::from_codes(a, c.a), HostTensor::from_codes(b, c.b)};
    EXPECT_THAT(run_op("Equal@fB*3", {{"fB", {1, 1, 1, 3}}}, inputs).output().codes(), ElementsAreArray(c.equal));
    EXPECT_THAT(run_op("Less@fB*3", {{"fB", {1, 1, 1, 3}}}, inputs).output().codes(), ElementsAreArray(c.less));
  }
}

// The yardstick is the op's own run without the slices option, so this shows that splitting the
// work changes nothing. Whether Greater is right is settled by the Comparison tests.
TEST(ComparisonScaling, SlicesShareTheOutput) {
  const TensorSpec spec{"cB", {2, 9, 13, 40}, {120, 0.02f}};
  const auto a = HostTensor::random(spec, 5), b = HostTensor::random(spec.as("cB"), 6);
  const OpRun whole = run_op("Greater@cB*3", {spec}, {a, b});
  EXPECT_THAT(run_op("Greater@cB*3", {spec}, {a, b}, {.slices = 3}).output().codes(),
              ElementsAreArray(whole.output().codes()));
}

}  // namespace
}  // namespace vrek::testing

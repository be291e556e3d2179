// Every variant of the binary ops against a double-precision formula, across layouts, paddings and broadcasts.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>

#include "testing/harness/inspector.h"
#include "testing/layers/add.h"
#include "testing/layers/min_max.h"
#include "testing/layers/multiply.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using Spec = const TensorSpec&;
using Parameters = std::vector<HostTensor>;

// One row of the test: the signatures to run, the formula on real values that they must follow,
// and a builder for the inputs that come after the two operands. The count pins how many variants
// the pattern matches, so a variant added or lost fails the test until the row is changed.
struct Family {
  const char* name;
  const char* signatures;
  size_t count;
  double (*formula)(double a, double b);
  Parameters (*parameters)(Spec a, Spec b, Spec out);
  double byte_tolerance;  // in codes
  double word_tolerance;
};

double sum(double a, double b) { return a + b; }
double difference(double a, double b) { return a - b; }
double product(double a, double b) { return a * b; }
double minimum(double a, double b) { return std::min(a, b); }
double maximum(double a, double b) { return std::max(a, b); }
// A zero divisor gives an infinity with the sign of the dividend, and 0 / 0 counts as positive.
double quotient(double a, double b) { return b != 0 ? a / b : a >= 0 ? HUGE_VAL : -HUGE_VAL; }

Parameters none(Spec, Spec, Spec) { return {}; }
// The WeightedSum row's formula repeats these two numbers, so they must change together.
Parameters weights(Spec, Spec, Spec) { return {HostTensor::scalar(0.75f), HostTensor::scalar(-0.7f)}; }
// One word for each input, 1 where its dimensions differ from the output's: {0, 1} for "by
// channel", {1, 1} for "both broadcast".
Parameters broadcast_words(Spec a, Spec b, Spec out) {
  return {HostTensor::from_record("fi", std::array<int32_t, 2>{a.dims != out.dims, b.dims != out.dims})};
}
// The builder and its extra arguments are bound as template arguments, which leaves a plain
// function that fits the pointer in Family. Add and Subtract differ here only in the bool.
template <auto kRecord, auto... kChoice>
Parameters record(Spec a, Spec b, Spec out) {
  return {kRecord(a, b, out, kChoice...)};
}

const Family kFamilies[] = {
    {"Add", "addsub_op.*", 41, sum, record<add_record, false>, 0.65, 3},
    {"Subtract", "addsub_op.*", 41, difference, record<add_record, true>, 0.65, 3},
    {"CompiledAdd", "Add(.tcm)?@[cC].*", 3, sum, none, 0.65, 3},
    {"WeightedSum", "WeightedSum@.*", 4, [](double a, double b) { return 0.75 * a - 0.7 * b; }, weights, 0.65, 0},
    {"Multiply", "mul_op.*", 58, product, record<multiply_record>, 0.65, 1.01},
    {"Minimum", "minimax_op.*", 14, minimum, record<min_max_record, true>, 0.65, 1},
    {"Maximum", "minimax_op.*", 14, maximum, record<min_max_record, false>, 0.65, 1},
    {"Divide", "Div.exe.*", 30, quotient, broadcast_words, 0.8, 33},
    {"ReferenceAdd", "Add@(t|.f|[fF]H).*", 5, sum, none, 0.51, 0.51},
    {"ReferenceSubtract", "Sub@(t|.f).*", 2, difference, none, 0.51, 0},
    {"ReferenceMultiply", "Mul@(t|.f|.H).*", 5, product, none, 0.51, 0.51},
    {"ReferenceMinimum", "Minimum@(t|.f).*", 2, minimum, none, 0.51, 0},
    {"ReferenceMaximum", "Maximum@(t|.f).*", 2, maximum, none, 0.51, 0},
    {"SquaredDifference", "SquaredDifference@.*", 2, [](double a, double b) { return (a - b) * (a - b); }, none, 0.51,
     0},
};

struct Arrangement {
  const char* name;
  Dims a, b;
  Dims out_pad = {}, a_pad = {}, b_pad = {};
};

const Dims kFull = {2, 9, 9, 35};
const Arrangement kArrangements[] = {
    {"equal", kFull, kFull},
    {"padded alike", kFull, kFull, {0, 1, 3, 0}, {0, 1, 3, 0}, {0, 1, 3, 0}},
    {"padded apart", kFull, kFull, {0, 0, 2, 0}, {0, 1, 5, 0}, {0, 0, 0, 7}},
    {"by channel", kFull, {1, 1, 1, 35}},
    {"by pixel", kFull, {2, 9, 9, 1}},
    {"constant", kFull, {1, 1, 1, 1}},
    {"both broadcast", {1, 1, 1, 35}, {2, 9, 9, 1}},
};

// The codes span about 256 steps, whatever their width.
TensorSpec operand(const Variant& variant, size_t index, const Dims& dims, const Dims& pad, Quantization quant) {
  // Since 255 * 257 is 65535, an offset of 125 becomes 32125 and keeps its relative place among
  // the wider codes. Signed words take an offset of 0.
  if (variant.element_bytes(index) == 2)
    quant = {variant.types[index][1] == 'h' ? 0 : quant.offset * 257, quant.step / 256};
  return variant.operand(index, dims, quant, pad);
}

// Lowering the first letter of each type makes "FB" and "fB" one key. The name before the @ is
// kept, so Add and Add.tcm stay apart.
std::string without_memory_classes(const Variant& variant) {
  std::string text = variant.signature.substr(0, variant.signature.find('@'));
  for (const std::string& type : variant.types) text += static_cast<char>(std::tolower(type[0])) + type.substr(1);
  return text;
}

class Formula : public ::testing::TestWithParam<Family> {};

TEST_P(Formula, HoldsForEveryVariant) {
  const Family& family = GetParam();
  const std::vector<Variant> variants = variants_matching(family.signatures);
  EXPECT_EQ(variants.size(), family.count);

  // Variants that differ only in their kinds of memory share their code, so one of them does for most arrangements.
  std::set<std::string> seen;
  for (const Variant& variant : variants) {
    const bool is_new = seen.insert(without_memory_classes(variant)).second;
    // A variant whose key was seen before runs only the first arrangement, "equal"; a new one runs
    // all seven.
    for (const Arrangement& how : std::span(kArrangements, is_new ? std::size(kArrangements) : 1)) {
      SCOPED_TRACE(variant.signature + ", " + how.name);
      const TensorSpec out = operand(variant, 0, kFull, how.out_pad, {125, 0.043f});
      const auto a = HostTensor::random(operand(variant, 1, how.a, how.a_pad, {120, 0.02f}), 1);
      const auto b = HostTensor::random(operand(variant, 2, how.b, how.b_pad, {131, 0.031f}), 2);
      // Built from the operands' final specs, because records depend on their quantization and
      // dimensions. The operands then go in front, in the order a, b.
      Parameters inputs = family.parameters(a.spec(), b.spec(), out);
      inputs.insert(inputs.begin(), {a, b});

      const OpRun run = run_op(variant.signature, {out}, inputs);
      ASSERT_EQ(run.status, 0);
      const auto expected = [&](const Index& index) {
        const auto value = [&](const HostTensor& in) {
          Index own = index;
          // The remainder turns each index along an axis of size 1 into 0 and leaves the index
          // along a full axis as it is, which is broadcasting: {1, 4, 8, 20} reads {0, 0, 0, 20}
          // of an input of {1, 1, 1, 35}.
          for (size_t axis = 0; axis < 4; ++axis) own[axis] %= in.dims()[axis];
          return in.value(own);
        };
        return family.formula(value(a), value(b));
      };
      // Halving the element's size picks the entry: 1 byte gives 0, 2 bytes give 1 and 4 bytes
      // give 2.
      const double tolerances[] = {family.byte_tolerance, family.word_tolerance, 1e-6};
      ASSERT_LE(run.output().largest_error(expected), tolerances[variant.element_bytes(0) / 2]);

      // The address tells the first arrangement from the others, so the loop must hold a
      // reference, not a copy. Work cut into 3 slices must give exactly the same codes as the
      // plain run.
      if (is_new && &how == kArrangements) {
        EXPECT_EQ(run_op(variant.signature, {out}, inputs, {.slices = 3}).output().codes(), run.output().codes());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BinaryOps, Formula, ::testing::ValuesIn(kFamilies),
                         [](const auto& instance) { return instance.param.name; });

}  // namespace
}  // namespace vrek::testing

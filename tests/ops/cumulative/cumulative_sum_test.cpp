// CumSum, CumSum_5d and CumSum_5d_batch_opt, every variant, against a model of the running sum written here: each
// element is the input added to the output before it, requantized at every step (in float, as the runtime states), or
// exact in int32.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// Runs the registered CumSum forms and compares their output codes exactly with a model or with
// sums worked out by hand. For the parameterized tests, modelled walks the lines of the input and
// calls stored_code for one element at a time, feeding each stored result into the next, so
// rounding and saturation carry along the line as they do in the op. The remaining tests cover how
// flags and axes are read, integer precision, refusals that must leave the output untouched, and
// the log messages that tell which path ran.
constexpr int32_t kRefused = static_cast<int32_t>(kivra::GraphStatus::BadParameter);

HostTensor axis_of(double axis) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {axis}); }
// The flag is given as a code with its own quantization; by default the code is also the real
// value.
HostTensor flag_of(double code, Quantization quant = {0, 1}) {
  return HostTensor::from_codes({"fB", {1, 1, 1, 1}, quant}, {code});
}

// The last letter of a type names its element, so this holds for ci, fi and f5i alike.
bool is_integer_type(const std::string& type) { return type.back() == 'i'; }

struct Flags {
  bool exclusive;
  bool reverse;
};
constexpr Flags kAllFlags[] = {{false, false}, {true, false}, {false, true}, {true, true}};

// The element that `index` becomes, given the input and what the model has stored so far.
double stored_code(const HostTensor& in, const HostTensor& out, const std::optional<double>& source_code,
                   const std::optional<double>& previous_code, const std::string& out_type) {
  // An empty source_code means that nothing is added, as for the first element of an exclusive
  // sum. An empty previous_code means that the element starts a line or stands alone.
  const Quantization qi = in.spec().quant, qo = out.spec().quant;
  const bool in_is_integer = is_integer_type(in.spec().type);
  // The arithmetic stays in float on purpose: double would round some codes differently, and the
  // comparison is exact.
  const auto real_in = [&](double code) {
    return in_is_integer ? static_cast<float>(code) : qi.step * static_cast<float>(code - qi.offset);
  };
  if (is_integer_type(out_type)) {
    const double previous = previous_code.value_or(0);
    // Returning 0 without looking at the previous sum is right because modelled leaves out the
    // source only where there is no previous element either.
    if (!source_code) return 0;
    // Integer inputs are added in double, which holds the sum of two int32 values exactly, so only
    // the clamp below can change it. Other inputs are rounded at each step.
    const double sum = in_is_integer ? previous + *source_code : std::nearbyint(previous + real_in(*source_code));
    return std::clamp(sum, double{std::numeric_limits<int32_t>::min()}, double{std::numeric_limits<int32_t>::max()});
  }
  const double highest = out_type.back() == 'B' ? 255 : 65535;
  float real = source_code ? real_in(*source_code) : 0.0f;
  // The previous output is read back from its rounded code. With input {7, 0.3} and output {20,
  // 0.7}, two inputs of code 10 are 0.9 each: the first stores 21, the second (0.9 + 0.7) / 0.7 +
  // 20 = 22.29, so 22. Summing first and rounding once would give 23.
  if (previous_code) real = real + qo.step * static_cast<float>(*previous_code - qo.offset);
  // The fused operation rounds the product and the offset together, once, and nearbyint then takes
  // ties to even in the default rounding mode. Multiplying by the reciprocal is part of the model
  // too, as a division could differ in the last bit.
  const float code = std::nearbyint(std::fma(real, 1.0f / qo.step, static_cast<float>(qo.offset)));
  return std::clamp(static_cast<double>(code), 0.0, highest);
}

// Every element of `out` as the model computes it, along `axis` of the input's dims, or each alone for no axis.
std::vector<double> modelled(const HostTensor& in, const TensorSpec& out_spec, std::optional<size_t> axis,
                             Flags flags) {
  HostTensor out(out_spec);
  const Dims& dims = in.dims();
  for_each_index(dims, [&](Index index) {
    // Without an axis the lines still run along axis 0, merely as a way to visit each element
    // once.
    const size_t along = axis.value_or(0);
    if (index[along] != 0) return;  // one visit for each line
    const int length = static_cast<int>(dims[along]);
    std::optional<double> previous;
    std::optional<Index> previous_index;
    for (int step = 0; step < length; ++step) {
      // A reversed sum walks the line from its far end but stores each result at the element's own
      // place.
      const int k = flags.reverse ? length - 1 - step : step;
      Index at = index;
      at[along] = k;
      const bool chained = axis.has_value() && step > 0;
      std::optional<double> source;
      if (!flags.exclusive) {
        source = in.code(at);
      } else if (chained) {
        // An exclusive sum takes the input of the element visited just before, which in a reversed
        // walk is the one with the higher index. For 10, 20, 30 reversed this stores 0 at the end,
        // then 30, then 20 + 30 = 50.
        source = in.code(*previous_index);
      }
      const double code = stored_code(in, out, source, chained ? previous : std::nullopt, out_spec.type);
      out.set_code(at, code);
      // What is carried on is the stored code, already rounded and clamped, so a saturated element
      // affects all that follow it in the line.
      previous = code;
      previous_index = at;
      if (!axis) {
        // Each element of the line stands alone.
        previous.reset();
      }
    }
  });
  return out.codes();
}

struct Shape {
  const char* name;
  Dims dims;
  Dims pad = {};
};

// One set of variants with the shapes, axes and quantizations to try on it; every combination is
// run with all four pairs of flags.
struct Family {
  const char* name;
  const char* expression;
  size_t count;
  std::vector<Shape> shapes;
  std::vector<int> axes;
  Quantization in_quant, out_quant;
};

// The counts of the distinct patterns, 12, 3 and 2, add up to the 17 that the worked examples
// expect, so a newly registered variant changes both places. The batch form is given axis 0 alone,
// since it refuses others.
const Family kFamilies[] = {
    {"FourAxes",
     "CumSum(\\.tcm)?@.*",
     12,
     {{"more rows and columns than a block", {2, 11, 10, 40}, {0, 3, 5, 0}}, {"a few of each", {1, 5, 3, 7}}},
     {0, 1, 2, 3, -1, -3, 4, 6},
     {7, 0.3f},
     {20, 0.7f}},
    // Steps at which a product rounded to float before the offset is added would round some codes the other way.
    {"FourAxesRoundedOnce",
     "CumSum(\\.tcm)?@.*",
     12,
     {{"a few of each", {1, 5, 3, 7}}},
     {1, 2},
     {199, 0.05f},
     {7, 0.1f}},
    {"FiveAxes", "CumSum_5d@.*", 3, {{"five axes", {3, 2, 3, 4, 5}}}, {0, 1, 2, 3, 4, -1, 5, 9}, {7, 0.3f}, {20, 0.7f}},
    // The fixed point of this form is exact for a power of two, where it agrees with the requantized steps.
    {"FirstAxis",
     "CumSum_5d_batch_opt@.*",
     2,
     {{"five axes", {4, 2, 3, 4, 5}}, {"130 in a slice", {3, 1, 2, 65, 1}}},
     {0},
     {3, 2.0f},
     {10, 1.0f}},
};

class CumulativeSum : public ::testing::TestWithParam<Family> {};

TEST_P(CumulativeSum, EveryVariantFollowsTheRunningSum) {
  const Family& family = GetParam();
  const std::vector<Variant> variants = variants_matching(family.expression);
  EXPECT_EQ(variants.size(), family.count);
  for (const Variant& variant : variants) {
    const bool integers_in = is_integer_type(variant.types[1]);
    for (const Shape& shape : family.shapes) {
      const TensorSpec in_spec = variant.operand(1, shape.dims, family.in_quant, shape.pad);
      // Integer inputs get a wide range because no step scales them; the range for the others is
      // in real values.
      const auto in = integers_in ? HostTensor::random(in_spec, 3, -1000, 1000) : HostTensor::random(in_spec, 3, -2, 6);
      const TensorSpec out_spec = variant.operand(0, shape.dims, family.out_quant, shape.pad);
      for (int axis : family.axes) {
        // Negative axes count from the end; others beyond the axes sum nothing.
        const int rank = static_cast<int>(shape.dims.size());
        // Only the CumSum_5d forms count every axis of the shape; the plain form stops at four.
        const int axes = variant.signature.starts_with("CumSum_5d") ? rank : std::min(rank, 4);
        const int counted = axis < 0 ? axis + axes : axis;
        // With four axes, -3 resolves to 1, while 4 and 6 resolve to nothing, and the model then
        // lets each element stand alone.
        const std::optional<size_t> resolved =
            counted >= 0 && counted < axes ? std::optional<size_t>(counted) : std::nullopt;
        for (const Flags flags : kAllFlags) {
          SCOPED_TRACE(variant.signature + ", " + shape.name + ", axis " + std::to_string(axis) +
                       (flags.exclusive ? ", exclusive" : "") + (flags.reverse ? ", reverse" : ""));
          const OpRun run = run_op(variant.signature, {out_spec},
                                   {in, axis_of(axis), flag_of(flags.exclusive), flag_of(flags.reverse)});
          ASSERT_EQ(run.status, 0);
          // Codes are compared without a tolerance, so the model has to follow the op's rounding
          // at every step and not just its final sum.
          EXPECT_THAT(run.output().codes(), ElementsAreArray(modelled(in, out_spec, resolved, flags)));
        }
      }
    }
  }
}

TEST_P(CumulativeSum, RefusesAnOutputOfOtherSizes) {
  const Family& family = GetParam();
  for (const Variant& variant : variants_matching(family.expression)) {
    SCOPED_TRACE(variant.signature);
    Dims dims = family.shapes.front().dims, other = dims;
    // Only one extent differs, and the axis below is 0, which every form accepts, so the refusal
    // can come from nothing but the sizes.
    other[1] += 1;
    const auto in = HostTensor::random(variant.operand(1, dims, family.in_quant), 1);
    const OpRun run = run_op(variant.signature, {variant.operand(0, other, family.out_quant)},
                             {in, axis_of(0), flag_of(0), flag_of(0)});
    EXPECT_EQ(run.status, kShapeMismatch);
    // A refused run must not write: each byte of the output still holds the fill that was there
    // before.
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CumulativeSum, ::testing::ValuesIn(kFamilies),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Lines of three along the width (or the first axis of the batch form), at step 1 and zero offset 0.
struct WorkedLine {
  std::vector<double> codes;
  Flags flags;
  std::vector<double> sums;
  // The default makes input codes equal to their values; only the saturating line uses another
  // offset.
  Quantization in_quant = {0, 1};
};

const WorkedLine kWorkedLines[] = {
    {{10, 20, 30}, {false, false}, {10, 30, 60}},
    {{10, 20, 30}, {true, false}, {0, 10, 30}},
    {{10, 20, 30}, {false, true}, {60, 50, 30}},
    {{10, 20, 30}, {true, true}, {50, 30, 0}},
    // 155 + 155 saturates, and the last element adds -100 to 255.
    {{255, 255, 0}, {false, false}, {155, 255, 155}, {100, 1}},
};

TEST(CumulativeSumLines, WorkedExamplesForEveryVariant) {
  const std::vector<Variant> variants = variants_matching("CumSum.*@.*");
  EXPECT_EQ(variants.size(), 17);
  for (const Variant& variant : variants) {
    const bool batch_form = variant.signature.starts_with("CumSum_5d_batch_opt");
    // A 5 in the input's type marks five dimensions, as in f5B; other types are given four.
    const size_t rank = variant.types[1].find('5') != std::string::npos ? 5 : 4;
    Dims dims(rank, 1);
    // The batch form sums along axis 0 and the others along axis 2, so the line of three has to
    // lie where the chosen form will walk.
    dims[batch_form ? 0 : 2] = 3;
    for (const WorkedLine& line : kWorkedLines) {
      // The saturating line is for 8-bit outputs.
      if (line.in_quant.offset != 0 && variant.types[0].back() != 'B') continue;
      SCOPED_TRACE(variant.signature);
      const auto in = HostTensor::from_codes(variant.operand(1, dims, line.in_quant), line.codes);
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, dims)},
                 {in, axis_of(batch_form ? 0 : 2), flag_of(line.flags.exclusive), flag_of(line.flags.reverse)});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ElementsAreArray(line.sums));
    }
  }
}

// One rule for every form: a flag is set when its real value, cut towards zero, is not zero. So 2 asks for the
// exclusive or the reversed sum as 1 does, on the blocked forms too, 0.5 and -1 do not, and a NaN does.
TEST(CumulativeSumLines, FlagsAreSetByTheirWholeRealValueInEveryForm) {
  struct Case {
    double code;
    Quantization quant;
    bool set;
  };
  // The code alone does not decide: 12 with offset 10 and step 0.5 is 1 and sets the flag, while 1
  // at step 0.5 is only a half and does not. The NaN comes in through the step.
  const Case kCases[] = {
      {2, {0, 1}, true},  {1, {0, 1}, true},   {1, {0, 0.5f}, false},         {12, {10, 0.5f}, true},
      {0, {1, 1}, false}, {255, {0, 1}, true}, {3, {0, std::nanf("")}, true},
  };
  for (const Variant& variant : variants_matching("CumSum.*@.*")) {
    const bool batch_form = variant.signature.starts_with("CumSum_5d_batch_opt");
    Dims dims(variant.types[1].find('5') != std::string::npos ? 5 : 4, 1);
    dims[batch_form ? 0 : 2] = 3;
    const auto in = HostTensor::from_codes(variant.operand(1, dims, {0, 1}), {10, 20, 30});
    for (const Case& flag : kCases) {
      // The same flag is tried in both inputs, one at a time with the other unset, so that a form
      // reading the two by different rules would fail.
      for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(variant.signature + (exclusive ? ", exclusive " : ", reverse ") + std::to_string(flag.code) +
                     " at step " + std::to_string(flag.quant.step));
        const HostTensor given = flag_of(flag.code, flag.quant), unset = flag_of(0);
        const OpRun run =
            run_op(variant.signature, {variant.operand(0, dims)},
                   {in, axis_of(batch_form ? 0 : 2), exclusive ? given : unset, exclusive ? unset : given});
        ASSERT_EQ(run.status, 0);
        // The three results differ from each other, so a flag that was ignored or taken for the
        // other one cannot pass.
        const std::vector<double> sums = !flag.set   ? std::vector<double>{10, 30, 60}
                                         : exclusive ? std::vector<double>{0, 10, 30}
                                                     : std::vector<double>{60, 50, 30};
        EXPECT_THAT(run.output().codes(), ElementsAreArray(sums));
      }
    }
  }
}

TEST(CumulativeSumLines, IntegerSumsAreExactAndSaturate) {
  const TensorSpec spec{"ci", {1, 1, 4, 1}};
  // 16777217 is 2^24 + 1, which a float cannot hold, so a sum kept in float would miss the first
  // two results. Adding 2147483000 then passes the int32 maximum, and the last 1000 must leave it
  // there without wrapping.
  const auto in = HostTensor::from_codes(spec, {16777217, 1, 2147483000, 1000});
  for (const char* signature : {"CumSum@ci*2.fi.fB*2", "CumSum@t*2.fi.fB*2"}) {
    SCOPED_TRACE(signature);
    const OpRun run = run_op(signature, {spec}, {in, axis_of(2), flag_of(0), flag_of(0)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ElementsAreArray({16777217.0, 16777218.0, 2147483647.0, 2147483647.0}));
  }
  // Real values round to the nearest integer, a half to even; a NaN becomes -1 as it does in any conversion to int32.
  const auto reals = HostTensor::from_values({"ff", {1, 1, 5, 1}}, {1.5, 1.0, std::nan(""), 2.5, 0.5});
  const OpRun run = run_op("CumSum@t*2.fi.fB*2", {{"fi", {1, 1, 5, 1}}}, {reals, axis_of(2), flag_of(0), flag_of(0)});
  ASSERT_EQ(run.status, 0);
  // Each step rounds before the next adds: 1.5 gives 2, then 3; the NaN drops the running sum and
  // leaves -1; -1 + 2.5 = 1.5 gives 2, and 2 + 0.5 is a tie that stays at the even 2.
  EXPECT_THAT(run.output().codes(), ElementsAreArray({2.0, 3.0, -1.0, 2.0, 2.0}));
}

// The form for any tensor walks four axes: axis 4 of a five-dimensional one has no neighbours, and -1 is axis 3.
TEST(CumulativeSumLines, AnyTensorHasFourAxes) {
  const auto in = HostTensor::from_values({"f5f", {1, 1, 1, 2, 2}}, {1, 2, 3, 4});
  struct Case {
    int axis;
    std::vector<double> sums;
  };
  // Along axis 3 the pairs are 1 with 3 and 2 with 4, hence 1, 2, 4, 6. Axis 4 returns the input
  // as it was, although its extent is 2.
  for (const Case& c : {Case{4, {1, 2, 3, 4}}, Case{3, {1, 2, 4, 6}}, Case{-1, {1, 2, 4, 6}}}) {
    const OpRun run = run_op("CumSum@t*2.fi.fB*2", {in.spec()}, {in, axis_of(c.axis), flag_of(0), flag_of(0)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().values(), ElementsAreArray(c.sums)) << c.axis;
  }
}

TEST(CumulativeSumLines, BatchFormAddsToItsOutputsZeroOffset) {
  const Dims dims = {3, 1, 1, 1, 2};
  // The last axis holds two separate sums side by side: 1, 3, 5 gives 1, 4, 9 and 2, 4, 6 gives 2,
  // 6, 12, interleaved in the output.
  const auto in = HostTensor::from_codes({"f5B", dims}, {1, 2, 3, 4, 5, 6});
  const OpRun integers =
      run_op("CumSum_5d_batch_opt@f5i.f5B.fi.fB*2", {{"f5i", dims}}, {in, axis_of(0), flag_of(0), flag_of(0)});
  ASSERT_EQ(integers.status, 0);
  EXPECT_THAT(integers.output().codes(), ElementsAreArray({1, 2, 4, 6, 9, 12}));

  const auto first = HostTensor::from_codes({"f5B", {2, 1, 1, 1, 1}}, {120, 5});
  const OpRun codes = run_op("CumSum_5d_batch_opt@f5B*2.fi.fB*2", {{"f5B", {2, 1, 1, 1, 1}, {10, 1}}},
                             {first, axis_of(0), flag_of(0), flag_of(0)});
  ASSERT_EQ(codes.status, 0);
  // The output offset of 10 appears once in each result, 120 + 10 and 125 + 10, and does not build
  // up along the axis.
  EXPECT_THAT(codes.output().codes(), ElementsAreArray({130, 135}));
}

TEST(CumulativeSumLines, BatchFormRefusesOtherAxes) {
  const LogCapture log(VELKOR_LOG_ERROR);
  const Dims dims = {2, 1, 1, 1, 2};
  const auto in = HostTensor::from_codes({"f5B", dims}, {1, 2, 3, 4});
  const std::pair<const char*, const char*> kForms[] = {{"CumSum_5d_batch_opt@f5B*2.fi.fB*2", "f5B"},
                                                        {"CumSum_5d_batch_opt@f5i.f5B.fi.fB*2", "f5i"}};
  for (const auto& [signature, out_type] : kForms) {
    // -1 counts from the end, and is refused as it is given.
    for (const int axis : {1, -1}) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(axis));
      const OpRun run = run_op(signature, {{out_type, dims}}, {in, axis_of(axis), flag_of(0), flag_of(0)});
      EXPECT_EQ(run.status, kRefused);
      EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
    }
  }
  // The two forms report from different places, so both messages are looked for; the text also
  // shows that -1 is reported as given and not as a resolved axis.
  EXPECT_TRUE(log.contains("cumsum:711::ERROR:Axis should be 0 but it is 1\n")) << log.text();
  EXPECT_TRUE(log.contains("cumsum:823::ERROR:Axis should be 0 but it is 1\n")) << log.text();
  EXPECT_TRUE(log.contains("cumsum:711::ERROR:Axis should be 0 but it is -1\n")) << log.text();
}

TEST(CumulativeSumLines, SaysWhenItSumsElementByElement) {
  LogCapture log;
  const TensorSpec spec{"cB", {1, 2, 3, 4}};
  const auto in = HostTensor::random(spec, 5);
  // Axis 1 without flags on an unpadded tensor is the quiet case. The later runs each change one
  // thing from it, so a message can be tied to its cause.
  EXPECT_EQ(run_op("CumSum@cB*2.fi.fB*2", {spec}, {in, axis_of(1), flag_of(0), flag_of(0)}).status, 0);
  EXPECT_FALSE(log.contains("cumsum")) << log.text();
  for (const int axis : {3, 0}) {
    EXPECT_EQ(run_op("CumSum@cB*2.fi.fB*2", {spec}, {in, axis_of(axis), flag_of(0), flag_of(0)}).status, 0);
    EXPECT_TRUE(log.contains("cumsum:1366:WARNING:Optimized cumsum currently only supported for height and width."))
        << axis;
    EXPECT_TRUE(log.contains("cumsum:186:WARNING:cumsum using reference implementation!\n")) << axis;
    // Without clearing, the messages of axis 3 would satisfy the checks for axis 0.
    log.clear();
  }
  // Axis 1 is kept here, so the warning can only come from the flag, and either flag alone must be
  // enough to raise it.
  for (const Flags flags : {Flags{true, false}, Flags{false, true}}) {
    EXPECT_EQ(run_op("CumSum@cB*2.fi.fB*2", {spec}, {in, axis_of(1), flag_of(flags.exclusive), flag_of(flags.reverse)})
                  .status,
              0);
    EXPECT_TRUE(log.contains("cumsum:1374:WARNING:Optimized cumsum does not yet support exclusive or reverse params."))
        << flags.reverse;
    log.clear();
  }
  // Seven rows of padding are enough to turn the otherwise quiet run into one that falls back, and
  // it must still succeed.
  const TensorSpec padded{"cB", {1, 2, 3, 4}, {}, {0, 7, 0, 0}};
  EXPECT_EQ(run_op("CumSum@cB*2.fi.fB*2", {padded}, {in, axis_of(1), flag_of(0), flag_of(0)}).status, 0);
  EXPECT_TRUE(log.contains("cumsum:1359:WARNING:Ooops: bad blocks, falling back to reference...\n"));
}

}  // namespace
}  // namespace vrek::testing

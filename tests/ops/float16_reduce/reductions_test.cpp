/*
 * Runs the float16 reductions through the harness and compares them with models written as plain
 * loops. Inputs are rounded to float16 first, so operator and model start from the same numbers.
 * The operators take a second input that is either a list of axes or a plan of five sizes, kept,
 * reduced, kept, reduced, kept. Sums and means are mostly compared bit for bit, so PairLaneModel
 * and plan_model repeat the kernels' order of additions, and a kernel that adds in another order
 * needs its model changed too. Minima and maxima do not depend on order, and a simple scan serves
 * them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/simd.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Gives the output shape with each reduced axis kept at size 1. Axes outside 0 to 3 are skipped
// and a repeated axis just sets 1 again: {2, 9, 6, 33} with axes {1, 2, 3, 1} becomes {2, 1, 1,
// 1}.
Dims kept_dims(Dims dims, const std::vector<int>& axes) {
  for (const int axis : axes) {
    if (axis >= 0 && axis < 4) dims[axis] = 1;
  }
  return dims;
}

// Rounds each draw to float16 and back, so storing the values in a float16 tensor loses nothing
// and the models can add the same numbers as the kernel. The distribution may give other values
// under another standard library, so expectations have to be computed from the returned vector,
// not written down as constants.
std::vector<double> random_values(size_t count, uint32_t seed, double low = -4, double high = 4) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(low, high);
  std::vector<double> values(count);
  for (double& v : values) v = half_value(half_bits(value(random)));
  return values;
}

// The first factor is widened to size_t so that the whole product is computed in that type.
size_t count_of(const Dims& dims) { return size_t{dims[0]} * dims[1] * dims[2] * dims[3]; }

// The blocked vector forms, lane by lane: the even and the odd column of a pair in apart sums, the channel lane j
// summing channels j, j + 32, ..., each sum in float over batch, height, column and channel group in that order.
struct PairLaneModel {
  Dims dims;
  std::vector<double> values;
  std::array<bool, 4> reduced;
  // scale_first says where a mean applies its factor: to each column's lane sum before any
  // folding, or once to the folded value just before it is rounded. The two can differ in the last
  // bit. For a sum the factor is 1 and the flag has no effect.
  bool mean, scale_first;

  float at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    return static_cast<float>(values[((size_t{b} * dims[1] + h) * dims[2] + w) * dims[3] + d]);
  }
  // Adds up one accumulator of the vector form. On a kept axis only the index in kept contributes;
  // on a reduced axis kept is not read. parity matters only if width is reduced, and channel_lane
  // only if depth is. The loop order fixes the rounding of the float sum, so the loops cannot be
  // swapped.
  float lane(const std::array<uint32_t, 4>& kept, uint32_t parity, uint32_t channel_lane) const {
    float sum = 0;
    for (uint32_t b = 0; b < dims[0]; ++b) {
      if (!reduced[0] && b != kept[0]) continue;
      for (uint32_t h = 0; h < dims[1]; ++h) {
        if (!reduced[1] && h != kept[1]) continue;
        for (uint32_t w = 0; w < dims[2]; ++w) {
          // With width 5 reduced, parity 0 takes columns 0, 2 and 4 and parity 1 takes columns 1
          // and 3.
          if (reduced[2] ? w % 2 != parity : w != kept[2]) continue;
          for (uint32_t d = 0; d < dims[3]; ++d) {
            // With depth 40 reduced, lane 3 takes channels 3 and 35, while lanes 8 to 31 take one
            // channel each. With depth 8, lanes 8 to 31 match no channel and stay 0.
            if (reduced[3] ? d % 32 != channel_lane : d != kept[3]) continue;
            sum += at(b, h, w, d);
          }
        }
      }
    }
    return sum;
  }
  // Computes one output word: lane sums first, then the even and odd columns, then the 32 channel
  // lanes, with a single rounding to float16 at the end. Each of these steps is in float, so
  // moving one of them changes the bits.
  uint16_t result(const std::array<uint32_t, 4>& kept) const {
    double n = 1;
    for (size_t axis = 0; axis < 4; ++axis) n *= reduced[axis] ? dims[axis] : 1;
    // The mean multiplies by a rounded float reciprocal and does not divide. For a count such as 6
    // the two can differ in the last bit, which a comparison of words would show.
    const float s = mean ? 1.0f / static_cast<float>(n) : 1.0f;
    const auto early = [&](float v) { return scale_first ? v * s : v; };
    const auto column = [&](uint32_t channel_lane) {
      // A kept width has one contributing column, so there is no even and odd pair to add.
      if (!reduced[2]) return early(lane(kept, kept[2] % 2, channel_lane));
      return early(lane(kept, 0, channel_lane)) + early(lane(kept, 1, channel_lane));
    };
    float value;
    if (reduced[3]) {
      std::array<float, 32> lanes;
      for (uint32_t j = 0; j < 32; ++j) lanes[j] = column(j);
      // Folds by distances 1, 2, 4, 8 and 16, which leaves ((l0 + l1) + (l2 + l3)) + ... in lane
      // 0. The update is in place and relies on j going upwards: lanes[j + shift] is still the
      // value from the previous round when lanes[j] reads it.
      for (size_t shift = 1; shift < 32; shift *= 2) {
        for (size_t j = 0; j < 32; ++j) lanes[j] += j + shift < 32 ? lanes[j + shift] : 0.0f;
      }
      value = lanes[0];
    } else {
      value = column(kept[3] % 32);
    }
    return half_bits(scale_first ? value : value * s);
  }
  std::vector<uint16_t> results() const {
    std::vector<uint16_t> words;
    Dims out = dims;
    for (size_t axis = 0; axis < 4; ++axis) out[axis] = reduced[axis] ? 1 : dims[axis];
    // Reduced axes have size 1 here, so their index is 0. The words come out in the order of
    // for_each_index, which has to be the order words_of gives for the comparison to line up.
    for_each_index(out, [&](const Index& i) {
      words.push_back(result({static_cast<uint32_t>(i[0]), static_cast<uint32_t>(i[1]), static_cast<uint32_t>(i[2]),
                              static_cast<uint32_t>(i[3])}));
    });
    return words;
  }
};

// Runs a reduction that takes an axis list. The output copies the input's spec but not its
// padding, and out_dims is passed on unchecked, so a test can ask for a wrong shape on purpose.
// Since the input's padding is NaN, a kernel that lets padding into its result gives itself away.
OpRun reduce(const std::string& signature, const TensorSpec& in, const std::vector<double>& values,
             const std::vector<int32_t>& axes, Dims out_dims) {
  TensorSpec out = in;
  out.dims = out_dims;
  out.pad = {};
  return run_op(signature, {out}, {padded_with_nan(in, values), int_list(axes)});
}

TEST(Float16Reductions, ReferenceSumsRoundEveryAdditionAndVectorSumsOnce) {
  // 2048 + 1 rounds back to 2048 in float16; in float the three add up to 2050.
  const std::vector<double> values = {2048, 1, 1};
  // 2049 lies halfway between the float16 neighbours 2048 and 2050 and goes to the even one, 2048.
  // The second 1 is then lost in the same way.
  for (const char* signature : {"reduce_sum.fp16@fe*2.fi", "reduce_sum.fp16@ce*2.fi"}) {
    const TensorSpec spec{std::string(signature).find("@fe") != std::string::npos ? "fe" : "ce", {1, 1, 1, 3}};
    EXPECT_THAT(half_values(reduce(signature, spec, values, {3}, {1, 1, 1, 1}).output()), ElementsAre(2048))
        << signature;
  }
  const TensorSpec flat{"Fe", {1, 1, 1, 3}};
  const OpRun plan = run_op("reduce_sum.fp16.tcm.flat@Fe*2.fi", {{"Fe", {1, 1, 1, 1}}},
                            {HostTensor::from_values(flat, values), int_list({1, 1, 1, 3, 1})});
  EXPECT_THAT(half_values(plan.output()), ElementsAre(2050));
  for (const char* signature : {"reduce_sum.fp16.tcm.crouton@Ce*2.fi", "reduce_sum.fp16.crouton.ref@Ce*2.fi"}) {
    EXPECT_THAT(half_values(reduce(signature, {"Ce", {1, 1, 1, 3}}, values, {3}, {1, 1, 1, 1}).output()),
                ElementsAre(2050))
        << signature;
    // The same values along width take the other path: the even column sum is 2048 + 1, the odd
    // one is 1, and only their float total of 2050 is rounded to float16.
    EXPECT_THAT(half_values(reduce(signature, {"Ce", {1, 1, 3, 1}}, values, {2}, {1, 1, 1, 1}).output()),
                ElementsAre(2050))
        << signature;
  }
  // 65504 + 65504 overflows the float16 running sum.
  EXPECT_THAT(
      half_values(reduce("reduce_sum.fp16@fe*2.fi", {"fe", {1, 2, 1, 1}}, {65504, 65504}, {1}, {1, 1, 1, 1}).output()),
      ElementsAre(std::numeric_limits<double>::infinity()));
}

TEST(Float16Reductions, EveryBlockedFormFollowsItsLaneOrder) {
  struct Case {
    Dims dims;
    Dims pad;
    std::vector<int32_t> axes;
  };
  // Width 5 leaves column 5 of the pair as padding, depth 40 uses 8 channels of the second block; padding is NaN.
  // Height 19 sums rows that start, fill and end part of three rows of blocks.
  const Case cases[] = {
      {{1, 1, 5, 32}, {}, {2}},
      {{1, 1, 1, 40}, {}, {3}},
      {{1, 3, 3, 32}, {}, {1, 2}},
      {{2, 3, 5, 40}, {0, 1, 2, 0}, {0, 3}},
      {{2, 9, 6, 33}, {0, 3, 0, 0}, {1, 2, 3, 1}},
      {{2, 2, 3, 70}, {}, {0, 1, 2, 3}},
      {{1, 2, 4, 64}, {}, {2, 3}},
      {{3, 2, 2, 8}, {}, {0}},
      {{1, 3, 5, 300}, {}, {1, 2}},
      {{2, 19, 5, 40}, {0, 2, 0, 0}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = random_values(count_of(c.dims), c.dims[3] + c.dims[2]);
    std::array<bool, 4> reduced = {};
    std::vector<int> axes(c.axes.begin(), c.axes.end());
    // There is no range check here, so the axes in the table have to stay within 0 to 3. The
    // repeated 1 in {1, 2, 3, 1} sets the same flag twice, and the model counts height once in its
    // divisor.
    for (const int axis : axes) reduced[axis] = true;
    for (const bool mean : {false, true}) {
      for (const bool fast : {false, true}) {
        const std::string name = mean ? "reduce_mean" : "reduce_sum";
        const std::string signature = name + (fast ? ".fp16.tcm.crouton@Ce*2.fi" : ".fp16.crouton.ref@Ce*2.fi");
        const OpRun run = reduce(signature, {"Ce", c.dims, {}, c.pad}, values, c.axes, kept_dims(c.dims, axes));
        ASSERT_EQ(run.status, 0) << signature;
        // The two forms scale a mean at different points: the .ref form before folding, the .tcm
        // form after it. Hence !fast as the scale_first argument.
        const PairLaneModel model{c.dims, values, reduced, mean, !fast};
        EXPECT_THAT(words_of(run.output()), ElementsAreArray(model.results())) << signature << " depth " << c.dims[3];
      }
    }
  }
}

TEST(Float16Reductions, ABlockedSumThatTurnsNaNGivesTheOneNaNOnEveryMachine) {
  // In channel 0 of the even column, +inf and -inf make the sum the negative NaN, and a positive NaN comes after.
  // Which of the two an addition passes on depends on how the compiler ordered its operands for the instruction set;
  // the stored word is the one quiet NaN on every one.
  const Dims dims = {1, 3, 2, 32};
  std::vector<double> values = random_values(count_of(dims), 5);
  const double inf = std::numeric_limits<double>::infinity();
  // One row holds 2 x 32 = 64 values, so offsets 0, 64 and 128 are channel 0 of column 0 in rows
  // 0, 1 and 2, which axis 1 adds into output word 0.
  values[0] = inf;
  values[64] = -inf;
  values[128] = std::numeric_limits<double>::quiet_NaN();
  for (const char* signature : {"reduce_sum.fp16.tcm.crouton@Ce*2.fi", "reduce_mean.fp16.crouton.ref@Ce*2.fi"}) {
    const OpRun run = reduce(signature, {"Ce", dims}, values, {1}, {1, 1, 2, 32});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_EQ(words_of(run.output())[0], 0x7E00) << signature;
  }
}

// When no listed axis lies within 0 to 3, nothing is reduced and the output keeps the input's
// shape. The later parts of the test check how repeated axes and the divisor of a mean are
// handled.
TEST(Float16Reductions, AxesOutsideTheRankAreIgnored) {
  const Dims dims = {1, 2, 2, 3};
  std::vector<double> values = random_values(count_of(dims), 3);
  values[0] = -0.0;
  for (const std::vector<int32_t>& axes : std::vector<std::vector<int32_t>>{{-1}, {4}, {7}, {-1, 7, 4}}) {
    for (const char* signature : {"reduce_sum.fp16@fe*2.fi", "reduce_mean.fp16@ce*2.fi"}) {
      const TensorSpec spec{std::string(signature).find("@fe") != std::string::npos ? "fe" : "ce", dims};
      const OpRun run = reduce(signature, spec, values, axes, dims);
      ASSERT_EQ(run.status, 0);
      std::vector<double> expected = values;
      expected[0] = 0.0;
      const std::vector<double> result = half_values(run.output());
      // +0 and -0 compare equal, so this match cannot tell them apart. The sign of element 0 needs
      // the separate signbit check.
      EXPECT_THAT(result, ElementsAreArray(expected)) << signature;
      EXPECT_FALSE(std::signbit(result[0])) << "a negative zero is added to the cleared +0";
    }
    // With no axis to reduce, the blocked vector forms pass every element through.
    for (const char* signature : {"reduce_sum.fp16.tcm.crouton@Ce*2.fi", "reduce_mean.fp16.crouton.ref@Ce*2.fi"}) {
      EXPECT_THAT(half_values(reduce(signature, {"Ce", dims}, values, axes, dims).output()), ElementsAreArray(values))
          << signature;
    }
  }
  // An axis listed twice counts once, also in the mean's divisor: mean over height and width of 1 x 2 x 3 x 4 is /6.
  const Dims six = {1, 2, 3, 4};
  // Each output adds six values of 3, and 18 / 6 = 3. If the repeated axes entered the divisor
  // again it would be 2 x 3 x 3 x 2 = 36 and the result 0.5.
  const std::vector<double> ones(24, 3.0);
  EXPECT_THAT(half_values(reduce("reduce_mean.fp16@fe*2.fi", {"fe", six}, ones, {1, 2, 2, 1}, {1, 1, 1, 4}).output()),
              ElementsAre(3, 3, 3, 3));
  // The mean divides the float16 running sum once by the count of every reduced axis.
  const Dims dims2 = {2, 2, 3, 4};
  const std::vector<double> mixed = random_values(count_of(dims2), 9);
  for (const std::vector<int32_t>& axes : {std::vector<int32_t>{1, 2}, {0, 3}, {0, 1, 2}}) {
    std::vector<int> list(axes.begin(), axes.end());
    const Dims out = kept_dims(dims2, list);
    std::vector<float> sums(count_of(out), 0.0f);
    size_t i = 0;
    for_each_index(dims2, [&](const Index& at) {
      Index o = at;
      // Setting the reduced axes to 0 maps an input index to the output element it is added to.
      for (const int axis : list) o[axis] = 0;
      float& sum = sums[((size_t(o[0]) * out[1] + o[1]) * out[2] + o[2]) * out[3] + o[3]];
      // Rounding after each addition is what makes this a float16 running sum. It also ties the
      // expected bits to the order in which for_each_index visits the inputs.
      sum = static_cast<float>(half_value(half_bits(sum + mixed[i++])));
    });
    // Inputs per output: axes {1, 2} turn 48 values into 8, so the count is 6; axes {0, 3} leave 6
    // outputs with a count of 8. The reference mean divides by it, where the vector models
    // multiply by a reciprocal.
    const float count = static_cast<float>(count_of(dims2) / count_of(out));
    std::vector<uint16_t> expected;
    for (const float sum : sums) expected.push_back(half_bits(sum / count));
    for (const char* signature : {"reduce_mean.fp16@fe*2.fi", "reduce_mean.fp16@ce*2.fi"}) {
      const TensorSpec spec{std::string(signature).find("@fe") != std::string::npos ? "fe" : "ce", dims2};
      EXPECT_THAT(words_of(reduce(signature, spec, mixed, axes, out).output()), ElementsAreArray(expected))
          << signature << " " << axes.size();
    }
  }
}

// The flat vector forms by their plan: each lane sums in float; innermost reductions fold even and odd lanes.
std::vector<uint16_t> plan_model(const std::vector<double>& x, const std::array<size_t, 5>& p, bool mean) {
  // p[1] and p[3] are the reduced sizes of the plan, so their product is the number of values
  // behind each output.
  const float s = 1.0f / static_cast<float>(p[1] * p[3]);
  std::vector<uint16_t> out;
  // With kept values innermost, each output has a single float sum and nothing to fold. p[0] is
  // not read on this path, so it has to be 1, which matches the plans the operator accepts: p0 and
  // p4 above 1 together are refused.
  if (p[4] != 1) {
    for (size_t k2 = 0; k2 < p[2]; ++k2) {
      for (size_t c = 0; c < p[4]; ++c) {
        float sum = 0;
        for (size_t r1 = 0; r1 < p[1]; ++r1) {
          for (size_t r3 = 0; r3 < p[3]; ++r3) sum += static_cast<float>(x[((r1 * p[2] + k2) * p[3] + r3) * p[4] + c]);
        }
        out.push_back(half_bits(mean ? sum * s : sum));
      }
    }
    return out;
  }
  for (size_t k0 = 0; k0 < p[0]; ++k0) {
    for (size_t k2 = 0; k2 < p[2]; ++k2) {
      // The lanes are cleared once per output and carry on over all r1 rows, so the fold happens
      // only after the last row.
      std::array<float, 64> lanes = {};
      for (size_t r1 = 0; r1 < p[1]; ++r1) {
        // The lane number starts again at 0 in each r1 row. With p[3] = 70, values 64 to 69 go to
        // lanes 0 to 5 as their second addend.
        for (size_t i = 0; i < p[3]; ++i)
          lanes[i % 64] += static_cast<float>(x[((k0 * p[1] + r1) * p[2] + k2) * p[3] + i]);
      }
      std::array<float, 32> t;
      for (size_t j = 0; j < 32; ++j)
        t[j] = mean ? lanes[2 * j + 1] * s + lanes[2 * j] * s : lanes[2 * j + 1] + lanes[2 * j];
      // This is the same in-place fold as in PairLaneModel::result, here over the 32 sums of an
      // odd and an even lane.
      for (size_t shift = 1; shift < 32; shift *= 2) {
        for (size_t j = 0; j < 32; ++j) t[j] += j + shift < 32 ? t[j + shift] : 0.0f;
      }
      out.push_back(half_bits(t[0]));
    }
  }
  return out;
}

TEST(Float16Reductions, FlatPlansGiveTheirChunksAndFolds) {
  // The first plan reads 3000 values and writes 200, each a sum of 3 x 5, with kept values
  // innermost. The other two reduce innermost: 70 runs 6 values past the 64 lanes, and 4 rows of
  // 200 add to the same lanes.
  for (const std::array<size_t, 5>& p : {std::array<size_t, 5>{1, 3, 2, 5, 100}, {2, 1, 3, 70, 1}, {1, 4, 1, 200, 1}}) {
    const size_t reads = p[0] * p[1] * p[2] * p[3] * p[4];
    const std::vector<double> values = random_values(reads, static_cast<uint32_t>(reads));
    const uint32_t writes = static_cast<uint32_t>(p[0] * p[2] * p[4]);
    for (const bool mean : {false, true}) {
      const std::string signature = mean ? "reduce_mean.fp16.tcm.flat@Fe*2.fi" : "reduce_sum.fp16.tcm.flat@Fe*2.fi";
      std::vector<int32_t> plan(p.begin(), p.end());
      const OpRun run =
          run_op(signature, {{"Fe", {1, 1, 1, writes}}},
                 {HostTensor::from_values({"Fe", {1, 1, 1, static_cast<uint32_t>(reads)}}, values), int_list(plan)});
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(words_of(run.output()), ElementsAreArray(plan_model(values, p, mean))) << p[3] << " " << mean;
    }
  }
  // The mean scales the even and the odd lane before it adds them: five values that sum to 0 give +0, where adding
  // 4.78125 and 2.5 before scaling would leave 2^-23.
  const std::vector<double> zero_sum = {2.5, 4.78125, 4.421875, -4.59375, -7.109375};
  // By the plan model, the pairs are 4.78125 with 2.5, -4.59375 with 4.421875, and an empty lane
  // with -7.109375. Comparing the word and not the value also requires the zero to be positive.
  const OpRun run = run_op("reduce_mean.fp16.tcm.flat@Fe*2.fi", {{"Fe", {1, 1, 1, 1}}},
                           {HostTensor::from_values({"Fe", {1, 1, 1, 5}}, zero_sum), int_list({1, 1, 1, 5, 1})});
  EXPECT_THAT(words_of(run.output()), ElementsAre(0x0000));
}

TEST(Float16Reductions, PlansThatDoNotFitAreRefused) {
  const HostTensor in = HostTensor::from_values({"Fe", {1, 1, 1, 12}}, std::vector<double>(12, 1.0));
  const TensorSpec out{"Fe", {1, 1, 1, 4}};
  const std::string signature = "reduce_sum.fp16.tcm.flat@Fe*2.fi";
  // This plan would read 24 values where the input has 12, and yet the status is kBadParameter:
  // the form of a plan is judged before its sizes.
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({2, 1, 2, 3, 2})}).status, kBadParameter);  // p0 and p4 both above 1
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({1, 3, 4, -1, 1})}).status, kBadParameter);
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({1, 3, 4})}).status, kBadParameter);
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({1, 4, 4, 1, 1})}).status, kShapeMismatch);  // reads 16
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({1, 1, 6, 2, 1})}).status, kShapeMismatch);  // writes 6
  // The plan that fits: 3 x 4 = 12 values read and 4 written. It shows that the refusals above
  // come from the plans and not from the tensors.
  EXPECT_EQ(run_op(signature, {out}, {in, int_list({1, 3, 4, 1, 1})}).status, 0);
  // The reference and blocked forms need the kept-dimensions output.
  EXPECT_EQ(
      reduce("reduce_sum.fp16@fe*2.fi", {"fe", {1, 2, 2, 3}}, std::vector<double>(12, 1), {1}, {1, 2, 2, 3}).status,
      kShapeMismatch);
  EXPECT_EQ(
      reduce("reduce_sum.fp16.tcm.crouton@Ce*2.fi", {"Ce", {1, 2, 2, 3}}, std::vector<double>(12, 1), {3}, {1, 2, 2, 3})
          .status,
      kShapeMismatch);
}

TEST(Float16Reductions, LongSumsTrackADoubleSum) {
  // count has to stay a constant known at compile time: the braced shape and plan below narrow it
  // to 32 bits, which braces allow only for constants that fit.
  const size_t count = 100000;
  const std::vector<double> values = random_values(count, 5, 0, 1);
  double exact = 0;
  for (const double v : values) exact += v;
  const OpRun run = run_op("reduce_sum.fp16.tcm.flat@Fe*2.fi", {{"Fe", {1, 1, 1, 1}}},
                           {HostTensor::from_values({"Fe", {1, 1, 1, count}}, values), int_list({1, 1, 1, count, 1})});
  ASSERT_EQ(run.status, 0);
  // Rounding the result to float16 can cost 16 of the 32 allowed, which leaves the rest for the
  // error of the float lanes. The total near 50000 also stays below 65504, so the result is
  // finite.
  EXPECT_NEAR(half_values(run.output())[0], exact, 32);  // one float16 step at 50000
  const OpRun blocked =
      reduce("reduce_sum.fp16.tcm.crouton@Ce*2.fi", {"Ce", {1, 50, 50, 40}}, values, {1, 2, 3}, {1, 1, 1, 1});
  double blocked_exact = 0;
  for (const double v : values) blocked_exact += v;
  EXPECT_NEAR(half_values(blocked.output())[0], blocked_exact, 32);
}

TEST(Float16Reductions, MinimaAndMaximaStartFromTheLargestFiniteValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> highs(70, inf), lows(70, -inf);
  // The list is a plan here although the form is not a flat one. Read as axes, {1, 1, 1, 70, 1}
  // would name only height and would not reduce the 70 channels to one output.
  EXPECT_THAT(half_values(run_op("reduce_min.fp16@fe*2.fi", {{"fe", {1, 1, 1, 1}}},
                                 {HostTensor::from_values({"fe", {1, 1, 1, 70}}, highs), int_list({1, 1, 1, 70, 1})})
                              .output()),
              ElementsAre(65504));
  // Both reduced sizes are 1, so each output sees a single -inf. It still becomes -65504, because
  // the start value takes part in the comparison.
  EXPECT_THAT(half_values(run_op("reduce_max.fp16.tcm.flat@Fe*2.fi", {{"Fe", {1, 1, 1, 70}}},
                                 {HostTensor::from_values({"Fe", {1, 1, 1, 70}}, lows), int_list({1, 1, 1, 1, 70})})
                              .output()),
              ElementsAreArray(std::vector<double>(70, -65504)));
  EXPECT_THAT(half_values(reduce("reduce_min.fp16.tcm.crouton@Ce*2.fi", {"Ce", {1, 1, 7, 35}},
                                 std::vector<double>(245, inf), {2, 3}, {1, 1, 1, 1})
                              .output()),
              ElementsAre(65504));
  EXPECT_THAT(half_values(reduce("reduce_max.fp16.crouton@ce*2.fi", {"ce", {1, 1, 7, 35}},
                                 std::vector<double>(245, -inf), {2, 3}, {1, 1, 1, 1})
                              .output()),
              ElementsAre(-65504));
}

TEST(Float16Reductions, MinimaAndMaximaAgreeWithAScan) {
  const Dims dims = {2, 3, 5, 37};
  std::vector<double> values = random_values(count_of(dims), 11);
  for (const std::vector<int32_t>& axes :
       std::vector<std::vector<int32_t>>{{2}, {3}, {1, 2}, {0, 3}, {0, 1, 2, 3}, {}}) {
    for (const bool largest : {false, true}) {
      const std::string signature =
          largest ? "reduce_max.fp16.tcm.crouton@Ce*2.fi" : "reduce_min.fp16.tcm.crouton@Ce*2.fi";
      std::vector<int> list(axes.begin(), axes.end());
      const Dims out = kept_dims(dims, list);
      const OpRun run = reduce(signature, {"Ce", dims, {}, {0, 0, 2, 0}}, values, axes, out);
      ASSERT_EQ(run.status, 0);
      // The scan starts from the same finite limits as the operator. The inputs lie within -4 to
      // 4, so the start value never survives as a result.
      std::vector<double> expected(count_of(out), largest ? -65504 : 65504);
      size_t i = 0;
      for_each_index(dims, [&](const Index& at) {
        Index o = at;
        for (const int axis : list) o[axis] = 0;
        double& best = expected[((size_t(o[0]) * out[1] + o[1]) * out[2] + o[2]) * out[3] + o[3]];
        best = largest ? std::max(best, values[i]) : std::min(best, values[i]);
        ++i;
      });
      EXPECT_THAT(half_values(run.output()), ElementsAreArray(expected)) << signature << " " << axes.size();
    }
  }
  // The flat forms by their plan: 100 reduced values innermost take all 64 lanes, whose fold reaches lane 63; and
  // values along p1 and p3 apart from the kept p4.
  for (const std::array<uint32_t, 5>& p : {std::array<uint32_t, 5>{2, 1, 3, 100, 1}, {1, 2, 3, 5, 7}}) {
    const uint32_t reads = p[0] * p[1] * p[2] * p[3] * p[4], writes = p[0] * p[2] * p[4];
    const std::vector<double> x = random_values(reads, reads);
    for (const bool largest : {false, true}) {
      const std::string signature = largest ? "reduce_max.fp16.tcm.flat@Fe*2.fi" : "reduce_min.fp16.tcm.flat@Fe*2.fi";
      std::vector<double> expected(writes, largest ? -65504 : 65504);
      for (uint32_t i = 0; i < reads; ++i) {
        // Takes the flat position apart from the innermost size outwards. For plan {1, 2, 3, 5, 7}
        // and i = 150: c = 150 % 7 = 3, k2 = 150 / 35 % 3 = 1 and k0 = 150 / 210 = 0, so the value
        // counts towards output (0 * 3 + 1) * 7 + 3 = 10.
        const uint32_t c = i % p[4], k2 = i / (p[4] * p[3]) % p[2], k0 = i / (p[4] * p[3] * p[2] * p[1]);
        double& best = expected[(k0 * p[2] + k2) * p[4] + c];
        best = largest ? std::max(best, x[i]) : std::min(best, x[i]);
      }
      const OpRun run = run_op(signature, {{"Fe", {1, 1, 1, writes}}},
                               {HostTensor::from_values({"Fe", {1, 1, 1, reads}}, x), int_list({p.begin(), p.end()})});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_THAT(half_values(run.output()), ElementsAreArray(expected)) << signature << " " << p[3];
    }
  }
}

TEST(Float16Reductions, FiveDimensionalReferenceMinimaResolveSignsAndSkipNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lays the values along the batch axis of a 5-D tensor and returns the single reduced value, so
  // the order of the list is the order along that axis.
  const auto batch_reduce = [](const char* signature, const std::vector<double>& values, std::vector<int32_t> axes) {
    const TensorSpec spec{"f5e", {static_cast<uint32_t>(values.size()), 1, 1, 1, 1}};
    return half_values(
        run_op(signature, {{"f5e", {1, 1, 1, 1, 1}}}, {HostTensor::from_values(spec, values), int_list(axes)})
            .output())[0];
  };
  // The two zeros compare equal, so a plain less-than would keep the +0 that comes first. The
  // minimum has to prefer -0 and the maximum +0, whichever order they arrive in.
  EXPECT_TRUE(std::signbit(batch_reduce("reduce_min.fp16.5d.ref@f5e*2.fi", {0.0, -0.0}, {0})));
  EXPECT_FALSE(std::signbit(batch_reduce("reduce_max.fp16.5d.ref@f5e*2.fi", {-0.0, 0.0}, {0})));
  EXPECT_EQ(batch_reduce("reduce_min.fp16.5d.ref@f5e*2.fi", {nan, 3, 2}, {0}), 2);
  // With each value skipped, the start value is what remains, so an input of nothing but NaN gives
  // 65504 and not NaN.
  EXPECT_EQ(batch_reduce("reduce_min.fp16.5d.ref@f5e*2.fi", {nan, nan}, {0}), 65504);

  // Every listed axis from 0 to 3 is reduced, not only the batch.
  const TensorSpec spec{"f5e", {2, 2, 1, 3, 2}};
  const std::vector<double> values = random_values(24, 4);
  // The fifth axis is not among them, so a listed 4 names nothing.
  for (const std::vector<int32_t>& axes : {std::vector<int32_t>{3, 0}, {3, 4, 0}}) {
    const OpRun run = run_op("reduce_max.fp16.5d.ref@f5e*2.fi", {{"f5e", {1, 2, 1, 1, 2}}},
                             {HostTensor::from_values(spec, values), int_list(axes)});
    ASSERT_EQ(run.status, 0) << axes.size();
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t c = 0; c < 2; ++c) {
        double best = -65504;
        for (uint32_t b = 0; b < 2; ++b) {
          // The third axis has size 1 and drops out of the offset. For b = 1, h = 0, d = 2, c = 1
          // it is ((2 + 0) * 3 + 2) * 2 + 1 = 17.
          for (uint32_t d = 0; d < 3; ++d) best = std::max(best, values[((b * 2 + h) * 3 + d) * 2 + c]);
        }
        EXPECT_EQ(half_values(run.output())[h * 2 + c], best) << axes.size();
      }
    }
  }
  // The 5-D sums reduce the fifth axis too, with the float16 running sum.
  const OpRun sums = run_op("reduce_sum.fp16.5d.ref@f5e*2.fi", {{"f5e", {1, 1, 1, 1, 1}}},
                            {HostTensor::from_values({"f5e", {1, 1, 1, 1, 3}}, {2048, 1, 1}), int_list({4, 5})});
  // A sum kept in float and rounded once would give 2050 here; 2048 shows that each step was
  // rounded to float16.
  EXPECT_THAT(half_values(sums.output()), ElementsAre(2048));
}

// Two NaN words in a row: which of them an addition passes on depends on how the compiler ordered its operands for
// the instruction set, and the sums, means, softmaxes and RMS norms gave 0x7E55 on some machines and 0xFE00 on
// others. Every NaN they store is the one quiet NaN.
TEST(Float16Reductions, TwoNaNWordsGiveTheOneNaNOnEveryMachine) {
  // Puts 0x7E55 first and 0xFE00 last, with 1.0 (0x3C00) between them. The inputs are built from
  // words because the exact NaN bits matter here.
  const auto row = [](const TensorSpec& spec) {
    const size_t last = spec.dims[3] - 1;
    return float16_words(spec, [&](size_t i) -> uint16_t { return i == 0 ? 0x7E55 : i == last ? 0xFE00 : 0x3C00; });
  };
  const TensorSpec pair{"Fe", {1, 1, 1, 2}};
  for (const char* signature : {"reduce_sum.fp16.tcm.flat@Fe*2.fi", "reduce_mean.fp16.tcm.flat@Fe*2.fi"}) {
    const OpRun run = run_op(signature, {{"Fe", {1, 1, 1, 1}}}, {row(pair), int_list({1, 1, 1, 2, 1})});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(words_of(run.output()), ElementsAre(0x7E00)) << signature;
  }
  for (const char* signature : {"reduce_sum.fp16@fe*2.fi", "reduce_mean.fp16@ce*2.fi"}) {
    const TensorSpec spec{signature[std::string(signature).find('@') + 1] == 'c' ? "ce" : "fe", {1, 1, 1, 2}};
    const OpRun run = run_op(signature, {{spec.type, {1, 1, 1, 1}}}, {row(spec), int_list({3})});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(words_of(run.output()), ElementsAre(0x7E00)) << signature;
  }
  for (const char* signature : {"Softmax@fe*2.t", "Softmax@Fe*2.t", "LogSoftmax@fe*2.t"}) {
    const TensorSpec spec{std::string(signature).find("@F") != std::string::npos ? "Fe" : "fe", {1, 1, 1, 2}};
    const OpRun run = run_op(signature, {spec}, {row(spec), one_float(1)});
    ASSERT_EQ(run.status, 0) << signature;
    // Softmax normalizes by a sum over the whole row, so a NaN anywhere in it reaches both
    // outputs.
    EXPECT_THAT(words_of(run.output()), ElementsAre(0x7E00, 0x7E00)) << signature;
  }
  for (const auto& [signature, type, gamma] :
       {std::tuple{"rmsnorm_fp16@ce*2.fe.t", "ce", "fe"}, std::tuple{"rmsnorm_fp16.tcm@Ce*2.Fe.t", "Ce", "Fe"}}) {
    // With 33 channels the two NaN words sit at channels 0 and 32, which are 32 apart and fall on
    // either side of a 32-channel boundary.
    const TensorSpec spec{type, {1, 1, 1, 33}};
    std::vector<double> gamma_and_beta(66, 0.0);
    // The first 33 values are 1 and the other 33 are 0, so the gamma and beta input adds no NaN of
    // its own. The root mean square covers the row, which is why each of the 33 outputs is
    // expected to be NaN.
    std::fill_n(gamma_and_beta.begin(), 33, 1.0);
    const OpRun run =
        run_op(signature, {spec},
               {row(spec), HostTensor::from_values({gamma, {1, 1, 1, 66}}, gamma_and_beta), one_float(1e-4)});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(words_of(run.output()), ::testing::Each(0x7E00)) << signature;
  }
}

}  // namespace
}  // namespace vrek::testing

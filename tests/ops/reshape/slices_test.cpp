// Slices, strided slices, splits and unpacking, against coordinates worked out here.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing::slices_test {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);
// Where input and output share this quantization, a slice moves codes unchanged and they can be
// compared directly.
constexpr Quantization kQuant = {3, 0.25f};

// The signatures run through here have a t* in them, a list of tensors whose length the call
// decides.
OpRun run_variadic(const std::string& signature, const std::vector<TensorSpec>& outputs,
                   const std::vector<HostTensor>& inputs) {
  return run_op(signature, outputs, inputs, {.variadic = true});
}

HostTensor words(const std::vector<double>& values) {
  return HostTensor::from_values({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

// The input codes that an output of `dims` takes from `in`, source coordinate by coordinate.
std::vector<double> gathered(const HostTensor& in, const Dims& dims, const std::function<Index(const Index&)>& source) {
  std::vector<double> codes;
  // The walk has to visit outputs in the order that codes() lists them, since callers compare the
  // two sequences element by element.
  for_each_index(dims, [&](const Index& index) { codes.push_back(in.code(source(index))); });
  return codes;
}

// One case: output index i on an axis reads input index begin + i * stride, so `begin` and
// `stride` need an entry for each axis of `in`.
struct Stepped {
  Dims in, out;
  std::vector<int> begin, stride;
};

TEST(StridedSlice, EveryVariantTakesBeginPlusStepsOfStride) {
  // In the third case batches come as 1, 0, rows as 4, 1, columns as 1, 3, 5 and channels as 2 to
  // 5, so signs and steps mix across axes.
  const Stepped four[] = {
      {{1, 4, 6, 8}, {1, 2, 6, 8}, {0, 1, 0, 0}, {1, 2, 1, 1}},   // rows 1 and 3
      {{1, 4, 6, 8}, {1, 4, 6, 8}, {0, 0, 0, 7}, {1, 1, 1, -1}},  // channels reversed
      {{2, 5, 7, 9}, {2, 2, 3, 4}, {1, 4, 1, 2}, {-1, -3, 2, 1}},
      {{1, 3, 3, 3}, {1, 3, 2, 2}, {0, 1, 0, 0}, {0, 0, 1, 2}},  // a step of 0 repeats
  };
  const Stepped five[] = {{{2, 3, 4, 5, 6}, {1, 2, 2, 5, 3}, {1, 0, 3, 0, 5}, {1, 2, -2, 1, -2}}};
  const std::vector<Variant> variants = variants_matching("StridedSlice@.*");
  EXPECT_EQ(variants.size(), 23u);
  for (const Variant& variant : variants) {
    const bool is_5d = variant.types[0].find('5') != std::string::npos;
    // The arrays differ in length and so in type; the spans give both arms of the conditional one
    // type.
    for (const Stepped& c : is_5d ? std::span<const Stepped>(five) : std::span<const Stepped>(four)) {
      const HostTensor in = HostTensor::random(variant.operand(1, c.in, kQuant), 2);
      const HostTensor begin = words({c.begin.begin(), c.begin.end()}),
                       stride = words({c.stride.begin(), c.stride.end()});
      // The ends of 9 do not bound the result: the output's own sizes say how many steps to take.
      // The reversed case would be empty if they did, as it starts at 7 and steps down.
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, c.out, kQuant)}, {in, begin, words({9, 9, 9, 9, 9}), stride});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == gathered(in, c.out,
                                                   [&](const Index& index) {
                                                     Index source = index;
                                                     for (size_t axis = 0; axis < c.in.size(); ++axis)
                                                       source[axis] = c.begin[axis] + index[axis] * c.stride[axis];
                                                     return source;
                                                   }))
          << variant.signature;
    }
  }
}

TEST(StridedSlice, TheFormOverAnyTensorRequantizes) {
  const HostTensor codes = HostTensor::from_codes({"fB", {1, 1, 1, 4}, {10, 0.5f}}, {11, 13, 0, 255});
  const OpRun run = run_op("StridedSlice@t*2.fi*3", {{"fB", {1, 1, 1, 4}, {0, 1}}},
                           {codes, words({0, 0, 0, 0}), words({9, 9, 9, 9}), words({1, 1, 1, 1})});
  ASSERT_EQ(run.status, 0);
  // The values are 0.5, 1.5, -5 and 122.5, from (code - 10) * 0.5. The third clamps to 0 and the
  // last goes to the even 122.
  EXPECT_THAT(run.output().codes(), ElementsAre(0, 2, 0, 122));  // 0.5 and 1.5 to even
}

TEST(StridedSlice, BlockedFormsStepBatchAndHeightOnly) {
  const std::vector<Variant> variants = variants_matching("StridedSlice_bh_crt@.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    // The input's padding of 5 rows and 3 columns differs from the output's 1 and 0, so elements
    // have to change their place within a block.
    const HostTensor in = HostTensor::random(variant.operand(1, {3, 12, 9, 40}, kQuant, {0, 5, 3, 0}), 4);
    // The begins of 7 and strides of 5 for width and depth must have no effect: all 9 columns and
    // 40 channels arrive in order. Batches step back from 2 to 0.
    const OpRun run = run_op(variant.signature, {variant.operand(0, {2, 4, 9, 40}, kQuant, {0, 1, 0, 0})},
                             {in, words({2, 3, 7, 7}), words({0, 0, 0, 0}), words({-2, 2, 5, 5})});
    ASSERT_EQ(run.status, 0) << variant.signature;
    EXPECT_TRUE(run.output().codes() == gathered(in, {2, 4, 9, 40},
                                                 [](Index index) {
                                                   index[0] = 2 - 2 * index[0];
                                                   index[1] = 3 + 2 * index[1];  // rows 3, 5, 7 and 9
                                                   return index;
                                                 }))
        << variant.signature;
  }
}

TEST(StridedSlice, RefusesWindowsBeyondTheInput) {
  const HostTensor in = HostTensor::random({"fB", {1, 4, 6, 8}}, 1);
  const auto status = [&](const std::string& signature, const HostTensor& data, Dims out, std::vector<double> begin,
                          std::vector<double> stride) {
    return run_op(signature, {{data.spec().type, out}}, {data, words(begin), words(begin), words(stride)}).status;
  };
  // Takes rows 1, 3 and 5 of an input with 4.
  EXPECT_EQ(status("StridedSlice@fB*2.fi*3", in, {1, 3, 6, 8}, {0, 1, 0, 0}, {1, 2, 1, 1}), kShapeMismatch);
  // Starts at channel 8, one past the last, although the later steps are inside.
  EXPECT_EQ(status("StridedSlice@fB*2.fi*3", in, {1, 1, 6, 8}, {0, 0, 0, 8}, {1, 1, 1, -1}), kShapeMismatch);
  // The ninth channel taken, counting down from 7, is -1.
  EXPECT_EQ(status("StridedSlice@t*2.fi*3", in, {1, 1, 1, 9}, {0, 0, 0, 7}, {1, 1, 1, -1}), kShapeMismatch);
  // Begin and stride cover batch and height alone here; row 3 is inside, and 3 - 4 = -1 is not.
  EXPECT_EQ(status("StridedSlice_bh_crt@cB*2.fi*3", in.as({"cB", {1, 4, 6, 8}}), {1, 2, 6, 8}, {0, 3}, {1, -4}),
            kShapeMismatch);
}

TEST(Slice, ReduceBatchTakesTheBoxOfOneLeadingSlabOnEveryForm) {
  const std::vector<Variant> variants = variants_matching("Slice_(any_axis_)?reduce_batch@.*");
  EXPECT_EQ(variants.size(), 14u);
  for (const Variant& variant : variants) {
    const HostTensor in = HostTensor::random(variant.operand(1, {3, 2, 4, 4, 8}, kQuant), 6);
    // The start has an entry for each of the five input axes, the size one for each of the four
    // output axes. The leading start picks slab 1; the last axis takes channels 2 to 5 of 8.
    const OpRun run = run_op(variant.signature, {variant.operand(0, {2, 2, 4, 4}, kQuant)},
                             {in, HostTensor::shape({1, 0, 1, 0, 2}), HostTensor::shape({2, 2, 4, 4})});
    ASSERT_EQ(run.status, 0) << variant.signature;
    EXPECT_TRUE(run.output().codes() == gathered(in, {2, 2, 4, 4},
                                                 [](const Index& i) {
                                                   return Index{1, i[0], 1 + i[1], i[2], 2 + i[3]};
                                                 }))
        << variant.signature;
    // Channels 5 to 8 run one past the input's last, 7.
    const OpRun beyond = run_op(variant.signature, {variant.operand(0, {2, 2, 4, 4}, kQuant)},
                                {in, HostTensor::shape({1, 0, 1, 0, 5}), HostTensor::shape({2, 2, 4, 4})});
    EXPECT_EQ(beyond.status, kShapeMismatch) << variant.signature;
    // 2 + 5 = 7 channels are within the input's 8, so only the output's 4 rules the box out.
    const OpRun larger = run_op(variant.signature, {variant.operand(0, {2, 2, 4, 4}, kQuant)},
                                {in, HostTensor::shape({1, 0, 1, 0, 2}), HostTensor::shape({2, 2, 4, 5})});
    EXPECT_EQ(larger.status, kShapeMismatch) << variant.signature;  // a box that the output cannot hold
  }
}

TEST(Slice, ContiguousFormTakesTheOutputsExtentFromTheStart) {
  const std::vector<Variant> variants = variants_matching("Slice_contig\\.tcm@.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    const HostTensor in = HostTensor::random(variant.operand(1, {2, 5, 4, 8}, kQuant), 7);
    // The size operand of ones is not followed: three rows must come out, as the output has.
    const auto run = [&](Dims start) {
      return run_op(variant.signature, {variant.operand(0, {2, 3, 4, 8}, kQuant)},
                    {in, HostTensor::shape(start), HostTensor::shape({1, 1, 1, 1})});
    };
    EXPECT_TRUE(run({0, 1, 0, 0}).output().codes() == gathered(in, {2, 3, 4, 8},
                                                               [](Index i) {
                                                                 ++i[1];
                                                                 return i;
                                                               }))
        << variant.signature;
    // Asks for rows 3 to 5 where the input ends at row 4.
    EXPECT_EQ(run({0, 3, 0, 0}).status, kShapeMismatch);
  }
}

TEST(Split, CutsBlocksAtTheirStartsAlongTheAxis) {
  const HostTensor in = HostTensor::random({"fB", {1, 2, 3, 8}, kQuant}, 8);
  // -1 counts from the end and names the same axis as 3.
  for (const double axis : {3.0, -1.0}) {
    const OpRun run = run_variadic("Split@t.t*.t*3", {{"fB", {1, 2, 3, 5}, kQuant}, {"fB", {1, 2, 3, 3}, {1, 0.5f}}},
                                   {in, HostTensor::scalar(float(axis)), words({0, 5})});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.outputs[0].codes() == gathered(in, {1, 2, 3, 5}, [](const Index& i) { return i; }));
    // The second output has its own quantization.
    // The second output has a quantization of its own, which the values are rounded into.
    const HostTensor& second = run.outputs[1];
    std::vector<double> expected;
    for_each_index(second.dims(), [&](Index i) {
      i[3] += 5;
      // The offset is added before rounding, which decides ties: input code 10 is 1.75, giving 3.5
      // + 1 = 4.5 and so 4, while rounding first would give 5.
      expected.push_back(std::clamp(std::nearbyint(in.value(i) / 0.5 + 1), 0.0, 255.0));
    });
    EXPECT_EQ(second.codes(), expected);
  }
  // Axis -4 is the batch, and the single output takes only batch 3 of 4: the blocks need not cover
  // the input.
  const HostTensor batches = HostTensor::random({"ff", {4, 1, 1, 2}}, 9);
  const OpRun first_axis =
      run_variadic("Split@t.t*.t*3", {{"ff", {1, 1, 1, 2}}}, {batches, HostTensor::scalar(-4.0f), words({3})});
  EXPECT_EQ(first_axis.output().values(), gathered(batches, {1, 1, 1, 2}, [](Index i) {
              i[0] = 3;
              return i;
            }));
  // Starts are truncated toward zero.
  const OpRun fractional = run_variadic("Split@t.t*.t*3", {{"ff", {1, 1, 1, 2}}},
                                        {batches, HostTensor::scalar(-4.0f), HostTensor::scalar(2.7f)});
  EXPECT_EQ(fractional.output().values(), gathered(batches, {1, 1, 1, 2}, [](Index i) {
              i[0] = 2;
              return i;
            }));
  // Axis 4 does not exist in rank 4, which is a failure; below, a start of 4 with 5 channels
  // reaches 9 of 8, which is a shape mismatch.
  EXPECT_EQ(run_variadic("Split@t.t*.t*3", {{"fB", {1, 2, 3, 5}}}, {in, HostTensor::scalar(4.0f), words({0})}).status,
            kFailed);
  EXPECT_EQ(run_variadic("Split@t.t*.t*3", {{"fB", {1, 2, 3, 5}}}, {in, HostTensor::scalar(3.0f), words({4})}).status,
            kShapeMismatch);
}

TEST(UnPack, MovesTheOtherAxesToTheLastThreePlaces) {
  const HostTensor in = HostTensor::random({"ff", {1, 5, 3, 2}}, 10);
  for (const double axis : {2.0, -2.0}) {
    const OpRun run = run_variadic("UnPack@t.t*.t*2", std::vector<TensorSpec>(3, {"ff", {1, 1, 5, 2}}),
                                   {in, HostTensor::scalar(float(axis))});
    ASSERT_EQ(run.status, 0);
    // Output k fixes axis 2 at k. Axes 0, 1 and 3 then move to places 1, 2 and 3, behind a leading
    // 1, so output {0, 0, 4, 1} reads input {0, 4, k, 1}.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(run.outputs[k].values(), gathered(in, {1, 1, 5, 2}, [&](const Index& i) {
                  return Index{0, i[2], k, i[3]};
                }));
    }
  }
  const HostTensor batches = HostTensor::random({"fB", {3, 2, 2, 4}}, 11);
  const OpRun run = run_variadic("UnPack@t.t*.t*2", std::vector<TensorSpec>(3, {"fB", {1, 2, 2, 4}}),
                                 {batches, HostTensor::scalar(0.0f)});
  // With axis 0 the others already sit in the last three places, so output k is plainly batch k.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(run.outputs[k].codes(), gathered(batches, {1, 2, 2, 4}, [&](Index i) {
                i[0] = k;
                return i;
              }));
  }
  EXPECT_EQ(run_variadic("UnPack@t.t*.t*2", {{"ff", {1, 1, 5, 2}}}, {in, HostTensor::scalar(4.0f)}).status, kFailed);
  // Four outputs are asked of an axis of size 3.
  EXPECT_EQ(
      run_variadic("UnPack@t.t*.t*2", std::vector<TensorSpec>(4, {"ff", {1, 1, 5, 2}}), {in, HostTensor::scalar(2.0f)})
          .status,
      kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::slices_test

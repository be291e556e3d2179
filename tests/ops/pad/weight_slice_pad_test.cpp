// Slice-pads of blocked weights, against the rule that output element o is input element o + start - before.
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"

namespace vrek::testing::weight_slice_pad_test {
namespace {

struct WeightWindow {
  Dims in, before, start, out;
};

TEST(WeightSlicePad, EveryVariantCopiesTheWindowAndFillsWithThePadByte) {
  const std::vector<Variant> variants = variants_matching("SlicePad_shape_inplace@[xX].*");
  EXPECT_EQ(variants.size(), 16u);
  const WeightWindow windows[] = {
      {{2, 3, 64, 96}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 3, 64, 96}},  // the same weights
      {{2, 3, 64, 96}, {1, 0, 0, 0}, {0, 0, 0, 0}, {3, 3, 64, 96}},  // a row of padding before the first spatial axis
      {{1, 2, 64, 128}, {0, 0, 0, 0}, {0, 0, 0, 32}, {1, 2, 64, 128}},  // one group of 32 on, the last group filled
      {{1, 2, 64, 64}, {0, 0, 0, 0}, {0, 0, 5, 0}, {1, 2, 64, 64}},     // five channels on, which no tile move can do
      {{3, 1, 32, 64}, {0, 1, 0, 3}, {2, 0, 0, 0}, {2, 2, 96, 64}},
  };
  for (const Variant& variant : variants) {
    const bool signed_pad = variant.types.back().back() == 'b';
    const HostTensor pad =
        HostTensor::from_codes({variant.types.back(), {1, 1, 1, 1}, {0, 1}}, {signed_pad ? -128.0 : 0x80});
    for (const WeightWindow& window : windows) {
      const HostTensor in = HostTensor::random(variant.operand(1, window.in, {0, 1}), 9);
      const OpRun run = run_op(
          variant.signature, {variant.operand(0, window.out, {0, 1})},
          {in, HostTensor::shape(window.before), HostTensor::shape(window.start), HostTensor::shape(window.in), pad});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> expected;
      for_each_index(window.out, [&](const Index& index) {
        Index source = index;
        bool inside = true;
        for (size_t axis = 0; axis < 4; ++axis) {
          source[axis] += static_cast<int>(window.start[axis]) - static_cast<int>(window.before[axis]);
          inside &= source[axis] >= 0 && source[axis] < static_cast<int>(window.in[axis]);
        }
        expected.push_back(inside ? in.code(source) : -128);
      });
      EXPECT_TRUE(run.output().codes() == expected) << variant.signature;
    }
  }
}

}  // namespace
}  // namespace vrek::testing::weight_slice_pad_test

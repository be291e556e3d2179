/*
 * Checks constant padding, and slicing combined with padding, across the registered variants of
 * the ops. Window describes one case and serves both as the source of the operands and as the
 * model of the result: its codes() works out the output that a run is compared with. The table of
 * windows is shared by the tests of rank four, while the fill differs by op: the zero of the data,
 * a value operand, or a pattern that repeats within blocks.
 */
#include <gmock/gmock.h>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr Quantization kQuant = {5, 0.25f};

struct Window {
  // All four have one entry per axis, and their length sets the rank, which is 4 or 5 here.
  Dims in, before, start, out;

  std::vector<HostTensor> operands(const HostTensor& data, const HostTensor& fill) const {
    return {data, HostTensor::shape(before), HostTensor::shape(start), HostTensor::shape(in), fill};
  }

  // What the output should store, given the code of the fill at each of its positions.
  std::vector<double> codes(const HostTensor& data, const HostTensor::Formula& fill) const {
    std::vector<double> codes;
    for_each_index(out, [&](const Index& index) {
      Index source = index;
      bool is_inside = true;
      for (size_t axis = 0; axis < in.size(); ++axis) {
        // Output o reads input o + start - before. With 5 before and no slice, output column 5
        // reads column 0, and column 4 would read -1 and is filled. Elements ahead of start are
        // not cut off if the padding leaves room for them: with 2 before and a start of 1, output
        // 1 reads input 0 and not the fill.
        source[axis] += static_cast<int>(start[axis] - before[axis]);
        is_inside &= source[axis] >= 0 && source[axis] < static_cast<int>(in[axis]);
      }
      codes.push_back(is_inside ? data.code(source) : fill(index));
    });
    return codes;
  }
};

// Tests pick the first and the last of these by index, so a new window belongs between them only
// if the index 6 used below moves along. The last two hold no data at all in their outputs.
const Window kWindows[] = {
    {{1, 9, 11, 35}, {1, 3, 5, 7}, {0, 0, 0, 0}, {3, 14, 19, 70}},   // margins all around
    {{3, 12, 14, 40}, {0, 1, 2, 3}, {1, 4, 3, 8}, {1, 8, 9, 33}},    // a slice
    {{2, 9, 9, 32}, {0, 2, 0, 0}, {0, 0, 6, 0}, {2, 5, 8, 32}},      // some of each
    {{2, 3, 3, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 3, 3, 4}},        // a fourth channel
    {{2, 3, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 3, 3, 3}},        // and back
    {{1, 4, 4, 4}, {0, 1000, 0, 0}, {1000, 0, 0, 0}, {2, 4, 4, 4}},  // far from the data
    {{2, 5, 6, 7}, {0, 0, 0, 0}, {2, 0, 0, 0}, {2, 16, 8, 64}},      // whole blocks behind the data
};

HostTensor counts(const std::vector<double>& values) { return HostTensor::from_values({"ff", {1, 1, 4, 2}}, values); }

TEST(Pad, EveryVariantSurroundsTheDataWithItsValue) {
  const std::vector<Variant> variants = variants_matching("Pad(_value)?@.*");
  EXPECT_EQ(variants.size(), 16u);
  const Window& window = kWindows[0];
  for (const Variant& variant : variants) {
    const HostTensor in = HostTensor::random(variant.operand(1, window.in, kQuant, {0, 3, 5, 0}), 1);
    // The counts are before and after for each axis, and must add up to the window's output: 1 + 1
    // + 1 = 3, 9 + 3 + 2 = 14, 11 + 5 + 3 = 19 and 35 + 7 + 28 = 70.
    std::vector<HostTensor> inputs = {in, counts({1, 1, 3, 2, 5, 3, 7, 28})};
    const bool has_value = variant.types.size() == 4;
    if (has_value) inputs.push_back(HostTensor::from_values({"fH", {1, 1, 1, 1}, {100, 0.5f}}, {1.5}));
    // Zero is code 5 under kQuant, and 1.5 is 1.5 / 0.25 = 6 codes above it, so 11. The value
    // operand has a quantization of its own, so its code must not be copied as it stands.
    const double fill = in.geometry().is_quantized() ? 5 + 6 * has_value : 1.5 * has_value;

    const OpRun run = run_op(variant.signature, {variant.operand(0, window.out, kQuant, {0, 1, 1, 0})}, inputs);
    ASSERT_EQ(run.status, 0) << variant.signature;
    EXPECT_TRUE(run.output().codes() == window.codes(in, [&](const Index&) { return fill; })) << variant.signature;
  }
}

TEST(Pad, TruncatesItsCountsAndRequantizes) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 3}}, {5, 7, 255});
  const TensorSpec out{"fB", {1, 1, 1, 4}, {200, 2}};
  // The counts come down to a single 1 before the channels: 0.9 is cut to 0, 1.9 to 1, and the
  // negative ones count as none. At the output's step of 2, codes 5 and 7 fall on 202.5 and 203.5
  // and go to the even 202 and 204, while 255 saturates.
  EXPECT_THAT(run_op("Pad@fB*2.t", {out}, {in, counts({-1, 0, 0, 0, 0, 0.9, 1.9, -4})}).output().codes(),
              ElementsAre(200, 202, 204, 255));
}

// Its values go through float, where every NaN becomes the one quiet NaN.
TEST(Pad, QuietsSignallingNans) {
  const HostTensor in = HostTensor::from_record("fe", uint16_t{0x7C01});
  const OpRun run = run_op("Pad_value@fe*2.t*2", {{"fe", {1, 1, 1, 2}}},
                           {in, counts({0, 0, 0, 0, 0, 0, 0, 1}), HostTensor::scalar(1e6f)});
  // The fill of 1e6 is beyond the largest float16, 65504, and so becomes infinity, 0x7C00.
  EXPECT_THAT(run.output().storage_as<uint16_t>(), ElementsAre(0x7E00, 0x7C00));
}

TEST(Pad, RefusesCountsThatAreMissingOrDoNotGiveTheOutput) {
  const HostTensor in({"fB", {1, 1, 1, 3}});
  EXPECT_EQ(run_op("Pad@fB*2.t", {in.spec()}, {in, counts({0, 0, 0, 0, 0, 0, 0, 1})}).status, kShapeMismatch);
  EXPECT_EQ(run_op("Pad@fB*2.t", {in.spec()}, {in, counts({0, 0, 4e9, 4e9, 0, 0, 0, 0})}).status, kShapeMismatch);
  EXPECT_EQ(run_op("Pad@fB*2.t", {in.spec()}, {in, HostTensor({"fi", {1, 1, 1, 8}})}).status, kBadParameter);
}

TEST(SlicePad, RankFourFillsWithZeroWhateverTheOperandHolds) {
  const std::vector<Variant> variants = variants_matching("SlicePad_shape@.*s4.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    for (const Window& window : kWindows) {
      const HostTensor in = HostTensor::random(variant.operand(1, window.in, kQuant, {0, 3, 5, 0}), 1);
      const OpRun run = run_op(variant.signature, {variant.operand(0, window.out, kQuant)},
                               window.operands(in, HostTensor::scalar(9.0f)));
      // The operand holds 9, but what is stored is the zero of the data, whose code is its offset.
      const double zero = in.spec().quant.offset;
      EXPECT_TRUE(run.output().codes() == window.codes(in, [&](const Index&) { return zero; })) << variant.signature;
    }
  }
}

TEST(SlicePad, RankFiveTakesItsFillFromTheOperand) {
  const std::vector<Variant> variants = variants_matching("SlicePad_shape@.*s5.*");
  EXPECT_EQ(variants.size(), 7u);
  const Window window{{3, 2, 4, 5, 6}, {2, 1, 0, 2, 0}, {1, 0, 1, 0, 2}, {5, 4, 2, 8, 5}};
  for (const Variant& variant : variants) {
    const HostTensor in = HostTensor::random(variant.operand(1, window.in, kQuant), 1);
    const OpRun run = run_op(variant.signature, {variant.operand(0, window.out, {1, 2})},
                             window.operands(in, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {300})));
    // The fill is stored as a bare code, untouched by the output's quantization. In 8 bits only
    // the low byte of 300 is left, 300 - 256 = 44.
    const double fill = variant.types[0] == "f5B" ? 44 : 300;
    EXPECT_TRUE(run.output().codes() == window.codes(in, [&](const Index&) { return fill; })) << variant.signature;
  }
}

TEST(SlicePad, InPlaceFormsMoveBitsAndRepeatAPatternInBlocks) {
  // Types that begin with x or X are left out, as weights in such layouts have a test of their
  // own.
  const std::vector<Variant> variants = variants_matching("SlicePad_shape_inplace@[^xX].*");
  EXPECT_EQ(variants.size(), 61u);
  for (const Variant& variant : variants) {
    const bool is_float = variant.types[0].back() == 'f';
    const bool has_pattern = std::tolower(variant.types[0][0]) == 'c';
    // The pattern spans four bytes of columns: 4 columns of one-byte elements, 2 of two bytes, 1
    // of four.
    const int columns = 4 / variant.element_bytes(0);
    HostTensor pattern = HostTensor::random(variant.operand(5, {1, 1, 4, 32}, {}, {0, 2, 1, 0}), 2);
    // These are the bits of 1.0f, the value that the float variants are expected to fill with.
    if (is_float) pattern.set_code({}, 0x3F800000);
    const auto fill = [&](const Index& i) {
      return is_float ? 1 : pattern.code(has_pattern ? Index{0, 0, i[2] % columns, i[3] % 32} : Index{});
    };
    // Placements share their code, so one of them sees every window.
    const bool is_in_main_memory = std::islower(variant.types[0][0]) && std::islower(variant.types[5][0]);
    for (const Window& window : std::span(kWindows, is_in_main_memory ? std::size(kWindows) : 1)) {
      const HostTensor in = HostTensor::random(variant.operand(1, window.in, kQuant, {0, 3, 5, 0}), 1);
      const OpRun run = run_op(variant.signature, {variant.operand(0, window.out)}, window.operands(in, pattern));
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == window.codes(in, fill)) << variant.signature << " " << &window - kWindows;
    }
  }
  // Behind the data in an output that starts inside its first block, the pattern still counts from the first element.
  const Window& behind = kWindows[6];
  const HostTensor pattern = HostTensor::random({"cB", {1, 1, 4, 32}}, 3);
  const HostTensor in = HostTensor::random({"cB", behind.in, kQuant}, 1);
  const OpRun run = run_op("SlicePad_shape_inplace@cB*2.s4*3.cB", {{"cB", behind.out, {}, {0, 1, 1, 0}}},
                           behind.operands(in, pattern));
  ASSERT_EQ(run.status, 0);
  // The storage padding puts column 0 of the output in the second column of its block, yet it
  // takes column 0 of the pattern.
  EXPECT_TRUE(run.output().codes() == behind.codes(in, [&](const Index& i) {
    return pattern.code({0, 0, i[2] % 4, i[3] % 32});
  }));
}

}  // namespace
}  // namespace vrek::testing

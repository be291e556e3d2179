// Broadcasts and depth tiling, against the rule that an axis of another size is read at 0.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing::broadcast_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr Quantization kQuant = {10, 0.5f};

// Builds the expected codes by pinning to 0 each of the four axes whose sizes differ, whether or
// not the input's size is 1. From {1, 2, 3, 5} to {1, 4, 3, 2}, output [0, 3, 2, 1] reads input
// [0, 0, 2, 0]. No encoding is applied, so it holds just where input and output share one.
std::vector<double> repeated_codes(const HostTensor& in, const Dims& out) {
  std::vector<double> codes;
  // The index is taken by value, so setting axes to 0 does not disturb the walk over the output.
  for_each_index(out, [&](Index index) {
    for (size_t axis = 0; axis < 4; ++axis) {
      if (in.dims()[axis] != out[axis]) index[axis] = 0;
    }
    codes.push_back(in.code(index));
  });
  return codes;
}

TEST(Broadcast, EveryVariantRepeatsAxesOfOtherSizes) {
  const std::vector<Variant> variants = variants_matching("Broadcast@.*");
  // Without the count, a pattern that matched nothing would let the loop below pass without a run.
  EXPECT_EQ(variants.size(), 23u);
  struct Case {
    Dims in, out;
  };
  const Case cases[] = {{{1, 1, 1, 8}, {1, 4, 4, 8}},
                        {{1, 4, 4, 1}, {1, 4, 4, 8}},
                        {{2, 1, 9, 35}, {2, 10, 9, 35}},
                        {{1, 3, 3, 5}, {1, 3, 3, 5}},
                        {{3, 2, 1, 1}, {3, 2, 2, 40}},
                        {{1, 2, 3, 5}, {1, 4, 3, 2}}};  // sizes other than 1 that differ are read at 0 too
  for (const Variant& variant : variants) {
    for (const Case& c : cases) {
      // Input and output share kQuant, so codes can be compared directly, but their pads differ,
      // so offsets in storage do not line up.
      const HostTensor in = HostTensor::random(variant.operand(1, c.in, kQuant, {0, 3, 6, 0}), 1);
      const OpRun run = run_op(variant.signature, {variant.operand(0, c.out, kQuant, {0, 1, 1, 0})}, {in});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == repeated_codes(in, c.out)) << variant.signature;
    }
  }
}

TEST(Broadcast, RequantizesBetweenScales) {
  // Zero 10 and step 0.5 make these codes 5.0, -5.0 and 122.5. At zero 0 and step 0.25 they would
  // be 20, -20 and 490, and the last two saturate to 0 and 255.
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 3}, kQuant}, {20, 0, 255});
  for (const char* signature : {"Broadcast@fB*2", "Broadcast@t*2"}) {
    const OpRun run = run_op(signature, {{"fB", {1, 2, 1, 3}, {0, 0.25f}}}, {in});
    EXPECT_THAT(run.output().codes(), ElementsAre(20, 0, 255, 20, 0, 255)) << signature;
  }
  // Code 7 at step 3.0 is 21.0, or 10.5 output steps. That becomes 10, and the zero of 100 gives
  // 110; rounding half up would give 111.
  const OpRun wide = run_op("Broadcast@fH*2", {{"fH", {1, 1, 1, 2}, {100, 2.0f}}},
                            {HostTensor::from_codes({"fH", {1, 1, 1, 1}, {0, 3.0f}}, {7})});
  EXPECT_THAT(wide.output().codes(), ElementsAre(110, 110));  // 21 / 2 rounds to even
  // An axis without elements has no index 0 to repeat, so it is refused.
  EXPECT_EQ(run_op("Broadcast@fB*2", {{"fB", {1, 2, 1, 3}}}, {HostTensor({"fB", {1, 0, 1, 3}})}).status,
            kShapeMismatch);
}

TEST(Broadcast, OnePixelFillsEveryBlockAndIsRequantizedOnRequest) {
  for (const Variant& variant : variants_matching("ResizeBilinear.crouton_broadcast.*")) {
    const std::string& signature = variant.signature;
    const HostTensor in = HostTensor::random(variant.operand(1, {1, 1, 1, 48}, kQuant), 2);
    const TensorSpec out = variant.operand(0, {1, 16, 16, 48}, kQuant, {0, 0, 8, 0});
    // The first of the three words asks for requantization. At 0 the codes are copied as they are.
    const OpRun plain = run_op(signature, {out}, {in, HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {0, 0, 0})});
    ASSERT_EQ(plain.status, 0) << signature;
    EXPECT_TRUE(plain.output().codes() == repeated_codes(in, out.dims)) << signature;
    // Half of each code, less the input's zero of 10, plus 3: a mantissa of 0.5 with no shifts.
    const double word1 = 0x4000, word2 = 10 + (3 << 16);
    std::vector<double> expected = repeated_codes(in, out.dims);
    // Halves round up before the 3 is added: code 11 gives 0.5, then 1, then 4. Code 0 gives -5 +
    // 3 = -2, which is clamped to 0. In word2 the low 16 bits hold the input's zero and the high
    // bits the output's.
    for (double& code : expected) code = std::clamp(std::floor((code - 10) * 0.5 + 0.5) + 3, 0.0, 255.0);
    for (const double request : {1, 2}) {  // any word but 0 asks for it
      const OpRun scaled =
          run_op(signature, {out}, {in, HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {request, word1, word2})});
      EXPECT_TRUE(scaled.output().codes() == expected) << signature << " " << request;
    }
  }
  // The input has 48 channels and the output 32. Depth is not broadcast here, so the op refuses.
  EXPECT_EQ(run_op("ResizeBilinear.crouton_broadcast@cB*2.fi", {{"cB", {1, 8, 8, 32}}},
                   {HostTensor({"cB", {1, 1, 1, 48}}), HostTensor({"fi", {1, 1, 1, 3}})})
                .status,
            kShapeMismatch);
}

TEST(TileDepth, WritesEveryElementThreeTimes) {
  EXPECT_THAT(run_op("Tile_depth_thrice@fH*2", {{"fH", {1, 2, 2, 3}}},
                     {HostTensor::from_codes({"fH", {1, 2, 2, 1}}, {1, 2, 3, 4})})
                  .output()
                  .codes(),
              ElementsAre(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4));
  for (const uint32_t count : {17u, 64u, 65u, 130u}) {
    const HostTensor in = HostTensor::random({"FH", {1, 1, count, 2}}, count);
    const OpRun run = run_op("Tile_depth_thrice@FH*2", {{"FH", {1, 1, count, 6}}}, {in});
    std::vector<double> expected;
    // Copies of one element stand side by side: channels a, b become a, a, a, b, b, b and not a,
    // b, a, b, a, b.
    for (const double code : in.codes()) expected.insert(expected.end(), 3, code);
    EXPECT_TRUE(run.output().codes() == expected) << count;
  }
  // Four channels need exactly 12 in the output; 11 is refused, not cut short.
  EXPECT_EQ(run_op("Tile_depth_thrice@fH*2", {{"fH", {1, 1, 1, 11}}}, {HostTensor({"fH", {1, 1, 1, 4}})}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::broadcast_test

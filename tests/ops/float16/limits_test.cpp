/*
 * Checks two ops that deal with the limits of float16: the test for infinities, which writes
 * quantized flags, and the clamped relu. Both run over all bit patterns, and the expected result
 * of each word is worked out here from the scalar inputs of the case. The cases include scalars
 * that are fractional, negative, NaN or in the wrong order.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

// Gives the stored codes rather than the values they stand for, so that flags are compared before
// their offset and scale are applied.
std::vector<uint8_t> bytes_of(const HostTensor& tensor) {
  std::vector<uint8_t> bytes;
  for_each_index(tensor.dims(), [&](const Index& index) { bytes.push_back(static_cast<uint8_t>(tensor.code(index))); });
  return bytes;
}

TEST(Float16Limits, InfinityTestMarksTheChosenInfinities) {
  struct Case {
    float positive, negative;
    bool reference;
    bool marks_positive, marks_negative;
  };
  // The two forms read the scalars differently: the opt form takes 2, -1.5 and 0.75 as true, while
  // the reference form marks for 1 and 1.5 but not for 2.
  const Case kCases[] = {
      {1, 0, false, true, false},     {1, 1, false, true, true},      {0, 1, false, false, true},
      {0, 0, false, false, false},    {2, 0, false, true, false},     {2, 1, true, false, true},
      {1, 0, true, true, false},      {-1.5f, 0, false, true, false}, {0, 2, true, false, false},
      {0.75f, 1, false, false, true}, {1.5f, 1, true, true, true},
  };
  const std::string kPlacements[] = {"cB.ce", "CB.ce", "cB.Ce", "CB.Ce"};
  size_t placement = 0;
  for (const Case& c : kCases) {
    // The placements take turns over the cases, so each is run without multiplying the two lists:
    // case 5 uses placement 5 % 4 = 1, "CB.ce".
    const std::string operands = kPlacements[placement++ % 4];
    const TensorSpec in{operands.substr(3, 2), {1, 3, 88, 256}, {}, {0, 3, 1, 5}};
    // With offset 0 and scale 1 the code of a flag is the flag itself, 0 or 1.
    const TensorSpec out{operands.substr(0, 2), in.dims, {0, 1.0f}};
    const std::string signature = std::string(c.reference ? "IsInf.ref@" : "IsInf.opt@") + operands + ".t*2";
    const OpRun run =
        run_op(signature, {out}, {every_float16(in), HostTensor::scalar(c.positive), HostTensor::scalar(c.negative)});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<uint8_t> flags = bytes_of(run.output());
    for (size_t i = 0; i < flags.size(); ++i) {
      const auto word = static_cast<uint16_t>(i);
      // All other words, NaNs and the largest finite values included, must give 0.
      const bool expected = (word == 0x7C00 && c.marks_positive) || (word == 0xFC00 && c.marks_negative);
      ASSERT_EQ(flags[i], expected ? 1 : 0) << signature << " " << c.positive << " " << c.negative << " of " << word;
    }
  }
}

TEST(Float16Limits, ReferenceInfinityTestQuantizesItsFlags) {
  const TensorSpec in{"ce", {1, 1, 1, 4}};
  // Both infinities, then the largest finite value and a NaN, which must give the code of false,
  // 3.
  const HostTensor values = float16_words(in, [](size_t i) {
    return std::array<uint16_t, 4>{0x7C00, 0xFC00, 0x7BFF, 0x7E00}[i];
  });
  // 3 + 1 / 0.6 rounds to 5.
  for (const float scale : {0.5f, 0.6f}) {
    const OpRun run = run_op("IsInf.ref@cB.ce.t*2", {{"cB", in.dims, {3, scale}}},
                             {values, HostTensor::scalar(1.0f), HostTensor::scalar(1.0f)});
    EXPECT_THAT(bytes_of(run.output()), ::testing::ElementsAre(5, 5, 3, 3)) << scale;
  }
  EXPECT_EQ(run_op("IsInf.opt@cB.ce.t*2", {{"cB", {1, 1, 1, 3}, {0, 1.0f}}},
                   {values, HostTensor::scalar(1.0f), HostTensor::scalar(1.0f)})
                .status,
            kShapeMismatch);
}

TEST(Float16Limits, ClampedReluLimitsEveryWord) {
  struct Case {
    std::string signature;
    float low, high;
  };
  // With limits 6 and 0 the upper one wins, so each number gives 0. 1e6 rounds to a float16
  // infinity and so limits nothing, and a NaN as the upper limit turns the whole output into that
  // NaN.
  const Case kCases[] = {{"ReluMinMax.fp16@ce*2.t*2", 0, 6},
                         {"ReluMinMax.fp16.tcm@Fe*2.t*2", 6, 0},
                         {"ReluMinMax.fp16@fe*2.t*2", -1, 1e6f},
                         {"ReluMinMax.fp16.tcm@Ce*2.t*2", -2.5f, NAN}};
  for (const Case& c : kCases) {
    const std::string type = c.signature.substr(c.signature.find('@') + 1, 2);
    // Only the input may be padded; the output is declared without padding, so the two then differ
    // in where their elements lie.
    const TensorSpec spec{type, {1, 8, 32, 256}, {}, type[0] == 'c' ? Dims{0, 3, 1, 5} : Dims{}};
    const OpRun run = run_op(c.signature, {{type, spec.dims}},
                             {every_float16(spec), HostTensor::scalar(c.low), HostTensor::scalar(c.high)});
    ASSERT_EQ(run.status, 0) << c.signature;
    const std::vector<uint16_t> words = words_of(run.output());
    const uint16_t low = kivra::Float16(c.low).bits(), high = kivra::Float16(c.high).bits();
    for (size_t i = 0; i < words.size(); ++i) {
      const auto x = static_cast<uint16_t>(i);
      const float v = kivra::Float16::from_bits(x);
      uint16_t expected;
      if (std::isnan(v)) {
        // Whatever its sign and payload, an input NaN comes out as the one quiet NaN, even where
        // the upper limit is a NaN as well.
        expected = kivra::Float16::kCanonicalNanBits;
      } else if (std::isnan(c.high)) {
        // This needs its own branch, because a comparison with NaN is false and would let x
        // through below.
        expected = high;
      } else {
        // The lower limit comes first and the upper one is applied to its result, which settles
        // limits in the wrong order: 3 rises to 6 and then falls to 0. -0 is not less than 0, so
        // it keeps its word 0x8000.
        expected = v < c.low ? low : x;
        if (kivra::Float16::from_bits(expected) > kivra::Float16::from_bits(high)) expected = high;
      }
      ASSERT_EQ(words[i], expected) << c.signature << " of " << x;
    }
  }
}

}  // namespace
}  // namespace vrek::testing

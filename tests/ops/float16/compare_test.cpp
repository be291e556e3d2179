/*
 * Checks the six float16 comparison operators against the C++ relations on the widened values. One
 * test pairs every word with three partners, another pins single results, and the last covers
 * broadcasting and a shape that must be refused. Each run passes the two operands first and the
 * one-element tensor from compare_mask last. Results are read as codes 0 and 1, except for the
 * NotEqual form with float16 output, whose result is read as a float16 word.
 */
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <tuple>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float compared_value(uint16_t word) { return kivra::Float16::from_bits(word); }
HostTensor compare_mask() { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}); }

using Relation = std::function<bool(float, float)>;

// The standard relations on float already follow IEEE rules: with a NaN on either side only
// NotEqual holds, and +0 equals -0. No special cases are needed in the expected values.
const std::tuple<std::string, Relation> kRelations[] = {
    {"Equal", std::equal_to<float>()},  {"NotEqual", std::not_equal_to<float>()},
    {"Less", std::less<float>()},       {"LessEqual", std::less_equal<float>()},
    {"Greater", std::greater<float>()}, {"GreaterEqual", std::greater_equal<float>()},
};

// Every word against itself, its negation and an unrelated word: the IEEE relations of the values, NaNs and both
// zeros included.
TEST(Float16Comparisons, EveryWordAgainstPartners) {
  // The first partner makes every pair equal except the NaNs, and the second puts +0 against -0.
  // The third is cut to 16 bits, so i = 9 gives 71276 - 65536 = 5740; as 7919 is odd, it still
  // meets every word once.
  const std::function<uint16_t(size_t)> kPartners[] = {
      [](size_t i) { return static_cast<uint16_t>(i); },
      [](size_t i) { return static_cast<uint16_t>(i ^ 0x8000); },
      [](size_t i) { return static_cast<uint16_t>(i * 7919 + 5); },
  };
  // The operands are padded differently, so equal indices lie at different places in their blocks.
  const TensorSpec a_spec{"Ce", {1, 8, 32, 256}, {}, {0, 3, 1, 5}}, b_spec{"Ce", {1, 8, 32, 256}, {}, {0, 1, 2, 3}};
  for (const auto& [name, relation] : kRelations) {
    for (const auto& partner : kPartners) {
      const std::string signature = name + ".fp16.tcm@cB.Ce*2.fi";
      const OpRun run = run_op(signature, {{"cB", a_spec.dims}},
                               {every_float16(a_spec), float16_words(b_spec, partner), compare_mask()});
      ASSERT_EQ(run.status, 0) << signature;
      const std::vector<double> codes = run.output().codes();
      size_t wrong = 0;
      for (size_t i = 0; i < codes.size(); ++i) {
        const double expected = relation(compared_value(static_cast<uint16_t>(i)), compared_value(partner(i)));
        // The count goes up only on a wrong element, and just the first three are reported, which
        // keeps a broken operator from printing 65536 failures per pairing.
        if (codes[i] != expected && wrong++ < 3) ADD_FAILURE() << signature << " of " << i << " gives " << codes[i];
      }
    }
  }
}

// The worked values, and the float16 form of NotEqual.
TEST(Float16Comparisons, WorkedValues) {
  // Derives the specs from the signature: "@C" selects the capital types, and "e*3" means the
  // output shares the float16 type of both inputs. The result is then the raw word, 0x3C00 for
  // true, where the other form returns the code 1.
  const auto compare = [](const std::string& signature, uint16_t a, uint16_t b) {
    const bool vtcm = signature.find("@C") != std::string::npos;
    const bool floats = signature.find("e*3") != std::string::npos;
    const TensorSpec spec{vtcm ? "Ce" : "ce", {1, 1, 1, 1}};
    const OpRun run = run_op(signature, {floats ? spec : spec.as(vtcm ? "CB" : "cB")},
                             {float16_words(spec, [=](size_t) { return a; }),
                              float16_words(spec, [=](size_t) { return b; }), compare_mask()});
    EXPECT_EQ(run.status, 0);
    return floats ? static_cast<double>(words_of(run.output()).front()) : run.output().codes().front();
  };
  EXPECT_EQ(compare("Equal.fp16@cB.ce*2.fi", 0x0000, 0x8000), 1);
  EXPECT_EQ(compare("NotEqual.fp16@cB.ce*2.fi", 0x0000, 0x8000), 0);
  EXPECT_EQ(compare("LessEqual.fp16@cB.ce*2.fi", 0x8000, 0x0000), 1);
  EXPECT_EQ(compare("Less.fp16@cB.ce*2.fi", 0x8000, 0x0000), 0);
  // 0x7E01 is a NaN, so it is not equal even to the same bits.
  EXPECT_EQ(compare("Equal.fp16@cB.ce*2.fi", 0x7E01, 0x7E01), 0);
  // Infinity against 65504, the largest finite value; the next line mirrors it with both signs
  // negative.
  EXPECT_EQ(compare("Greater.fp16@cB.ce*2.fi", 0x7C00, 0x7BFF), 1);
  EXPECT_EQ(compare("Less.fp16@cB.ce*2.fi", 0xFC00, 0xFBFF), 1);
  EXPECT_EQ(compare("NotEqual.fp16@ce*3.fi", 0x7E01, 0x7E01), 0x3C00);
  EXPECT_EQ(compare("NotEqual.fp16.tcm@Ce*3.fi", 0x3C00, 0x3C00), 0);
}

// A 1 x H x 1 x D tensor against a 1 x 1 x W x 1 one; shapes that do not broadcast.
TEST(Float16Comparisons, BroadcastByShape) {
  const HostTensor a = HostTensor::random({"Ce", {1, 5, 1, 40}, {}, {0, 3, 1, 5}}, 1, -4, 4);
  const HostTensor b = HostTensor::random({"ce", {1, 1, 7, 1}}, 2, -4, 4);
  const OpRun run =
      run_op("GreaterEqual.fp16.tcm@CB.Ce*2.fi", {{"CB", {1, 5, 7, 40}}}, {a, b.as(b.spec().as("Ce")), compare_mask()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    // Each operand is read at index 0 along the dimensions where its size is 1, which is the
    // broadcast written out.
    return a.value({0, i[1], 0, i[3]}) >= b.value({0, 0, i[2], 0}) ? 1.0 : 0.0;
  }),
            0);
  // Height and width would broadcast, but depths 40 and 3 differ and neither is 1.
  const HostTensor c = HostTensor::random({"ce", {1, 5, 7, 3}}, 3);
  EXPECT_EQ(
      run_op("Less.fp16@cB.ce*2.fi", {{"cB", {1, 5, 7, 40}}}, {a.as(a.spec().as("ce")), c, compare_mask()}).status,
      kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

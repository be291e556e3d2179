/*
 * Runs the float16 absolute value, negation, ceiling, floor, rounding and sign ops through the
 * harness and compares their output words with scalar functions. A table of rules is crossed with
 * a table of placements: the rule gives the variant's name and word function, the placement gives
 * types, sizes and padding, and expect_model builds the signature, runs it and compares. The
 * scalar functions of float16_math.h are in turn held to the C library, so the two tests together
 * tie the ops to the library's results. The remaining tests pin hand-worked words, the reference
 * forms and the refusal of a wrong output size.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// A constant with no exact float16, such as -0.4f, enters the tests as the float16 that it
// converts to.
uint16_t bits_of(float value) { return kivra::Float16(value).bits(); }

// Where the tensors of a run lie: the operands' codes, the sizes, and each one's padding.
struct Placement {
  std::string out_type, in_type;
  Dims dims;
  Dims out_pad = {}, in_pad = {};
};

// Each holds every float16 word at least once, with heights 1, 3, 8 and 13.
const Placement kPlacements[] = {
    {"fe", "fe", {1, 8, 32, 256}},
    {"Fe", "Fe", {1, 13, 21, 241}},
    {"ce", "ce", {1, 3, 88, 256}, {}, {0, 3, 1, 5}},
    {"Ce", "Ce", {2, 13, 20, 130}, {0, 3, 1, 5}, {0, 3, 1, 5}},
    {"ce", "ce", {1, 1, 256, 257}, {0, 3, 1, 5}, {}},
};

// Two operands of one type are written once with a count, as in "fe*2"; different types are listed
// output first, as in "Ce.ce".
std::string operands(const Placement& placement) {
  return placement.out_type == placement.in_type ? placement.out_type + "*2"
                                                 : placement.out_type + "." + placement.in_type;
}

// Runs `name` on every float16 word in `placement` and compares each result with model(word).
void expect_model(const std::string& name, const Placement& placement, uint16_t (*model)(uint16_t)) {
  const HostTensor in = every_float16({placement.in_type, placement.dims, {}, placement.in_pad});
  const OpRun run =
      run_op(name + "@" + operands(placement), {{placement.out_type, placement.dims, {}, placement.out_pad}}, {in});
  // Inside this helper a failed assertion returns from the helper alone, so the caller still tries
  // the remaining placements.
  ASSERT_EQ(run.status, 0) << name;
  const std::vector<uint16_t> results = words_of(run.output());
  size_t wrong = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    // The cast wraps past 65535, and the input's words must wrap likewise: 1 x 13 x 21 x 241 makes
    // 65793 elements, whose last 257 are held to the words 0 to 256.
    const auto x = static_cast<uint16_t>(i);
    // The counter moves only on a mismatch, so a broken variant prints its first three wrong words
    // rather than tens of thousands.
    if (results[i] != model(x) && wrong++ < 3) {
      ADD_FAILURE() << name << "@" << operands(placement) << " of 0x" << std::hex << x << " gives 0x" << results[i]
                    << ", not 0x" << model(x);
    }
  }
}

// Clearing the sign bit alone keeps a NaN's payload and quiet bit: 0xFE01 becomes 0x7E01.
uint16_t absolute(uint16_t x) { return x & 0x7FFF; }
uint16_t negated(uint16_t x) { return x ^ 0x8000; }

// Where all operands lie in VTCM, some ops go by a name of their own for flat or for blocked tensors.
struct Rule {
  std::string name;
  uint16_t (*model)(uint16_t);
  // An empty suffix keeps the plain name, as negation does for flat VTCM tensors and the sign does
  // for both layouts.
  const char* flat_vtcm_suffix;
  const char* blocked_vtcm_suffix;

  // A suffix applies only when both types start with the same upper-case letter: Ce to Ce takes
  // the blocked suffix, while Ce with ce keeps the plain name.
  std::string name_for(const Placement& placement) const {
    if (placement.out_type == "Fe" && placement.in_type == "Fe") return name + flat_vtcm_suffix;
    if (placement.out_type == "Ce" && placement.in_type == "Ce") return name + blocked_vtcm_suffix;
    return name;
  }
};

const Rule kRules[] = {
    {"ElementwiseAbs.fp16", absolute, ".tcm", ".tcm"},
    {"ElementwiseNeg.fp16", negated, "", ".tcm"},
    {"ElementwiseCeil.fp16", kivra::float16_ceil, ".tcm", ".tcm"},
    {"ElementwiseFloor.fp16", kivra::float16_floor, ".tcm", ".tcm"},
    {"ElementwiseRound.fp16", kivra::float16_round, ".tcm", ".tcm"},
    {"ElementWiseSign_fp16", kivra::float16_sign, "", ""},
};

TEST(Float16Rounding, EveryWordFollowsTheScalarStepsInEveryPlacement) {
  for (const Rule& rule : kRules) {
    for (const Placement& placement : kPlacements) expect_model(rule.name_for(placement), placement, rule.model);
  }
  // The placements of the table use one type on both sides, so operands in different memories are
  // tried here, with padding on the VTCM side alone so that the two layouts differ too.
  expect_model("ElementwiseNeg.fp16", {"Ce", "ce", {1, 3, 88, 256}, {0, 3, 1, 5}}, negated);
  expect_model("ElementwiseNeg.fp16", {"ce", "Ce", {1, 13, 20, 256}, {}, {0, 3, 1, 5}}, negated);
}

// The scalar steps against the C library's functions, on every number; NaNs pass unchanged.
TEST(Float16Rounding, ScalarStepsAreTheIntegerFunctions) {
  // The counter is 32 bits wide because a uint16_t could never reach 0x10000 and the loop would
  // not end.
  for (uint32_t word = 0; word < 0x10000; ++word) {
    const auto x = static_cast<uint16_t>(word);
    const float v = kivra::Float16::from_bits(x);
    if (std::isnan(v)) {
      EXPECT_EQ(kivra::float16_ceil(x), x);
      EXPECT_EQ(kivra::float16_floor(x), x);
      EXPECT_EQ(kivra::float16_round(x), x);
      EXPECT_EQ(kivra::float16_sign(x), 0);
      continue;
    }
    // Comparing words rather than floats also checks the sign of a zero: the ceiling of -0.5 must
    // be 0x8000, which a float comparison would not tell from 0x0000.
    EXPECT_EQ(kivra::float16_ceil(x), bits_of(std::ceil(v))) << word;
    EXPECT_EQ(kivra::float16_floor(x), bits_of(std::floor(v))) << word;
    // nearbyint follows the current rounding mode, by default to nearest with ties to even, so 2.5
    // must give 2 and not 3.
    EXPECT_EQ(kivra::float16_round(x), bits_of(std::nearbyint(v))) << word;
    EXPECT_EQ(kivra::float16_sign(x), v > 0 ? 0x3C00 : v < 0 ? 0xBC00 : 0) << word;
  }
}

std::vector<uint16_t> run_words(const std::string& signature, const std::vector<uint16_t>& words) {
  // Any signature that does not end in "ce*2" gets a flat tensor, so a form with other operand
  // types needs a case of its own here.
  const TensorSpec spec{signature.ends_with("ce*2") ? "ce" : "fe", {1, 1, 1, static_cast<uint32_t>(words.size())}};
  const OpRun run = run_op(signature, {spec}, {float16_words(spec, [&](size_t i) { return words[i]; })});
  // A function that returns a value cannot use ASSERT_EQ, so a refusal is recorded and the words
  // are returned all the same.
  EXPECT_EQ(run.status, 0) << signature;
  return words_of(run.output());
}

TEST(Float16Rounding, WorkedValues) {
  // Ties go to the even integer, so 1.5 and 2.5 both give 2; -0.4 keeps its sign as 0x8000, and
  // 1025 is already whole.
  const std::vector<uint16_t> halves = {bits_of(0.5f),    bits_of(1.5f),  bits_of(2.5f),  bits_of(-2.5f),
                                        bits_of(511.75f), bits_of(-0.4f), bits_of(0.75f), bits_of(1025)};
  const std::vector<uint16_t> rounded = {0,      bits_of(2), bits_of(2),   bits_of(-2), bits_of(512),
                                         0x8000, bits_of(1), bits_of(1025)};
  for (const char* form :
       {"ElementwiseRound.fp16@ce*2", "ElementwiseRound.fp16@fe*2", "ElementwiseRound.fp16.ref@fe*2"})
    EXPECT_THAT(run_words(form, halves), ElementsAreArray(rounded)) << form;

  // The least subnormal of each sign must still move a whole step: the ceiling of 0x0001 is 1 and
  // the floor of 0x8001 is -1. 1023.5 is the largest float16 with a fraction, and -infinity stays
  // itself.
  const std::vector<uint16_t> edges = {0x0001, 0x8001, bits_of(-0.5f), bits_of(1023.5f), 0xFC00};
  EXPECT_THAT(run_words("ElementwiseCeil.fp16@fe*2", edges),
              ElementsAreArray<uint16_t>({0x3C00, 0x8000, 0x8000, bits_of(1024), 0xFC00}));
  EXPECT_THAT(run_words("ElementwiseFloor.fp16@ce*2", edges),
              ElementsAreArray<uint16_t>({0x0000, 0xBC00, 0xBC00, bits_of(1023), 0xFC00}));
  // Only the sign bit may change, so the signalling NaN 0x7C01 is not made quiet.
  EXPECT_THAT(run_words("ElementwiseNeg.fp16@fe*2", {0x7C01, 0x0000, 0x7BFF}),
              ElementsAreArray<uint16_t>({0xFC01, 0x8000, 0xFBFF}));
  EXPECT_THAT(run_words("ElementwiseAbs.fp16@ce*2", {0xFE01, 0x8000, 0xFC00}),
              ElementsAreArray<uint16_t>({0x7E01, 0x0000, 0x7C00}));
  EXPECT_THAT(run_words("ElementWiseSign_fp16@ce*2", {0x0001, 0x8001, 0x8000, 0x7E00, 0x7C00}),
              ElementsAreArray<uint16_t>({0x3C00, 0xBC00, 0, 0, 0x3C00}));
}

// The reference forms compute in float, warn on each execution, and give what the vector forms give on every number.
TEST(Float16Rounding, ReferenceFormsEqualTheVectorFormsOnNumbers) {
  for (const char* name : {"ElementwiseAbs.fp16", "ElementwiseNeg.fp16", "ElementwiseCeil.fp16",
                           "ElementwiseFloor.fp16", "ElementwiseRound.fp16"}) {
    // This shape has exactly 65536 elements, so an element's number is its word and the loop below
    // can index both results by word.
    const TensorSpec spec{"fe", {1, 1, 256, 256}};
    const HostTensor in = every_float16(spec);
    // The capture is made anew for each op, before its reference run, so that an earlier op's
    // warning cannot satisfy the check.
    const LogCapture log;
    const std::vector<uint16_t> reference = words_of(run_op(std::string(name) + ".ref@fe*2", {spec}, {in}).output());
    EXPECT_THAT(log.text(), ::testing::HasSubstr("WARNING:Executing elementwise")) << name;
    const std::vector<uint16_t> vector = words_of(run_op(std::string(name) + "@fe*2", {spec}, {in}).output());
    for (uint32_t word = 0; word < 0x10000; ++word) {
      // NaNs are where the two forms may part: the vector negation turns 0x7C01 into 0xFC01, still
      // signalling, while the reference must give a quiet NaN.
      if ((word & 0x7FFF) > 0x7C00) {
        EXPECT_GT(reference[word] & 0x7FFF, 0x7C00) << name;  // a NaN, quiet
        EXPECT_NE(reference[word] & 0x0200, 0) << name;
      } else {
        ASSERT_EQ(reference[word], vector[word]) << name << " of " << word;
      }
    }
  }
}

TEST(Float16Rounding, AnOutputOfOtherSizesIsRefused) {
  for (const char* signature : {"ElementwiseCeil.fp16@ce*2", "ElementwiseAbs.fp16.ref@fe*2"}) {
    const std::string type = std::string(signature).ends_with("ce*2") ? "ce" : "fe";
    // The output is 3 wide where the input is 4, and both a vector form and a reference form must
    // refuse it.
    const OpRun run = run_op(signature, {{type, {1, 4, 3, 64}}}, {every_float16({type, {1, 4, 4, 64}})});
    EXPECT_EQ(run.status, kShapeMismatch) << signature;
  }
}

}  // namespace
}  // namespace vrek::testing

// AllTrue, the token mask's AllFalse and ToPredicate, on hand-made tensors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Checks three ops that reduce a tensor to a single stored code. Most checks go through
// predicate_of, which runs one op on one input and hands back the first output code, so the
// expected numbers are codes and not real values. Unless a test passes another output spec, the
// result goes into this one, which has the default quantization.
const TensorSpec kPredicate{"qB", {1, 1, 1, 1}};

// A failing status is recorded but does not stop the caller, which still gets the code found in
// the output.
double predicate_of(const std::string& signature, const HostTensor& in, const TensorSpec& out = kPredicate) {
  const OpRun run = run_op(signature, {out}, {in});
  EXPECT_EQ(run.status, 0);
  return run.output().codes().at(0);
}

TEST(AllTrue, ComparesEveryRealValueWithOne) {
  const double nan = std::nan("");
  struct Case {
    TensorSpec spec;
    std::vector<double> values;
    bool truth;
  };
  // The comparison has a tolerance: 0.99999 still counts as one and 0.99998 does not, nor does 254
  // / 255, one code short. NaN does not make the result false, and a tensor without elements is
  // true.
  const Case kCases[] = {
      {{"fB", {1, 1, 2, 2}, {0, 1.0f / 255}}, {1, 1, 1, 1}, true},
      {{"fB", {1, 1, 2, 2}, {0, 1.0f / 255}}, {1, 1, 254.0 / 255, 1}, false},
      {{"ff", {1, 1, 1, 3}}, {1, 2, -3}, false},
      {{"ff", {1, 1, 1, 2}}, {1, nan}, true},
      {{"ff", {1, 1, 1, 2}}, {0.99999, 1}, true},
      {{"ff", {1, 1, 1, 2}}, {0.99998, 1}, false},
      {{"ff", {1, 0, 1, 2}}, {}, true},
      {{"cB", {2, 9, 10, 33}, {0, 1.0f / 255}}, std::vector<double>(2 * 9 * 10 * 33, 1.0), true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(predicate_of("AllTrue@qB.t", HostTensor::from_values(c.spec, c.values)), c.truth ? 1 : 0);
  }
  // A false element in the last batch of a rank-5 tensor, or past the first row of any, still counts.
  const auto last_false = [](const TensorSpec& spec) {
    std::vector<double> values(spec.element_count(), 2.0);
    values.back() = 0;
    return HostTensor::from_values(spec, values);
  };
  EXPECT_EQ(predicate_of("AllTrue@qB.t", last_false({"f5H", {3, 1, 2, 2, 2}})), 0);
  EXPECT_EQ(predicate_of("AllTrue@qB.t", last_false({"cB", {2, 9, 10, 33}, {0, 1.0f / 100}})), 0);
  // True and false are the codes of 1.0 and 0.0.
  const TensorSpec shifted{"qB", {1, 1, 1, 1}, {10, 0.5f}};
  EXPECT_EQ(predicate_of("AllTrue@qB.t", HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1}), shifted), 12);
  EXPECT_EQ(predicate_of("AllTrue@qB.t", HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0}), shifted), 10);
}

TEST(AllFalseTokenMask, ExaminesChannelZeroOfWholeBandsOfRows) {
  struct Case {
    uint32_t height;
    Index nonzero;  // the one code that is not zero
    bool truth;
  };
  // Rows count in bands of 8. Of 20 rows the first 16 are examined, so a code set in row 15 is
  // found and one in row 16 is not; 7 rows hold no whole band, so even row 0 is passed over. A
  // code in channel 1 or in the second batch does not count either.
  const Case kCases[] = {
      {20, {0, 15, 3, 0}, false}, {20, {0, 16, 3, 0}, true}, {20, {0, 3, 2, 1}, true},
      {20, {1, 2, 2, 0}, true},   {7, {0, 0, 0, 0}, true},   {8, {0, 7, 4, 0}, false},
  };
  for (const Case& c : kCases) {
    // Padding on axis 2 makes the rows lie further apart in storage than their five elements.
    const TensorSpec spec{"CB", {2, c.height, 5, 3}, {}, {0, 0, 1, 0}};
    const auto mask = HostTensor::from_formula(spec, [&](const Index& i) { return i == c.nonzero ? 9 : 0; });
    EXPECT_EQ(predicate_of("AllFalse.mobilebert_token_mask@qB.CB", mask), c.truth) << c.height << " " << c.nonzero[1];
  }
  // Without channels there is no channel 0, and nothing is set.
  EXPECT_EQ(predicate_of("AllFalse.mobilebert_token_mask@qB.CB", HostTensor::random({"CB", {1, 8, 5, 0}}, 1)), 1);
}

TEST(ToPredicate, RoundsAndSaturatesTheFirstValue) {
  const TensorSpec out{"qH", {1, 1, 1, 1}};
  // Halves go to the even neighbour, so 2.5 gives 2. Results are held to 0 to 65535, and NaN
  // becomes 0. The second element of each input, 1, must have no influence.
  const double kValues[][2] = {{3.6, 4}, {2.5, 2}, {-1, 0}, {70000, 65535}, {std::nan(""), 0}};
  for (const auto& [value, code] : kValues) {
    EXPECT_EQ(predicate_of("ToPredicate@qH.t", HostTensor::from_values({"ff", {1, 1, 1, 2}}, {value, 1}), out), code)
        << value;
  }
  // The input's quantization is undone first: 3 is stored as code 134 and still comes out as 3.
  EXPECT_EQ(predicate_of("ToPredicate@qH.t", HostTensor::from_values({"fB", {1, 1, 1, 1}, {128, 0.5f}}, {3}), out), 3);
  // With no first value to read, the output gets its own zero offset, 7.
  EXPECT_EQ(
      predicate_of("ToPredicate@qH.t", HostTensor::from_values({"ff", {1, 1, 0, 2}}, {}), {"qH", {1, 1, 1, 1}, {7, 1}}),
      7);
}

}  // namespace
}  // namespace vrek::testing

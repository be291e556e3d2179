// The logical ops against truth tables worked out on the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// Checks the logical ops in two families that judge truth differently. The forms on real values
// ask whether a value differs from 0.0, and the forms on codes ask whether a code differs from its
// tensor's zero offset. The helper here reads an operand either way, by value or by code, after
// folding the output's index onto axes of size 1. The tests build the expected codes with it in
// the order of for_each_index and compare them with the whole output.
double broadcast_code(const HostTensor& in, Index index, bool by_code) {
  for (size_t axis = 0; axis < 4; ++axis) index[axis] %= in.dims()[axis];
  return by_code ? in.code(index) : in.value(index);
}

// Covers the whole storage, so that a refused run must not have touched the padding either.
bool left_alone(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

TEST(Logical, RealValuesBroadcast) {
  // NaN differs from 0 and so counts as true, while -0.0 counts as false.
  const double kValues[] = {0.0, -0.0, std::nan(""), 2.0, -1.5};
  const auto pick = [&](int salt) {
    // At index 0 a gets 0.0 and b, two places on, gets NaN: the conjunction is false and stored as
    // 10, the disjunction true and stored as 12.
    return [=](const Index& i) { return kValues[(i[0] * 3 + i[1] + i[2] * 2 + i[3] + salt) % 5]; };
  };
  for (const char* signature : {"LogicalAnd@t*3", "LogicalAnd@t.ff*2", "LogicalOr@t*3", "LogicalOr@t.ff*2"}) {
    SCOPED_TRACE(signature);
    const bool both = std::string(signature).starts_with("LogicalAnd");
    // Each input is broadcast along an axis where the other is full: this one over the batch, b
    // over the last axis.
    const auto a = HostTensor::from_formula({"ff", {1, 4, 4, 8}}, pick(0));
    const auto b = HostTensor::from_formula({"ff", {2, 4, 4, 1}}, pick(2));
    const TensorSpec out{"fB", {2, 4, 4, 8}, {10, 0.5f}};
    const OpRun run = run_op(signature, {out}, {a, b});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected;
    for_each_index(out.dims, [&](const Index& i) {
      const bool x = broadcast_code(a, i, false) != 0, y = broadcast_code(b, i, false) != 0;
      expected.push_back((both ? x && y : x || y) ? 12 : 10);
    });
    EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));

    // Inputs that do not broadcast together, and an output larger than their broadcast shape, are refused.
    struct Refusal {
      Dims out, a, b;
      const char* line;
    };
    const Refusal refusals[] = {
        {{2, 4, 1, 1}, {2, 3, 1, 1}, {2, 4, 1, 1}, "logical:45::ERROR:incompatible on dim 1"},
        {{2, 4, 4, 8},
         {1, 4, 4, 8},
         {1, 4, 4, 1},
         "logical:50::ERROR:output 2x4x4x8 is not the shape of the inputs together"},
    };
    for (const Refusal& r : refusals) {
      // A new capture for each case keeps the message of the one before from satisfying the check.
      const LogCapture log;
      const OpRun run =
          run_op(signature, {{"ff", r.out}}, {HostTensor::random({"ff", r.a}, 1), HostTensor::random({"ff", r.b}, 2)});
      EXPECT_EQ(run.status, kShapeMismatch);
      EXPECT_TRUE(left_alone(run.output()));
      EXPECT_TRUE(log.contains(r.line)) << log.text();
    }
  }
}

// The results are the bare code 1 for an input at its zero offset and the output's own offset, 5,
// for anything else. True is therefore not 5 + 1, as quantizing 1.0 would give. The inputs run
// from -20 to 19, codes 88 to 166, so none saturates.
TEST(Logical, NotMapsTheZeroToOne) {
  for (const Variant& variant : variants_matching("logical_not@.*")) {
    SCOPED_TRACE(variant.signature);
    const Dims dims = {2, 3, 9, 40};
    const auto in = HostTensor::from_formula(variant.operand(1, dims, {128, 0.5f}),
                                             [](const Index& i) { return (i[2] + i[3]) % 3 == 0 ? 0 : i[3] - 20; });
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {5, 1})}, {in});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected;
    for (const double code : in.codes()) expected.push_back(code == 128 ? 1 : 5);
    EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
  }
}

TEST(Logical, CodesCombineByMode) {
  // And is held to the same table as mode 0 of LogicalCompare.
  const std::vector<Variant> variants = variants_matching("(LogicalCompare|And)@.*");
  EXPECT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    // Four types are the output, two inputs and the mode; with three there is no mode to pass.
    const bool takes_mode = variant.types.size() == 4;
    for (const int mode : takes_mode ? std::vector{0, 1, 2} : std::vector{0}) {
      SCOPED_TRACE(variant.signature + " mode " + std::to_string(mode));
      // Codes near the zero offsets, so that every pair of truths occurs.
      const auto a = HostTensor::from_formula(variant.operand(1, {1, 3, 9, 40}, {7, 0.5f}),
                                              [](const Index& i) { return (i[2] % 2) * (i[3] % 3 - 1); });
      // The true codes of b are 203, three steps of 0.1 above its zero, and those of a are 5 and 9
      // around 7. Axis 2 has size 1 here, so b is broadcast along it.
      const auto b = HostTensor::from_formula(variant.operand(2, {1, 3, 1, 40}, {200, 0.1f}),
                                              [](const Index& i) { return (i[3] % 2) * 0.3; });
      std::vector<HostTensor> inputs = {a, b};
      // The fraction shows that the mode is truncated: 1.9 has to act as 1, where rounding would
      // make it 2.
      if (takes_mode) inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {mode + 0.9}));
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 3, 9, 40}, {9, 1})}, inputs);
      ASSERT_EQ(run.status, 0);
      std::vector<double> expected;
      for_each_index({1, 3, 9, 40}, [&](const Index& i) {
        const bool x = broadcast_code(a, i, true) != 7, y = broadcast_code(b, i, true) != 200;
        // Mode 0 is and, 1 is exclusive or, 2 is or. The results are bare 1 and 0, although the
        // output's offset is 9.
        expected.push_back(mode == 0 ? x && y : mode == 1 ? x != y : x || y);
      });
      EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
    }
    if (takes_mode) {
      const Dims dims = {1, 1, 1, 4};
      // Mode 3 is the first value past the known ones and must be refused before anything is
      // written.
      const OpRun refused = run_op(variant.signature, {variant.operand(0, dims)},
                                   {HostTensor::random(variant.operand(1, dims), 1),
                                    HostTensor::random(variant.operand(2, dims), 2), HostTensor::scalar(3.0f)});
      EXPECT_EQ(refused.status, kBadParameter);
      EXPECT_TRUE(left_alone(refused.output()));
    }
  }
}

}  // namespace
}  // namespace vrek::testing

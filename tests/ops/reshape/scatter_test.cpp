// Densifying sparse features and one-hot encoding, against outputs worked out here.
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing::scatter_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);

HostTensor ints(Dims dims, const std::vector<double>& values) { return HostTensor::from_values({"fi", dims}, values); }

TEST(Dense, ScattersPointsOverTheOutputsZero) {
  // Three points of two channels in a 2 x 2 x 1 x 3 grid of two batches; the second and third share a place.
  const HostTensor features = HostTensor::from_values({"ff", {1, 1, 3, 2}}, {1, 2, 3, 4, 5, 6});
  // Each row is a batch and three spatial coordinates: the first point goes to batch 1 at (0, 0,
  // 2), the other two to batch 0 at (1, 0, 0).
  const HostTensor indices = ints({1, 1, 3, 4}, {1, 0, 0, 2, 0, 1, 0, 0, 0, 1, 0, 0});
  const HostTensor spatial = ints({1, 1, 1, 3}, {2, 1, 3});
  const OpRun run =
      run_op("Dense@f5f.ff.fi*3", {{"f5f", {2, 2, 1, 3, 2}}}, {features, indices, spatial, ints({1, 1, 1, 1}, {2})});
  ASSERT_EQ(run.status, 0);
  std::vector<double> expected(24, 0);
  // The axis of size 1 drops out of the sum: at(1, 0, 2) = ((2 + 0) * 3 + 2) * 2 = 16 and at(0, 1,
  // 0) = 6.
  const auto at = [](int b, int s0, int s2) { return ((b * 2 + s0) * 3 + s2) * 2; };
  expected[at(1, 0, 2)] = 1, expected[at(1, 0, 2) + 1] = 2;
  // The later row replaces the earlier one; summing them would give 8 and 10.
  expected[at(0, 1, 0)] = 5, expected[at(0, 1, 0) + 1] = 6;
  EXPECT_EQ(run.output().values(), expected);

  // One batch: the index rows' batch is ignored, and 8-bit values are requantized around an offset of 128.
  const HostTensor codes = HostTensor::from_codes({"fB", {1, 1, 1, 2}, {0, 1.0f}}, {10, 20});
  const OpRun single = run_op("Dense@f5B.fB.fi*2", {{"f5B", {1, 2, 3, 4, 2}, {128, 2.0f}}},
                              {codes, ints({1, 1, 1, 4}, {5, 1, 2, 3}), ints({1, 1, 1, 3}, {2, 3, 4})});
  ASSERT_EQ(single.status, 0);
  // The output's zero is its offset, code 128. The point at (1, 2, 3) is the last of 24 places,
  // hence elements 46 and 47, with codes 10 / 2 + 128 = 133 and 20 / 2 + 128 = 138.
  std::vector<double> expected_codes(48, 128);
  expected_codes[46] = 133, expected_codes[47] = 138;
  EXPECT_EQ(single.output().codes(), expected_codes);
}

TEST(Dense, NoPointsLeaveTheZeroAndStrayPointsAreDropped) {
  const OpRun empty = run_op("Dense@f5B.fB.fi*3", {{"f5B", {2, 1, 1, 2, 3}, {7, 1.0f}}},
                             {HostTensor({"fB", {1, 1, 0, 3}}), HostTensor({"fi", {1, 1, 0, 4}}),
                              ints({1, 1, 1, 3}, {1, 1, 2}), ints({1, 1, 1, 1}, {2})});
  ASSERT_EQ(empty.status, 0);
  EXPECT_THAT(empty.output().codes(), Each(7));
  // The first coordinate row ends in 2, beyond the extent of 2, and the second has a -1. Both
  // points are skipped without failing the run, and only the third lands, at element 1.
  const OpRun stray = run_op("Dense@f5f.ff.fi*3", {{"f5f", {1, 1, 1, 2, 1}}},
                             {HostTensor::from_values({"ff", {1, 1, 3, 1}}, {1, 2, 3}),
                              ints({1, 1, 3, 4}, {0, 0, 0, 2, -1, 0, 0, 0, 0, 0, 0, 1}), ints({1, 1, 1, 3}, {1, 1, 2}),
                              ints({1, 1, 1, 1}, {1})});
  ASSERT_EQ(stray.status, 0);
  EXPECT_THAT(stray.output().values(), ElementsAre(0, 3));
}

TEST(Dense, RefusesMisshapenOperandsAndExtentsBeyondTheOutput) {
  // The output is 2 x 2 x 2 with three channels. Operands of the wrong form give kFailed, while
  // well-formed ones that disagree with the output give kShapeMismatch.
  const auto status = [](Dims features, Dims indices, Dims spatial, std::vector<double> extents) {
    return run_op("Dense@f5f.ff.fi*2", {{"f5f", {1, 2, 2, 2, 3}}},
                  {HostTensor({"ff", features}), HostTensor({"fi", indices}),
                   HostTensor::from_values({"fi", spatial}, extents)})
        .status;
  };
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 1, 2, 4}, {1, 1, 1, 3}, {2, 2, 2}), 0);
  EXPECT_EQ(status({1, 2, 2, 3}, {1, 1, 2, 4}, {1, 1, 1, 3}, {2, 2, 2}), kFailed);
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 1, 2, 3}, {1, 1, 1, 3}, {2, 2, 2}), kFailed);
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 1, 3, 4}, {1, 1, 1, 3}, {2, 2, 2}), kFailed);  // a row for each point
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 2, 2, 4}, {1, 1, 1, 3}, {2, 2, 2}), kFailed);
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 1, 2, 4}, {1, 1, 1, 2}, {2, 2}), kFailed);
  // An extent of 3 exceeds the output's 2.
  EXPECT_EQ(status({1, 1, 2, 3}, {1, 1, 2, 4}, {1, 1, 1, 3}, {2, 3, 2}), kShapeMismatch);
  // Four feature channels against the output's three.
  EXPECT_EQ(status({1, 1, 2, 4}, {1, 1, 2, 4}, {1, 1, 1, 3}, {2, 2, 2}), kShapeMismatch);
}

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// The one-hot output of indices of sizes (b, h, w, d) with the new axis at `position`, as codes 0 and 1.
std::vector<double> one_hot(const HostTensor& indices, int depth, int position) {
  const Dims& in = indices.dims();
  Dims out{in[1], in[2], in[3]};
  // For indices of {1, 2, 3, 1} and depth 5, position 3 gives {2, 3, 1, 5} and position 0 gives
  // {5, 2, 3, 1}.
  out.insert(out.begin() + position, depth);
  std::vector<double> codes(out[0] * out[1] * out[2] * out[3], 0);
  const std::vector<double> values = indices.values();
  for (size_t j = 0; j < values.size(); ++j) {
    const int x = static_cast<int>(values[j]);
    // An index outside the depth leaves its whole row at 0.
    if (x < 0 || x >= depth) continue;
    // All batches fold onto the same places, and a 1 is never cleared, so a place can have two
    // ones. In the vector test below, place 0 gets index 0 from batch 0 and index 1 from batch 1.
    const size_t p = j % (in[1] * in[2] * in[3]);
    std::vector<size_t> at{p / (in[2] * in[3]), p / in[3] % in[2], p % in[3]};
    // The coordinate goes in at the same position as the depth did in `out`, which keeps the two
    // aligned for the row-major sum.
    at.insert(at.begin() + position, x);
    codes[((at[0] * out[1] + at[1]) * out[2] + at[2]) * out[3] + at[3]] = 1;
  }
  return codes;
}

Dims one_hot_dims(const Dims& in, uint32_t depth, int position) {
  Dims out{in[1], in[2], in[3]};
  out.insert(out.begin() + position, depth);
  return out;
}

TEST(OneHot, ReferencePutsTheNewAxisWhereTheAxisSays) {
  const HostTensor indices = ints({1, 2, 3, 1}, {0, 4, 5, 2, -1, 1});
  // The operands after the indices are depth, axis, on value and off value. An axis counts the
  // index batch as 0, so axis 4 is position 3 in the output.
  const OpRun last =
      run_op("VREK_OneHot@fi*2.t*4", {{"fi", {2, 3, 1, 5}}}, {indices, real(5), real(4), real(2.5), real(0.4)});
  ASSERT_EQ(last.status, 0);
  std::vector<double> expected = one_hot(indices, 5, 3);
  for (double& value : expected) value *= 2;  // 2.5 and 0.4 round half to even
  EXPECT_EQ(last.output().values(), expected);
  const OpRun first =
      run_op("VREK_OneHot@t.fi.t*4", {{"ff", {5, 2, 3, 1}}}, {indices, real(5), real(1), real(1), real(0)});
  EXPECT_EQ(first.output().values(), one_hot(indices, 5, 0));
  // Other values round to the nearest integer too.
  const OpRun rounded =
      run_op("VREK_OneHot@fi*2.t*4", {{"fi", {2, 3, 1, 5}}}, {indices, real(5), real(4), real(3.5), real(-2.7)});
  std::vector<double> nearest = one_hot(indices, 5, 3);
  for (double& value : nearest) value = value != 0 ? 4 : -3;
  EXPECT_EQ(rounded.output().values(), nearest);
  {
    // Axis 0 is the batch, which the output does not have, so no place can be marked. The off
    // value 7 fills everything and the op only warns.
    const LogCapture log;
    const OpRun none =
        run_op("VREK_OneHot@fi*2.t*4", {{"fi", {2, 3, 1, 5}}}, {indices, real(5), real(0), real(1), real(7)});
    EXPECT_THAT(none.output().values(), Each(7));
    EXPECT_TRUE(log.contains("onehot:87:WARNING:Invalid axis, setting all values to off_value")) << log.text();
  }
  {
    // With no index inside the depth there is nothing to warn of.
    const LogCapture log;
    const OpRun none = run_op("VREK_OneHot@fi*2.t*4", {{"fi", {2, 3, 1, 5}}},
                              {ints({1, 2, 3, 1}, {5, 6, 7, -1, -2, 9}), real(5), real(0), real(1), real(7)});
    EXPECT_THAT(none.output().values(), Each(7));
    EXPECT_FALSE(log.contains("Invalid axis")) << log.text();
  }
  // These sizes hold the same 30 elements but have the depth in the wrong place for axis 4.
  EXPECT_EQ(
      run_op("VREK_OneHot@fi*2.t*4", {{"fi", {2, 3, 5, 1}}}, {indices, real(5), real(4), real(1), real(0)}).status,
      kShapeMismatch);
}

TEST(OneHot, VectorFormsAgreeWithTheReferenceForEveryAxis) {
  const HostTensor indices = HostTensor::from_values(
      {"Fi", {2, 3, 2, 2}}, {0, 1, 2, 3, 4, 5, 6, -1, 3, 3, 0, 9, 1, 1, 2, 2, 6, 0, 5, 4, 7, 8, 2, 1});
  for (int position = 0; position < 4; ++position) {
    const Dims dims = one_hot_dims(indices.dims(), 7, position);
    const OpRun reference =
        run_op("VREK_OneHot@t.Fi.t*4", {{"fH", dims}}, {indices, real(7), real(position + 1), real(1), real(0)});
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(reference.output().codes(), one_hot(indices, 7, position));
    for (const char* signature :
         {"Onehot.opt@FH.Fi.fi*2.fH*2", "Onehot.opt@FH.Fi.fi*2.fB*2", "Onehot.opt@Fh.Fi.fi*2.fh*2"}) {
      // The last four characters are like fH*2, whose first two name the type of the on and off
      // values; the two at offset 11, just after the @, name the output's.
      const std::string on_type = std::string(signature).substr(std::string(signature).size() - 4, 2);
      const OpRun vector = run_op(
          signature, {{std::string(signature).substr(11, 2), dims}},
          {indices, ints({1, 1, 1, 1}, {7}), ints({1, 1, 1, 1}, {position + 1.0}),
           HostTensor::from_codes({on_type, {1, 1, 1, 1}}, {1}), HostTensor::from_codes({on_type, {1, 1, 1, 1}}, {0})});
      ASSERT_EQ(vector.status, 0) << signature;
      EXPECT_EQ(vector.output().codes(), one_hot(indices, 7, position)) << signature << " at " << position;
    }
  }
  // The least axis names no position, as any axis outside the four does: every element is off.
  const OpRun least =
      run_op("Onehot.opt@FH.Fi.fi*2.fH*2", {{"FH", one_hot_dims(indices.dims(), 7, 0)}},
             {indices, ints({1, 1, 1, 1}, {7}), ints({1, 1, 1, 1}, {-2147483648.0}),
              HostTensor::from_codes({"fH", {1, 1, 1, 1}}, {1}), HostTensor::from_codes({"fH", {1, 1, 1, 1}}, {0})});
  // The position is the axis less 1, which an int32_t cannot hold here; the run still has to
  // succeed.
  ASSERT_EQ(least.status, 0);
  EXPECT_EQ(least.output().codes(), std::vector<double>(least.output().codes().size(), 0));
}

TEST(OneHot, PackingKeepsTheLowBytes) {
  const OpRun run = run_op("Onehot.opt.pack@fB.FH", {{"fB", {1, 1, 1, 3}}},
                           {HostTensor::from_codes({"FH", {1, 1, 1, 3}}, {0x0101, 0x00FF, 0xFF00})});
  // The high byte is dropped, not saturated: 0x0101 gives 1 and 0xFF00 gives 0, where saturation
  // would give 255 for both.
  EXPECT_THAT(run.output().codes(), ElementsAre(1, 255, 0));
}

}  // namespace
}  // namespace vrek::testing::scatter_test

/*
 * Runs two box operators on small tensors and compares the results with the same formulas worked
 * out one coordinate at a time. The value tests assert a zero status before they read output(),
 * since the numbers mean nothing after a failed run. The refusal test goes the other way: it
 * expects an error status and an output that still holds its fill byte.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Relies on the output storage being filled with kPoison before the op runs, so one differing byte
// shows a write.
bool untouched(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

TEST(Boxes, CentreAndSizeBecomeCorners) {
  // The input box is (y, x, height, width) and the output puts x first: 20 - 6/2 = 17, 10 - 4/2 =
  // 8, 20 + 3 = 23 and 10 + 2 = 12.
  const TensorSpec one{"ff", {1, 1, 1, 4}};
  const OpRun run = run_op("ConvertCenterToCorner@ff*2", {one}, {HostTensor::from_values(one, {10, 20, 4, 6})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ElementsAre(17, 8, 23, 12));

  // Seventeen boxes in each of three rows: guards around the output catch any write past the last.
  const TensorSpec rows{"ff", {1, 3, 17, 4}};
  const HostTensor in = HostTensor::random(rows, 1, -50, 50);
  const OpRun many = run_op("ConvertCenterToCorner@ff*2", {rows}, {in});
  ASSERT_EQ(many.status, 0);
  EXPECT_EQ(many.output().largest_error([&](const Index& at) {
    const int axis = at[3] % 2 == 0 ? 1 : 0;  // y for the even corners, x for the odd
    const auto centre = static_cast<float>(in.value({0, at[1], at[2], axis}));
    // Halving in float, like the sum below, lets the test demand an error of exactly 0.
    const auto half = static_cast<float>(in.value({0, at[1], at[2], axis + 2})) * 0.5f;
    return at[3] < 2 ? centre - half : centre + half;
  }),
            0);
}

TEST(Boxes, RegressionsAreDecodedAgainstTheirAnchors) {
  const TensorSpec rows{"ff", {1, 2, 17, 4}}, anchor_spec{"ff", {1, 1, 17, 4}};
  const HostTensor anchors = HostTensor::random(anchor_spec, 2, 1, 20);
  // The zero pass makes decoding an identity: centre = 0 * size + anchor and size = exp(0) * size,
  // so the corners must match exactly. The random pass divides the size terms by 4, which keeps
  // the exponent between -1 and 1.
  for (const bool zero : {true, false}) {
    const HostTensor encodings =
        zero ? HostTensor::from_formula(rows, [](const Index&) { return 0.0; }) : HostTensor::random(rows, 3, -4, 4);
    const HostTensor scales = HostTensor::from_values(
        {"ff", {1, 1, 1, 4}}, zero ? std::vector<double>{1, 1, 1, 1} : std::vector<double>{10, 5, 4, 4});
    for (const std::string signature : {"DecodeBbox@ff*4", "DecodeBbox@Ff*2.ff*2"}) {
      const OpRun run = run_op(
          signature, {{signature.find("@Ff") != std::string::npos ? "Ff" : "ff", rows.dims}},
          {encodings.as({signature.find("@Ff") != std::string::npos ? "Ff" : "ff", rows.dims}), anchors, scales});
      ASSERT_EQ(run.status, 0) << signature;
      const double error = run.output().largest_error([&](const Index& at) {
        // Unlike the conversion above, the axis order is kept: corners 0 and 2 use coordinate 0,
        // corners 1 and 3 use coordinate 1.
        const int box = at[2], corner = at[3], axis = corner % 2;
        const auto t = [&](int i) { return encodings.value({0, at[1], box, i}) / scales.value({0, 0, 0, i}); };
        const auto a = [&](int i) { return anchors.value({0, 0, box, i}); };
        if (zero) {  // the anchor in corner form, in single precision
          const float half = static_cast<float>(a(axis + 2)) * 0.5f;
          return static_cast<double>(corner < 2 ? static_cast<float>(a(axis)) - half
                                                : static_cast<float>(a(axis)) + half);
        }
        const double centre = t(axis) * a(axis + 2) + a(axis), size = std::exp(t(axis + 2)) * a(axis + 2);
        return corner < 2 ? centre - size / 2 : centre + size / 2;
      });
      EXPECT_LE(error, zero ? 0 : 1e-4) << signature;
    }
  }
}

TEST(Boxes, DecodingRefusesOperandsThatAreTooSmall) {
  const TensorSpec rows{"ff", {1, 2, 6, 4}};
  const HostTensor encodings = HostTensor::random(rows, 1), anchors = HostTensor::random({"ff", {1, 1, 6, 4}}, 2);
  const HostTensor scales = HostTensor::from_values({"ff", {1, 1, 1, 4}}, {1, 1, 1, 1});
  struct Case {
    HostTensor encodings, anchors, scales;
    bool logs;
  };
  // Each case spoils one operand and leaves the other two valid, so the refusal can be traced to
  // it. Only the wrong coordinate count is expected to log.
  const Case kCases[] = {
      {HostTensor::random({"ff", {1, 2, 6, 5}}, 1), anchors, scales, true},
      {encodings, HostTensor::random({"ff", {1, 1, 5, 4}}, 2), scales, false},
      {encodings, anchors, HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1, 1, 1}), false},
  };
  for (const Case& c : kCases) {
    const LogCapture log;
    const OpRun run = run_op("DecodeBbox@ff*4", {rows}, {c.encodings, c.anchors, c.scales});
    EXPECT_EQ(run.status, kShapeMismatch) << &c - kCases;
    // The sizes must be checked before the first write, or a refused run would leave a partial
    // result.
    EXPECT_TRUE(untouched(run.output())) << &c - kCases;
    EXPECT_EQ(log.contains("decode_bbox:70::ERROR:Expected boxes to have 4 coordinates"), c.logs) << &c - kCases;
  }
}

}  // namespace
}  // namespace vrek::testing

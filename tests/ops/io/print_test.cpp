/*
 * Runs the print ops under a log capture and compares the text they write. printed does both steps
 * and returns the log, and control packs the number 42, the level, the values in a line and the
 * decimals into the second operand of PPrint_id.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string printed(const std::string& signature, const std::vector<HostTensor>& operands) {
  // The capture has to exist before the op runs, and its text is taken before it goes out of
  // scope.
  const LogCapture log;
  EXPECT_EQ(run_op(signature, {}, operands).status, 0);
  return log.text();
}

HostTensor control(double level, double wrap, double precision) {
  return HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {42, level, wrap, precision});
}

TEST(PPrint, LogsEveryValueOfAnyRankWithItsCoordinates) {
  // Real values are printed, not codes: 1.5 is stored as 1.5 / 0.5 + 10 = 13.
  EXPECT_THAT(printed("PPrint@t", {HostTensor::from_values({"CB", {1, 2, 1, 1}, {10, 0.5f}}, {1.5, -2})}),
              HasSubstr("pprint:28:[0x0x0x0]: 1.500000\npprint:28:[0x1x0x0]: -2.000000\n"));
  EXPECT_THAT(printed("PPrint@t", {HostTensor::from_values({"f5f", {2, 1, 1, 1, 2}}, {1, 2, 3, 4})}),
              HasSubstr("[1x0x0x0]: 3.000000\npprint:28:[1x0x0x1]: 4.000000\n"));
  EXPECT_THAT(printed("PPrint@t", {HostTensor::scalar(2.5f)}), HasSubstr("[0x0x0x0]: 2.500000\n"));
}

// Its sizes could make billions of lines, and it has no values to show. Nor has an empty tensor, whatever it claims.
TEST(PPrint, ShowsNoElementsOfAShape) {
  const HostTensor shape = HostTensor::shape({1, 1, 1, 0xFFFFFFF8});
  EXPECT_THAT(printed("PPrint@t", {shape}), Not(HasSubstr("pprint:28:")));
  EXPECT_THAT(printed("PPrint_id@t.fi", {shape, control(1, 0, 2)}),
              HasSubstr("pprint:50:printing #42 (rank=4 1x1x1x4294967288)\n\n\n"));
  EXPECT_THAT(printed("PPrint_id@t.fi", {HostTensor({"fB", {3, 0, 2, 2}}), control(1, 0, 2)}),
              HasSubstr("pprint:50:printing #42 (rank=4 3x0x2x2)\n\n\n"));
}

TEST(PPrintId, LaysOutAMatrixWithFieldsThatFitTheValues) {
  const auto values = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1.5, -12.25, 3});
  // -12.25 is the widest text with 6 characters, so the other values are padded to 6, with two
  // spaces before each field.
  EXPECT_THAT(printed("PPrint_id@t.fi", {values, control(1, 3, 2)}),
              HasSubstr("pprint:50:printing #42 (rank=4 1x1x1x3)\n"
                        "\n[\n  [\n        1.50  -12.25    3.00\n  ]\n]\n\n"));

  // Above the log's level only the heading is left out.
  const std::string wrapped = printed("PPrint_id@t.fi", {values, control(5, 2, 0)});
  // Without decimals 1.5 prints as 2, and -12 sets a width of 3. Three values at two in a line
  // need a second line and one more pair of brackets.
  EXPECT_THAT(wrapped, HasSubstr("\n[\n  [\n    [\n          2  -12\n          3\n    ]\n  ]\n]\n\n"));
  EXPECT_THAT(wrapped, Not(HasSubstr("printing")));
}

}  // namespace
}  // namespace vrek::testing

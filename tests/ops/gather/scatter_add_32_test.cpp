/*
 * Checks integer scatter-add in separate steps: 8- or 16-bit updates gathered into 32-bit sums,
 * data and sums reduced to 8 or 16 bits, and plain changes of width. Each test builds its inputs
 * from raw codes, runs an operator through run_op and compares the output codes with values worked
 * out by hand. The steps are not chained: the reduction takes its sums from the case table, so a
 * gathering error cannot disturb it.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Rows of one index into the rows of a [1, 1, 4, 3] output, three elements a slice.
RecordWords rows_record(uint32_t rows, uint32_t element_bytes) {
  return ScatterNdParams{{1, 1, 4, 3}, 2, 1, element_bytes, {1, 1, rows}}.record();
}

TEST(ScatterAdd32, AccumulatesUpdatesLessTheirZeroIntoSums) {
  for (const char* signature : {"ScatterNd_add.u8_to_u32@fi*2.fB.fi", "ScatterNd_add.u8_to_u32@Fi*2.FB.fi",
                                "ScatterNd_add.u16_to_u32@fi*2.fH.fi", "ScatterNd_add.u16_to_u32@Fi*2.FH.fi"}) {
    const std::string text = signature;
    // The letter after '@' is reused for the index, update and output types, so that the operands
    // match each signature.
    const std::string memory = text.substr(text.find('@') + 1, 1);
    const std::string element = text.find("u8") != std::string::npos ? "B" : "H";
    // Rows 0 and 2 reach row 1; row 1 is outside; row 3 reaches row 3.
    const HostTensor indices = HostTensor::from_codes({memory + "i", {1, 1, 4, 1}}, {1, 4, 1, 3});
    // The offset 10 comes off each code and the step 0.5 plays no part: output row 1 starts with
    // (12 - 10) + (15 - 10) = 7 and ends with (9 - 10) + (0 - 10) = -11.
    const HostTensor updates = HostTensor::from_codes({memory + element, {1, 1, 4, 3}, {10, 0.5f}},
                                                      {12, 10, 9, 50, 60, 70, 15, 20, 0, 11, 11, 11});
    const OpRun run =
        run_op(signature, {{memory + "i", {1, 1, 4, 3}}}, {indices, updates, rows_record(4, element == "B" ? 1 : 2)});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(run.output().codes(), ElementsAre(0, 0, 0, 7, 10, -11, 0, 0, 0, 1, 1, 1)) << signature;
  }
}

TEST(ScatterAdd32, ReducesDataAndSumsByAFixedPointRatio) {
  struct Case {
    // The ratio is the data step over the output step. At -0.5, scaling 3 + 4 would give 9 - 3.5 =
    // 5.5, so the expected 9 shows that the sum is dropped.
    Quantization data, out;
    double code, sum, expected8, expected16;
  } const cases[] = {
      {{0, 1}, {0, 1}, 3, 4, 7, 7},             // ratio 1: data + sum
      {{0, 2}, {0, 1}, 1, 2, 6, 6},             // ratio 2: x = 3 gives 6
      {{0, 1}, {0, 1}, 250, 20, 255, 270},      // 8 bits saturate
      {{0, 1}, {0, 1}, 65530, 20, 255, 65535},  // and 16
      {{0, 1}, {0, 1}, 5, -20, 0, 0},           // a negative total gives 0
      {{4, 1}, {9, 0.5f}, 10, 1, 23, 23},       // (10 + 1 - 4) * 2 + 9
      {{0, 1}, {0, 4}, 6, 0, 2, 2},             // ratio 1/4: 1.5 rounds up
      {{0, 1}, {0, 4}, 5, 0, 1, 1},             // 1.25 rounds down
      // A negative ratio holds no factor and gives the output's zero, however large it is.
      {{0, -0.5f}, {9, 1}, 3, 4, 9, 9},
      {{0, -0x1p100f}, {9, 1}, 3, 4, 9, 9},
  };
  for (const char* signature : {"ScatterNd_add.u32_to_u8@fB*2.fi", "ScatterNd_add.u32_to_u16@FH*2.Fi"}) {
    const std::string text = signature;
    const std::string type = text.substr(text.find('@') + 1, 2);
    for (const Case& test : cases) {
      // 65,530 does not fit 8 bits, so that case runs as 255 + 20 there and still has to saturate.
      const double code = type[1] == 'B' ? std::min(test.code, 255.0) : test.code;
      const OpRun run = run_op(signature, {{type, {1, 1, 1, 1}, test.out}},
                               {HostTensor::from_codes({type, {1, 1, 1, 1}, test.data}, {code}),
                                HostTensor::from_codes({type.substr(0, 1) + "i", {1, 1, 1, 1}}, {test.sum})});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes()[0], type[1] == 'B' ? test.expected8 : test.expected16)
          << signature << " " << test.code << " + " << test.sum;
    }
  }
}

// Narrowing keeps the low byte: 0x0123 gives 0x23, where saturation would give 0xFF. Widening
// fills with zeros, so 0xFF stays 255.
TEST(ScatterAdd32, WidthsChangeWithoutSaturation) {
  const OpRun narrowed = run_op("ScatterNd.16to8@fB.fH", {{"fB", {1, 1, 1, 3}}},
                                {HostTensor::from_codes({"fH", {1, 1, 1, 3}}, {0x0123, 0xFFFF, 7})});
  EXPECT_THAT(narrowed.output().codes(), ElementsAre(0x23, 0xFF, 7));
  const OpRun widened = run_op("ScatterNd.8to16@FH.fB", {{"FH", {1, 1, 1, 2}}},
                               {HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {0xFF, 3})});
  EXPECT_THAT(widened.output().codes(), ElementsAre(0xFF, 3));
}

}  // namespace
}  // namespace vrek::testing

/*
 * Checks the Decimate operator, which keeps the first element of each step of rows and columns and
 * converts it to the output's quantization. decimate() runs a signature, decimated() predicts the
 * output sizes and kept() gives the expected value to largest_error. Several tests also read the
 * captured log, because a fallback to the reference still gives acceptable values and shows only
 * as a warning. The last two tests cover the sizes reported to the caller and the refusals.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The status as the plain integer that a run returns, so that it compares directly with
// OpRun::status.
constexpr int32_t kBadStride = kivra::to_result(kivra::GraphStatus::BadParameter);

OpRun decimate(const std::string& signature, const TensorSpec& out, const HostTensor& in, uint32_t rows,
               uint32_t columns) {
  return run_op(signature, {out}, {in, decimation_strides(rows, columns)});
}

// Rounds up, since a partial last step still keeps its first element: 5 rows in steps of 2 give 3,
// and 9 columns give 5. The steps must not be zero, which is why the refusal test writes its sizes
// out.
Dims decimated(const Dims& dims, uint32_t rows, uint32_t columns) {
  return {dims[0], (dims[1] + rows - 1) / rows, (dims[2] + columns - 1) / columns, dims[3]};
}

// The value of the kept element, in codes of the output.
HostTensor::Formula kept(const HostTensor& in, int rows, int columns, double shift = 0) {
  // Captures the input by reference, so the tensor must outlive the formula. The shift is added to
  // the real value, not to a code, so a caller who thinks in output codes multiplies it by the
  // output step.
  return [&in, rows, columns, shift](const Index& at) {
    return in.value({at[0], at[1] * rows, at[2] * columns, at[3]}) + shift;
  };
}

TEST(Decimate, KeepsTheFirstRowAndColumnOfEachStep) {
  std::vector<double> codes;
  for (int y = 0; y < 5; ++y) {
    // Each code spells its own position, row in the tens and column in the units, so the expected
    // list reads as rows 0, 2, 4 and columns 0 to 8 by twos.
    for (int x = 0; x < 9; ++x) codes.push_back(10 * y + x);
  }
  for (const std::string type : {"cB", "cH", "fB"}) {
    const HostTensor in = HostTensor::from_codes({type, {1, 5, 9, 1}}, codes);
    // Flat bytes go through the generic signature, while the blocked types name their own.
    const std::string signature = type == "fB" ? "Decimate@t*2.s4" : "Decimate@" + type + "*2.s4";
    const OpRun run = decimate(signature, {type, {1, 3, 5, 1}}, in, 2, 2);
    ASSERT_EQ(run.status, 0) << type;
    EXPECT_THAT(run.output().codes(), ElementsAre(0, 2, 4, 6, 8, 20, 22, 24, 26, 28, 40, 42, 44, 46, 48)) << type;
  }
}

// Input zero 100 in steps of 0.3 to output zero 10 in steps of 1: the factor 0.3 is kept with a right shift of 7.
TEST(Decimate, TwoByTwoTruncatesWhereOtherStepsRound) {
  // Code 105 stands for (105 - 100) * 0.3 = 1.5, which is 11.5 in output codes. The 2 by 2 step
  // drops the half and gives 11; the 1 by 2 step rounds it up to 12.
  const HostTensor in = HostTensor::from_codes({"cB", {1, 2, 2, 1}, {100, 0.3f}}, {105, 105, 105, 105});
  const TensorSpec halved{"cB", {1, 1, 1, 1}, {10, 1}}, narrowed{"cB", {1, 2, 1, 1}, {10, 1}};
  EXPECT_THAT(decimate("Decimate@cB*2.s4", halved, in, 2, 2).output().codes(), ElementsAre(11));
  EXPECT_THAT(decimate("Decimate@cB*2.s4", narrowed, in, 1, 2).output().codes(), ElementsAre(12, 12));
}

TEST(Decimate, BytesAgreeWithTheValuesOfEveryBatchForAnyStepsAndStart) {
  struct Case {
    uint32_t rows, columns;
    Dims pad = {};
  };
  const Case kCases[] = {{1, 2},
                         {2, 2},
                         {3, 2},
                         {5, 2},
                         {2, 1},
                         {1, 1},
                         {3, 3},
                         {2, 3},
                         {2, 2, {0, 3, 5, 0}},
                         {1, 2, {0, 1, 0, 0}},
                         {4, 1, {0, 0, 7, 0}}};
  const Quantization in_quant{100, 0.3f};
  const Dims dims{2, 13, 19, 40};
  for (const std::string type : {"cB", "CB"}) {
    for (const Case& c : kCases) {
      const HostTensor in = HostTensor::random({type, dims, in_quant, c.pad}, 1);
      // Padding in front of the data takes a 2 by 2 step off the truncating path, so only the
      // unpadded case expects the shift.
      const bool truncates = c.rows == 2 && c.columns == 2 && c.pad == Dims{};
      // Truncation lands up to one code low, so moving the expectation down by 0.5 centres the
      // error and one tolerance serves both paths: an exact 11.9 gives 11, against an expected
      // 11.4. The last quantization needs no shift, as its factor 0.3 / 0.05 = 6 takes whole codes
      // to whole codes.
      for (const auto& [quant, shift, tolerance] :
           {std::tuple{in_quant, 0.0, 0.0}, {{10, 1}, truncates ? -0.5 : 0.0, 0.51}, {{128, 0.05f}, 0.0, 0.51}}) {
        SCOPED_TRACE(::testing::Message() << type << " case " << &c - kCases << " offset " << quant.offset);
        const LogCapture log;
        const std::string name = type == "CB" ? "Decimate.tcm@CB*2.s4" : "Decimate@cB*2.s4";
        const OpRun run = decimate(name, {type, decimated(dims, c.rows, c.columns), quant}, in, c.rows, c.columns);
        ASSERT_EQ(run.status, 0);
        EXPECT_LE(run.output().largest_error(kept(in, c.rows, c.columns, shift * quant.step)), tolerance);
        // Correct values alone would not show that the specialised path ran; the missing warning
        // does.
        EXPECT_FALSE(log.contains("using reference"));
      }
    }
  }
}

TEST(Decimate, SixteenBitElementsAreCopiedBitForBit) {
  struct Case {
    uint32_t rows, columns;
    Dims pad = {};
  };
  const Case kCases[] = {{1, 2}, {2, 2}, {2, 1}, {3, 3}, {2, 3}, {2, 2, {0, 1, 2, 0}}};
  const Dims dims{2, 11, 10, 35};
  for (const std::string type : {"cH", "CH", "ce", "Ce", "cg", "Cg"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << type << " case " << &c - kCases);
      // Input and output share one quantization, because a copy of the bits is right only then.
      // The fallback cases below show that a changed offset or step sends cH to the reference.
      const HostTensor in = HostTensor::random({type, dims, {300, 0.5f}, c.pad}, 2);
      const std::string name = std::isupper(type[0]) ? "Decimate.tcm@" : "Decimate@";
      const OpRun run = decimate(name + type + "*2.s4", {type, decimated(dims, c.rows, c.columns), {300, 0.5f}}, in,
                                 c.rows, c.columns);
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.output().largest_error(kept(in, c.rows, c.columns)), 0);
    }
  }
}

TEST(Decimate, FallsBackToTheReferenceWithAWarning) {
  struct Case {
    std::string type;
    Quantization in, out;
    uint32_t rows, columns;
    Dims pad;
    bool warns;
  };
  // The first four cases bracket the ratio of input step to output step: 64 is too large and 63.9
  // is not, 1/256 is accepted and 1/257 is too small. The others vary padding, steps and
  // quantization by type. For cH, front padding of 8 rows and 4 columns stays on the fast path,
  // while one padded row sends ce to the reference.
  const Case kCases[] = {
      {"cB", {0, 64}, {0, 1}, 3, 2, {}, true},
      {"cB", {0, 63.9f}, {0, 1}, 3, 2, {}, false},
      {"cB", {0, 1}, {0, 256}, 3, 2, {}, false},
      {"cB", {0, 1}, {0, 257}, 3, 2, {}, true},
      {"cB", {5, 1}, {7, 1}, 3, 2, {0, 0, 0, 5}, true},
      {"cH", {5, 1}, {5, 2}, 2, 2, {}, true},
      {"cH", {5, 1}, {6, 1}, 2, 2, {}, true},
      {"cH", {5, 1}, {5, 1}, 1, 3, {}, true},
      {"cH", {5, 1}, {5, 1}, 2, 2, {0, 8, 4, 0}, false},
      {"ce", {}, {}, 2, 2, {0, 1, 0, 0}, true},
      {"cg", {}, {}, 3, 3, {}, false},
  };
  const Dims dims{2, 7, 9, 3};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - kCases);
    const HostTensor in = HostTensor::random({c.type, dims, c.in, c.pad}, 3);
    // Has to exist before the run, or the warning would be missed.
    const LogCapture log;
    const OpRun run = decimate("Decimate@" + c.type + "*2.s4", {c.type, decimated(dims, c.rows, c.columns), c.out}, in,
                               c.rows, c.columns);
    ASSERT_EQ(run.status, 0);
    // Holds for both kinds of case: the reference must be as accurate as the path it replaces.
    EXPECT_LE(run.output().largest_error(kept(in, c.rows, c.columns)), 0.51);
    EXPECT_EQ(log.contains("decimate:126:WARNING:Decimate "), c.warns);
  }
}

TEST(Decimate, TheGenericFormRequantizesAnyTypes) {
  // A step of 0.25 is a power of two, so each input value is exact in float and the error can be
  // required to be 0.
  const HostTensor in = HostTensor::random({"fB", {3, 6, 7, 5}, {30, 0.25f}}, 4);
  const LogCapture log;
  const OpRun run = decimate("Decimate@t*2.s4", {"ff", {3, 2, 4, 5}}, in, 3, 2);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error(kept(in, 3, 2)), 0);
  EXPECT_TRUE(log.contains("decimate:126:WARNING:Decimate"));
}

// An output prepared larger, flat or in blocks, reaches the caller in the sizes of what was kept.
TEST(Decimate, TheGenericFormGivesItsOutputTheKeptSizes) {
  const HostTensor in = HostTensor::random({"cB", {2, 5, 9, 3}, {7, 0.5f}}, 6);
  const Dims kept_dims{2, 3, 5, 3};
  for (const TensorSpec& out : {TensorSpec{"ff", {2, 4, 6, 3}}, TensorSpec{"cB", {2, 3, 5, 4}, {7, 0.5f}}}) {
    SCOPED_TRACE(out.type + ::testing::PrintToString(out.dims));
    // The graph is built by hand because the test needs the sizes left in the bindings after
    // execution, not just the values.
    GraphWriter graph;
    graph.output(graph.op("Decimate@t*2.s4", out, {graph.preset(in), graph.constant(decimation_strides(2, 2))}));
    const Inspector inspector(graph);
    Bindings bindings = inspector.bind();
    ASSERT_EQ(inspector.loaded().execute(bindings), 0);
    // Read after execute(), which replaces the prepared sizes with the kept ones.
    EXPECT_EQ(Dims(bindings.outputs[0].dims, bindings.outputs[0].dims + bindings.outputs[0].rank), kept_dims);
    // Delivered flat and row-major in those sizes.
    const TensorSpec delivered{out.type == "cB" ? "fB" : out.type, kept_dims, out.quant};
    ByteVector bytes = bindings.read_outputs()[0].storage();
    // Row-major data in the kept sizes fills the front of the buffer, so cutting the tail off
    // leaves exactly the elements to compare. For the float output that is 90 of the 144 prepared.
    bytes.resize(Geometry(delivered).storage_bytes());
    EXPECT_EQ(HostTensor::from_storage(delivered, bytes).largest_error(kept(in, 2, 2)), 0);
  }
}

TEST(Decimate, RefusesAZeroStepAndAnOutputOfOtherSizes) {
  struct Case {
    std::string signature;
    Dims out;
    uint32_t rows, columns;
    int32_t status;
  };
  const Dims dims{2, 5, 9, 3};
  // The kept sizes are {2, 3, 5, 3}. The first four cases have those sizes and a zero step; the
  // rest have valid steps and one dimension too small.
  const Case kCases[] = {
      {"Decimate@cB*2.s4", {2, 3, 5, 3}, 0, 2, kBadStride},
      {"Decimate@cB*2.s4", {2, 3, 5, 3}, 2, 0, kBadStride},
      {"Decimate@cH*2.s4", {2, 3, 5, 3}, 0, 2, kBadStride},
      {"Decimate@t*2.s4", {2, 3, 5, 3}, 2, 0, kBadStride},
      {"Decimate@cB*2.s4", {2, 3, 4, 3}, 2, 2, kShapeMismatch},
      {"Decimate@cB*2.s4", {1, 3, 5, 3}, 2, 2, kShapeMismatch},
      {"Decimate@ce*2.s4", {2, 2, 5, 3}, 2, 2, kShapeMismatch},
      // The generic form takes the kept sizes, but only within the storage of its output.
      {"Decimate@t*2.s4", {2, 3, 4, 3}, 2, 2, kShapeMismatch},
      {"Decimate@t*2.s4", {1, 3, 5, 3}, 2, 2, kShapeMismatch},
  };
  for (const Case& c : kCases) {
    // The type follows the nine characters of "Decimate@". The generic form names none, so it is
    // run with cB.
    const std::string type = c.signature.substr(9, 2) == "t*" ? "cB" : c.signature.substr(9, 2);
    const HostTensor in = HostTensor::random({type, dims}, 5);
    const HostTensor strides = HostTensor::shape({1, c.rows, c.columns, 1});
    EXPECT_EQ(run_op(c.signature, {{type, c.out}}, {in, strides}).status, c.status) << &c - kCases;
  }
}

}  // namespace
}  // namespace vrek::testing

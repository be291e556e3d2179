/*
 * Copies a graph input, or a part of it, into an op's output and checks values, element order and
 * refusals. run_input builds the operands from plain dimensions and runs one op on one source;
 * range_of cuts the expected elements from the source's flat list of codes. The slice tests rest
 * on that flat order: whole rows form one consecutive run that begins at the flattened start less
 * the padding.
 */
#include <gmock/gmock.h>

#include "input_fixture.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Runs one input op on one graph input. Its operands are shapes, with the selector where one is empty.
OpRun run_input(const std::string& signature, const TensorSpec& out, const HostTensor& source,
                const std::vector<Dims>& shapes) {
  std::vector<HostTensor> operands;
  for (const Dims& dims : shapes) operands.push_back(dims.empty() ? input_selector(0) : HostTensor::shape(dims));
  return run_with_inputs(signature, {out}, operands, {source});
}

std::vector<double> range_of(const HostTensor& tensor, size_t first, size_t count) {
  const std::vector<double> codes = tensor.codes();
  return {codes.begin() + first, codes.begin() + first + count};
}

const Dims kUnread = {0, 0, 0, 0};
const std::vector<Dims> kWholeInput = {{}, kUnread, kUnread};

TEST(Input, ConvertsThroughRealValuesButCopiesOneEncoding) {
  // With offset 128 and scale 0.5, 1.25 gives 130.5 and is expected as 130, -3 gives 122, and 1000
  // and -1000 stop at the limits 255 and 0.
  const auto floats = HostTensor::from_values({"ff", {1, 1, 1, 4}}, {1.25, -3, 1000, -1000});
  EXPECT_THAT(run_input("*Input@fB.s4*3.", {"fB", {1, 1, 1, 4}, {128, 0.5f}}, floats, kWholeInput).output().codes(),
              ElementsAre(130, 122, 255, 0));

  const auto codes = HostTensor::from_codes({"fb", {1, 1, 1, 2}, {0, 1}}, {-5, 7});
  EXPECT_THAT(run_input("*Input@fb.s4*3.", {"fb", {1, 1, 1, 2}, {1, 0.5f}}, codes, kWholeInput).output().codes(),
              ElementsAre(-9, 15));

  // 2^24 + 1 has no exact float, so it survives a copy between equal types but becomes 2^24 in an
  // ff output.
  const auto words = HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {16777217});
  EXPECT_THAT(run_input("*Input@t.s4*3.", words.spec(), words, kWholeInput).output().codes(), ElementsAre(16777217));
  EXPECT_THAT(run_input("*Input@t.s4*3.", {"ff", words.dims()}, words, kWholeInput).output().values(),
              ElementsAre(16777216));
}

TEST(Input, FillsAnOutputOfAnyLayoutAndShape) {
  const HostTensor source = HostTensor::random({"fH", {1, 6, 10, 35}, {7, 0.1f}}, 1);
  // Both shapes hold 2100 elements, which keep their flat order through the change of shape,
  // layout and padding.
  const OpRun run = run_input("*Input@t.s4*3.", {"CH", {2, 5, 7, 30}, {7, 0.1f}, {0, 3, 1, 0}}, source, kWholeInput);
  EXPECT_EQ(run.output().codes(), source.codes());
}

TEST(Input, FailsWithoutASourceThatFits) {
  const HostTensor source = HostTensor::random({"fB", {1, 1, 1, 8}}, 1);
  const LogCapture log;
  // The last entry counts from zero, so 9 asks for a tenth input. Further down, a 1 in the third
  // entry selects a persistent state tensor instead.
  EXPECT_EQ(run_input("*Input@t.s4*3.", source.spec(), source, {{0, 0, 7, 9}, kUnread, kUnread}).status, kFailed);
  EXPECT_TRUE(log.contains(":1461::ERROR:Graph does not have 10 inputs\n"));
  EXPECT_TRUE(log.contains("input:44::ERROR:bad input to input_impl.\n"));

  EXPECT_EQ(run_input("*Input@t.s4*3.", source.spec(), source, {{0, 0, 1, 0}, kUnread, kUnread}).status, kFailed);
  EXPECT_TRUE(log.contains("Bad index 0 for graph persistent state tensor"));
  EXPECT_NE(run_input("*Input@t.s4*3.", {"fB", {1, 1, 1, 7}}, source, kWholeInput).status, 0);
}

TEST(InputSlice, TakesRowsOfOneBatch) {
  for (const std::string element : {"B", "b", "h", "H", "f", "i", "l", "s", "e", "g"}) {
    const HostTensor source = HostTensor::random({"f" + element, {2, 10, 3, 5}}, 2);
    const OpRun run = run_input("*InputSlice@F" + element + ".s4*6.", {"F" + element, {1, 4, 3, 5}}, source,
                                {{0, 2, 0, 0}, {1, 8, 0, 0}, kUnread, {}, kUnread, source.dims()});
    // Row 8 less a pad of 2 is row 6 of batch 1, or row 16 of the whole source, at 3 * 5 elements
    // a row.
    EXPECT_EQ(run.output().codes(), range_of(source, 16 * 15, 4 * 15)) << element;
  }
}

TEST(InputSlice, RefusesPaddingAndWhatLiesOutsideTheBuffer) {
  struct Case {
    Dims pad_before, start, source_shape;
    const char* message;
    Dims selector = {};
  };
  // The first two windows cover rows 7 to 10 and -1 to 2 of a source with rows 0 to 9. The fourth
  // claims an eleventh row that the buffer lacks. In the fifth, 2^16 batches of 2^48 elements make
  // an offset of 2^64, which wraps to 0 in 64 bits.
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 7, 0, 0}, {1, 10, 3, 5}, "input:103::ERROR:InputSlice with requested padding\n"},
      {{0, 3, 0, 0}, {0, 2, 0, 0}, {1, 10, 3, 5}, "input:103::ERROR:InputSlice with requested padding\n"},
      {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 10, 3, 5}, "outside its source"},
      {{0, 0, 0, 0}, {0, 7, 0, 0}, {1, 11, 3, 5}, "outside its source"},
      {{0, 0, 0, 0}, {1 << 16, 0, 0, 0}, {1, 1 << 16, 1 << 16, 1 << 16}, "outside its source"},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 10, 3, 5}, "Graph does not have 9 inputs\n", {0, 0, 0, 8}},
  };
  const HostTensor source = HostTensor::random({"fB", {1, 10, 3, 5}}, 3);
  for (const Case& c : cases) {
    const LogCapture log;
    const std::vector<Dims> shapes = {c.pad_before, c.start, kUnread, c.selector, kUnread, c.source_shape};
    EXPECT_EQ(run_input("*InputSlice@FB.s4*6.", {"FB", {1, 4, 3, 5}}, source, shapes).status, kFailed);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

TEST(InputSlice, TakesRangesOfFiveDimensionalSources) {
  const HostTensor source = HostTensor::random({"f5H", {2, 5, 2, 3, 4}}, 4);
  const Dims unread(5, 0);
  // The pad's leading 1 comes off the flattened batch 1 * 5 + 4 = 9, so blocks 8 and 9, of 24
  // elements each, are read.
  const OpRun rows = run_input("*InputSlice@FH.s4.s5*2.s4.s5.s4.", {"FH", {2, 2, 3, 4}}, source,
                               {{1, 0, 0, 0}, {1, 4, 0, 0, 0}, unread, {}, unread, {5, 2, 3, 4}});
  EXPECT_EQ(rows.output().codes(), range_of(source, 8 * 24, 48));

  const TensorSpec block{"F5H", {1, 1, 1, 2, 4}};
  // The start amounts to a flat offset of 120 + 48 + 12 + 0 + 3 = 183, and eight consecutive
  // elements follow. The start in the refused run gives 233, and 233 + 8 is one more than the
  // source's 240.
  EXPECT_EQ(run_input("*Input5D@F5H.s5.s4.", block, source, {{1, 2, 1, 0, 3}, {}}).output().codes(),
            range_of(source, 183, 8));
  EXPECT_EQ(run_input("*Input5D@F5H.s5.s4.", block, source, {{1, 4, 1, 1, 1}, {}}).status, kFailed);
}

}  // namespace
}  // namespace vrek::testing

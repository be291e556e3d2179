/*
 * Runs transposes that are described by a record of strides and counts, and compares each output
 * with the input read through the permutation. A small runner hands the op its input, the record
 * and a permutation tensor, and the tests build records for the different strategies or edit the
 * fields by hand. Bad records must give an error status and leave the output's poison bytes in
 * place. The split of a record into slices is checked first on its numbers and then by comparing
 * sliced runs with a whole one. The last tests cover blocked inputs, where either the permutation
 * or a record within one block decides the order.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <numeric>

#include "ops/transpose/transpose_engine.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Status for a record that can't be carried out, as opposed to kShapeMismatch, for an output whose
// dimensions don't match the record.
constexpr int32_t kRecordFailure = -1;
// Status when the record tensor itself has too few elements; 20 are too few.
constexpr int32_t kShortRecord = 98;

// The flat forms take a permutation as their third input but go by the record. This one is the
// identity, which differs from each permutation tested, so an op that followed it would fail the
// comparisons.
const HostTensor kUnreadPermutation = HostTensor::from_values({"fi", {1, 1, 1, 4}}, {0, 1, 2, 3});

// Output element o of a permutation: coordinate perm[k] of the input is o[k].
Index permuted_source(const Index& o, const std::vector<size_t>& perm) {
  Index source{};
  // With perm {0, 3, 1, 2}, output element {0, 4, 2, 6} comes from input element {0, 2, 6, 4}. The
  // entries of perm must be distinct, or some source coordinate would stay 0.
  for (size_t k = 0; k < perm.size(); ++k) source[perm[k]] = o[k];
  return source;
}

bool storage_untouched(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

OpRun run_record(const std::string& op, const TensorSpec& out, const HostTensor& in, const TransposeRecord& record,
                 uint32_t slices = 1) {
  return run_op(op, {out}, {in, record.record(), kUnreadPermutation}, {.list = RunList::kVector, .slices = slices});
}

TEST(TransposeRecord, EveryStrategyEqualsTheReferenceTranspose) {
  struct Case {
    const char* type;
    Dims in;
    std::vector<size_t> perm;
    int strategy;  // 2 and 3 from a permutation; 4 as a matrix of the last axis against the two before it
  };
  const Case cases[] = {
      {"fB", {2, 3, 4, 5}, {0, 2, 3, 1}, 2}, {"fe", {2, 3, 4, 5}, {3, 1, 2, 0}, 2},
      {"fB", {2, 3, 4, 5}, {1, 0, 2, 3}, 2}, {"Ff", {3, 2, 5, 4}, {0, 1, 3, 2}, 3},
      {"fs", {1, 6, 2, 3}, {2, 0, 1, 3}, 3}, {"fB", {1, 7, 9, 37}, {0, 3, 1, 2}, 4},
      {"FH", {2, 5, 3, 6}, {0, 3, 1, 2}, 4}, {"ff", {1, 3, 5, 9}, {0, 3, 1, 2}, 4},
      {"fi", {1, 4, 4, 3}, {0, 3, 1, 2}, 4},
  };
  for (const Case& c : cases) {
    const TensorSpec spec{c.type, c.in, {3, 0.5f}};
    const HostTensor in = HostTensor::random(spec, 21);
    const uint32_t bytes = uint32_t(Geometry(spec).element_bytes());
    Dims out_dims;
    // Output axis k has the size of input axis perm[k]: {2, 3, 4, 5} under {0, 2, 3, 1} becomes
    // {2, 4, 5, 3}.
    for (const size_t axis : c.perm) out_dims.push_back(c.in[axis]);
    // Strategy 4 takes the two middle axes as one: {2, 5, 3, 6} is a matrix of 5 * 3 = 15 rows by
    // 6 columns, done twice. That is only the same as the permutation {0, 3, 1, 2}, which each
    // strategy 4 case uses.
    TransposeRecord record = c.strategy == 4
                                 ? TransposeRecord::matrix(c.in[1] * c.in[2], c.in[3], bytes, c.in[0], out_dims)
                                 : TransposeRecord::strided(c.in, c.perm, bytes);
    // Strategies 2 and 3 read the same strided layout, so changing the code is enough to send the
    // record down the other path.
    if (c.strategy == 3) record.strategy = 3;
    // A row past the record's count is not read.
    if (c.strategy != 4 && record.rows < 5) record.row[record.rows] = {0, 7, 7};
    // The output keeps the input's zero and step, so codes must move unchanged and can be compared
    // directly.
    TensorSpec out = spec;
    out.dims = out_dims;
    // "*3" covers the output, the input and the record when all three are "fi"; for other types
    // the record is named on its own.
    const std::string op = std::string("Transpose_impl@") + c.type + (c.type == std::string("fi") ? "*3.t" : "*2.fi.t");
    const OpRun run = run_record(op, out, in, record);
    ASSERT_EQ(run.status, 0) << op << " strategy " << c.strategy;
    for_each_index(out_dims, [&](const Index& o) {
      ASSERT_EQ(run.output().code(o), in.code(permuted_source(o, c.perm))) << op << " strategy " << c.strategy;
    });
  }
}

TEST(TransposeRecord, AMatrixOfOddElementsGoesElementByElement) {
  // Three-byte elements: 4 rows by 5 columns of them, as bytes.
  const HostTensor in = HostTensor::random({"fB", {1, 4, 5, 3}}, 2);
  // The builder is called for one-byte elements, and the rows are then rewritten for three: a
  // count, an input step and an output step, in bytes. Element (2, 4) is read at 2 * 15 + 4 * 3 =
  // 42 and written at 2 * 3 + 4 * 12 = 54, its place in an output of 5 by 4 elements.
  TransposeRecord record = TransposeRecord::matrix(4, 5, 1, 1, {1, 5, 4, 3});
  record.row[0].count = 3;
  record.row[1] = {4, 15, 3};
  record.row[2] = {5, 3, 12};
  record.row[3] = {1, 60, 60};
  const OpRun run = run_record("Transpose_impl@fB*2.fi.t", {"fB", {1, 5, 4, 3}}, in, record);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value({0, o[2], o[1], o[3]}); }), 0);
}

TEST(TransposeRecord, CopiesAndPlanesMoveExactlyTheirBytes) {
  std::vector<double> codes(20);
  // Each byte holds its own offset, so the output shows directly where each byte came from.
  std::iota(codes.begin(), codes.end(), 0);
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 20}}, codes);
  const TensorSpec out{"fB", {1, 1, 1, 20}};
  const auto first_bytes = [](const OpRun& run, size_t count) {
    std::vector<double> values = run.output().codes();
    values.resize(count);
    return values;
  };

  const OpRun copy = run_record("Transpose_impl@fB*2.fi.t", out, in, TransposeRecord::copy(6, out.dims));
  ASSERT_EQ(copy.status, 0);
  // One byte more than the copy's six is compared, to catch a write past the end.
  EXPECT_THAT(first_bytes(copy, 7), ElementsAre(0, 1, 2, 3, 4, 5, kPoison));

  // Two rows of 5 bytes from each 10: the even bytes, then the odd ones, and the byte after left alone.
  const OpRun apart =
      run_record("Transpose_impl@fB*2.fi.t", out, in, TransposeRecord::deinterleave(2, 1, 5, 1, out.dims));
  ASSERT_EQ(apart.status, 0);
  EXPECT_THAT(first_bytes(apart, 11), ElementsAre(0, 2, 4, 6, 8, 1, 3, 5, 7, 9, kPoison));

  // Three planes of two 2-byte elements, woven, twice.
  const HostTensor words = HostTensor::from_codes({"fH", {1, 1, 1, 12}}, {0, 1, 10, 11, 20, 21, 2, 3, 12, 13, 22, 23});
  const OpRun woven = run_record("Transpose_impl@fH*2.fi.t", {"fH", {1, 1, 1, 12}}, words,
                                 TransposeRecord::interleave(3, 2, 4, 2, {1, 1, 1, 12}));
  ASSERT_EQ(woven.status, 0);
  EXPECT_THAT(woven.output().codes(), ElementsAre(0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23));
}

TEST(TransposeRecord, RefusesWhatItCannotCarryOut) {
  const TensorSpec spec{"fB", {1, 2, 3, 4}};
  const HostTensor in = HostTensor::random(spec, 5);
  const TransposeRecord good = TransposeRecord::strided(spec.dims, {0, 1, 3, 2}, 1);
  struct Case {
    TransposeRecord record;
    Dims out;
    int32_t status;
    const char* line;
  };
  TransposeRecord bad_code = good;
  bad_code.strategy = 7;
  TransposeRecord too_far = good;
  too_far.row[1].count = 5;  // the output has 4 of them
  TransposeRecord backwards = good;
  // A second pass with steps of -24 would start 24 bytes, a whole tensor, before the first
  // element. Bounds have to be checked below the start as well as past the end.
  backwards.outer = {2, -24, -24};
  TransposeRecord one_past = TransposeRecord::copy(25, {1, 2, 4, 3});  // a byte more than either tensor holds
  TransposeRecord five_planes = TransposeRecord::deinterleave(2, 1, 4, 1, {1, 2, 4, 3});
  five_planes.row[2].count = 5;
  // The two cases with a good record fail on dimensions alone. {1, 2, 3, 4} holds the same 24
  // bytes as the expected {1, 2, 4, 3}, so comparing sizes would not catch it.
  const Case cases[] = {
      {bad_code, {1, 2, 4, 3}, kRecordFailure, "gentranspose:324::ERROR:Bad strategy code 7 for execute_transpose"},
      {too_far, {1, 2, 4, 3}, kRecordFailure, nullptr},
      {backwards, {1, 2, 4, 3}, kRecordFailure, nullptr},
      {five_planes,
       {1, 2, 4, 3},
       kRecordFailure,
       "gentranspose:356::ERROR:Attempted transpose operation with strategy code 5 and output shape"},
      {one_past, {1, 2, 4, 3}, kRecordFailure, "gentranspose:330::ERROR:Transpose record reaches outside its tensors"},
      {good, {1, 2, 3, 4}, kShapeMismatch, nullptr},
      {good, {2, 2, 4, 3}, kShapeMismatch, nullptr},
  };
  for (const Case& c : cases) {
    for (const char* op : {"Transpose_impl@fB*2.fi.t", "Transpose_impl^010@fB*2.fi.t"}) {
      // A new capture for each run, so a line logged by an earlier case can't satisfy this one.
      const LogCapture log(VELKOR_LOG_ERROR);
      const OpRun run = run_record(op, {"fB", c.out}, in, c.record);
      EXPECT_EQ(run.status, c.status) << op;
      EXPECT_TRUE(storage_untouched(run.output())) << op;
      if (c.line != nullptr) {
        EXPECT_TRUE(log.contains(c.line)) << log.text();
      }
    }
  }
  const HostTensor short_record = HostTensor::from_values({"fi", {1, 1, 1, 20}}, std::vector<double>(20, 1));
  const OpRun run = run_op("Transpose_impl@fB*2.fi.t", {{"fB", {1, 2, 4, 3}}}, {in, short_record, kUnreadPermutation});
  EXPECT_EQ(run.status, kShortRecord);
}

TEST(TransposeRecordSliced, SlicesShareTheLargestRow) {
  struct Case {
    uint32_t slices, count;
    std::vector<std::pair<int, int>> ranges;
  };
  // Ranges are the half-open parts of the split row that each slice gets. 10 over 4 slices gives
  // parts of 2, 3, 2 and 3. 20 over 12 gives ten slices two each and leaves the last two empty.
  const Case cases[] = {
      {4, 10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {12, 20, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 16}, {16, 18}, {18, 20}, {}, {}}},
      {3, 2, {{0, 2}, {}, {}}},  // fewer than the slices: slice 0 runs it whole
  };
  for (const Case& c : cases) {
    kivra::TransposeWords words{};
    words[0] = 2, words[1] = 3, words[2] = 1;
    words[6] = 4;
    words[9] = c.count, words[10] = 7, words[11] = 11;  // row 2
    words[12] = c.count, words[13] = 3, words[14] = 5;  // row 3 ties, and the lower row is split
    for (uint32_t i = 0; i < c.slices; ++i) {
      const kivra::TransposeShare share = kivra::share_of(words, i, c.slices);
      const auto [first, end] = c.ranges[i];
      EXPECT_EQ(share.empty, first == end) << c.slices << " slice " << i;
      if (share.empty) continue;
      // Only the split row's count shrinks; the tied row keeps its full count. The offsets move
      // the slice to its first element: slice 1 of 4 takes 2 to 5 of 10, so its count is 3 and it
      // starts 2 * 7 = 14 into the input and 2 * 11 = 22 into the output.
      EXPECT_EQ(share.record[9], end - first) << c.slices << " slice " << i;
      EXPECT_EQ(share.record[12], int(c.count)) << c.slices << " slice " << i;
      EXPECT_EQ(share.in_offset, first * 7);
      EXPECT_EQ(share.out_offset, first * 11);
    }
  }
}

TEST(TransposeRecordSliced, SlicedEqualsWhole) {
  struct Case {
    const char* type;
    Dims in;
    std::vector<size_t> perm;
    bool matrix;
  };
  const Case cases[] = {
      {"fB", {2, 10, 3, 5}, {0, 3, 1, 2}, false},
      {"fe", {20, 3, 2, 4}, {3, 1, 2, 0}, false},
      {"fB", {1, 10, 12, 40}, {0, 3, 1, 2}, true},
  };
  for (const Case& c : cases) {
    const TensorSpec spec{c.type, c.in};
    const HostTensor in = HostTensor::random(spec, 4);
    const uint32_t bytes = uint32_t(Geometry(spec).element_bytes());
    Dims out_dims;
    for (const size_t axis : c.perm) out_dims.push_back(c.in[axis]);
    const TransposeRecord record = c.matrix ? TransposeRecord::matrix(c.in[1] * c.in[2], c.in[3], bytes, 1, out_dims)
                                            : TransposeRecord::strided(c.in, c.perm, bytes);
    const TensorSpec out{c.type, out_dims};
    const std::string op = std::string("Transpose_impl^010@") + c.type + "*2.fi.t";
    const OpRun whole = run_record(op, out, in, record);
    ASSERT_EQ(whole.status, 0) << op;
    // The whole run is checked against the reference first, so that the sliced runs below can be
    // compared with it byte for byte.
    for_each_index(out_dims, [&](const Index& o) {
      ASSERT_EQ(whole.output().code(o), in.code(permuted_source(o, c.perm))) << op;
    });
    // 11 divides no dimension used here, nor a product of them, so those shares can't all be
    // equal.
    for (const uint32_t slices : {2u, 4u, 11u}) {
      const OpRun sliced = run_record(op, out, in, record, slices);
      ASSERT_EQ(sliced.status, 0) << op << " in " << slices;
      EXPECT_EQ(sliced.output().storage(), whole.output().storage()) << op << " in " << slices;
    }
  }
}

TEST(TransposeRecord, BlockedFormsGoByThePermutation) {
  const HostTensor in = HostTensor::random({"CB", {2, 5, 7, 40}, {7, 0.5f}, {0, 3, 5, 0}}, 6);
  const HostTensor perm = HostTensor::from_values({"fi", {1, 1, 1, 4}}, {0, 2, 1, 3});
  // The record is a copy of zero bytes: followed literally, it would move nothing. The right
  // output can only come from the permutation in the third input. The input also starts at row 3
  // and column 5 of its block, so the op has to allow for that offset.
  const OpRun run = run_op("Transpose_impl@CB*2.fi.t", {{"CB", {2, 7, 5, 40}, {7, 0.5f}}},
                           {in, TransposeRecord::copy(0, {2, 7, 5, 40}).record(), perm});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value({o[0], o[2], o[1], o[3]}); }), 0);
}

TEST(SingleCroutonTranspose, ReadsTheBlockThatHoldsTheFirstElement) {
  // 4 rows and 6 columns that start at row 2 and column 1 of their block: rows lie 256 bytes apart and columns 32.
  const HostTensor in = HostTensor::random({"CB", {1, 4, 6, 32}, {5, 1}, {0, 2, 1, 0}}, 8);
  TransposeRecord record;
  record.strategy = 2;
  record.rows = 3;
  record.row[0] = {32, 0, 0};
  record.row[1] = {4, 256, 32};     // input rows become the output's columns
  // Steps count from the first element, not from the block's start. Input row 3, column 2 is read
  // at 3 * 256 + 2 * 32 = 832 and written at 3 * 32 + 2 * 128 = 352, which is row 2, column 3 of
  // the flat output.
  record.row[2] = {6, 32, 4 * 32};  // input columns become the output's rows
  const OpRun run = run_op("Single_crouton_transpose@FB.CB.fi", {{"FB", {1, 6, 4, 32}, {5, 1}}}, {in, record.record()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value({0, o[2], o[1], o[3]}); }), 0);

  // A record that reaches past the block's end is refused.
  record.row[1].count = 7;
  const OpRun beyond =
      run_op("Single_crouton_transpose@FB.CB.fi", {{"FB", {1, 7, 7, 32}, {5, 1}}}, {in, record.record()});
  EXPECT_EQ(beyond.status, kRecordFailure);
  EXPECT_TRUE(storage_untouched(beyond.output()));
}

}  // namespace
}  // namespace vrek::testing

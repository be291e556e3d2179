/*
 * Checks three families of gather ops against reference results computed in plain loops: gathers
 * along axis 2, five-dimensional gathers and lookups along the depth. For the first family an
 * AxisCase describes the shapes, params_of turns it into a parameter record, run_axis_gather
 * executes one variant, and gathered gives the codes to expect. The record travels separately from
 * the tensors, so tests can alter single words of it and see whether the op refuses. Comparisons
 * are made on stored codes rather than real values, and untouched output is recognised by kPoison.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// A gather along axis 2 of data [1, outer, rows, inner]: the output [1, outer, n, inner].
struct AxisCase {
  // Element i of row r in slice o lies at (o * rows + r) * inner + i, so inner is the length of
  // the contiguous chunk that one index copies.
  uint32_t outer, rows, inner;
  std::vector<int32_t> indices;
  // Passed on to the parameter record only; the expected codes don't depend on it.
  bool vector_copy = false;
};

// The expected codes, slice by slice and index by index, with zeros for an index outside 0 .. rows - 1.
std::vector<double> gathered(const AxisCase& test, const std::vector<double>& data) {
  std::vector<double> out;
  for (uint32_t o = 0; o < test.outer; ++o) {
    for (const int32_t index : test.indices) {
      for (uint32_t i = 0; i < test.inner; ++i) {
        // The range test has to come before the subscript: index is added to an unsigned product
        // there, so -1 in slice 0 would wrap to a huge position. A miss yields code 0, which is
        // not the code of 0.0 when the encoding has an offset such as the 9 used below.
        const bool valid = index >= 0 && index < int32_t(test.rows);
        out.push_back(valid ? data[(o * test.rows + index) * test.inner + i] : 0);
      }
    }
  }
  return out;
}

// Indices that visit every row, the first and the last among them, in a scrambled order.
std::vector<int32_t> scrambled(size_t count, int32_t rows) {
  // Needs a count of at least 1 and a positive number of rows, since slot 0 is written
  // unconditionally and rows is a divisor. For example, scrambled(5, 4) first computes 3, 2, 1, 0,
  // 3 and then overwrites the first two slots, giving 0, 3, 1, 0, 3.
  std::vector<int32_t> indices(count);
  for (size_t j = 0; j < count; ++j) indices[j] = int32_t((j * 7 + 3) % rows);
  indices[0] = 0;
  if (count > 1) indices[1] = rows - 1;
  return indices;
}

// The indices lie along the last dimension. Passing them through double loses nothing, as a double
// holds every 32-bit integer exactly, the lowest one included.
HostTensor index_tensor(const std::string& type, const std::vector<int32_t>& indices) {
  return HostTensor::from_codes({type, {1, 1, 1, uint32_t(indices.size())}},
                                std::vector<double>(indices.begin(), indices.end()));
}

// The data's element size is a parameter because one AxisCase runs against variants of different
// widths, while the record counts chunks and strides in bytes.
GatherParams params_of(const AxisCase& test, uint32_t element_bytes) {
  return {.data = {1, test.outer, test.rows, test.inner},
          .axis = 2,
          .element_bytes = element_bytes,
          .index_count = uint32_t(test.indices.size()),
          .vector_copy = test.vector_copy};
}

// Operands go in as data, axis, indices, parameters; types[0] is the output, so the index type is
// types[3]. Output and data share one encoding, which lets codes be compared without conversion.
// The output is sized from the case and not from params, so a test can pass a record that
// disagrees with the tensors.
OpRun run_axis_gather(const Variant& variant, const AxisCase& test, const HostTensor& data, const HostTensor& params) {
  const TensorSpec out = variant.operand(0, {1, test.outer, uint32_t(test.indices.size()), test.inner}, {9, 0.5f});
  return run_op(
      variant.signature, {out},
      {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {2}), index_tensor(variant.types[3], test.indices), params});
}

// The registered variant of one whole signature.
Variant variant_of(const std::string& signature) {
  // Signatures contain pattern characters, so each is escaped to match literally:
  // "Gather@fB*2.fi*3" becomes "Gather@fB\*2\.fi\*3". Unescaped, the star would repeat the B
  // instead of standing for itself.
  std::string expression;
  for (const char c : signature) {
    if (std::string_view("*.^$[](){}+?|\\").find(c) != std::string_view::npos) expression += '\\';
    expression += c;
  }
  const std::vector<Variant> found = variants_matching(expression.c_str());
  // EXPECT is used because the ASSERT macros need a function that returns void. The fallback below
  // keeps found[0] from being read on an empty list.
  EXPECT_EQ(found.size(), 1u) << signature;
  return found.empty() ? Variant{signature, {}} : found[0];
}

// The at sign must follow the name or one of the two suffixes directly, which leaves out
// Gather_5D_ref and Gather_FlatDepth.
std::vector<Variant> axis_gathers() { return variants_matching("Gather(\\.non\\.tcm|\\.no_tcmIn)?@.*"); }

TEST(GatherByAxis, EveryVariantCopiesTheNamedChunksOfEverySlice) {
  // Pins the number of variants, so that a pattern that matches too little can't let the loops
  // below pass without testing anything.
  EXPECT_EQ(axis_gathers().size(), 27u);
  const AxisCase cases[] = {
      {3, 9, 8, scrambled(40, 9)},           // chunks of 8 bytes in 8-bit data, rows 0 and 8 among them
      {2, 5, 12, scrambled(33, 5)},          // chunks of 12 bytes, no flag
      {4, 6, 1, scrambled(10, 6)},           // single elements
      {2, 4, 300, scrambled(5, 4), true},    // the whole-vector copy, chunks longer than a vector
      {1, 70, 3, scrambled(130, 70), true},  // more than two groups of 64 indices
      {1, 3, 2, {2, 2, 0, 0, 1}},            // repeats, and neighbours in either order
  };
  for (const Variant& variant : axis_gathers()) {
    for (const AxisCase& test : cases) {
      const HostTensor data =
          HostTensor::random(variant.operand(1, {1, test.outer, test.rows, test.inner}, {9, 0.5f}), 5);
      const OpRun run = run_axis_gather(variant, test, data, params_of(test, variant.element_bytes(1)).record());
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_EQ(run.output().codes(), gathered(test, data.codes())) << variant.signature << " inner " << test.inner;
    }
  }
}

TEST(GatherByAxis, ABadIndexGivesZerosAndTwoWarningsAndTheGatherSucceeds) {
  struct Case {
    size_t count;
    // The position decides which check reports. Position 100 of 130 falls in the whole group 64 to
    // 127 and is reported as iter 1, while position 66 of 70 lies after the last whole group and
    // is reported with its value.
    size_t bad_position;
    int32_t bad_value;
    std::string first_line;
  } const cases[] = {
      {130, 100, 70, "gather.cc:538:WARNING:Indice in iter 1 is out of range (0, 69). Saving this index"},
      {70, 66, 70, "gather.cc:548:WARNING:Index 70 is out of range (0, 69). Saving this index"},
      // The first index after the last whole group is checked on its own.
      {70, 64, 70, "gather.cc:548:WARNING:Index 70 is out of range (0, 69). Saving this index"},
      {70, 3, -1, "gather.cc:538:WARNING:Indice in iter 0 is out of range (0, 69)."},
      {5, 4, -2147483647 - 1, "gather.cc:548:WARNING:Index -2147483648 is out of range (0, 69)."},
  };
  const std::string out_of_bounds =
      "gather.cc:340:WARNING:\n\n\nWARNING!!! In gather_out_of_bounds - model has index values out of bounds - "
      "gathering 0's for all bad indices!!!\n";
  for (const char* signature : {"Gather@fB*2.fi*3", "Gather@FH*2.fi.Fi.fi", "Gather.non.tcm@Fi*2.fi*3"}) {
    const Variant variant = variant_of(signature);
    for (const Case& test : cases) {
      AxisCase gather{2, 70, 3, scrambled(test.count, 70)};
      // Replaced after scrambling, so this is the only index out of range in the list.
      gather.indices[test.bad_position] = test.bad_value;
      const HostTensor data = HostTensor::random(variant.operand(1, {1, 2, 70, 3}, {9, 0.5f}), 3);
      // A new capture for each run, opened before the op starts, keeps the messages of earlier
      // cases out of the text.
      const LogCapture log;
      const OpRun run = run_axis_gather(variant, gather, data, params_of(gather, variant.element_bytes(1)).record());
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes(), gathered(gather, data.codes())) << signature;
      const std::string text = log.text();
      const size_t first = text.find(test.first_line), second = text.find(out_of_bounds);
      EXPECT_NE(first, std::string::npos) << text;
      EXPECT_LT(first, second) << text;
      // The search starts beyond the matched line, which contains the phrase itself. The closing
      // warning says "out of bounds" and so doesn't count. The data has two slices, so a check
      // repeated for each slice would show here.
      EXPECT_EQ(text.find("out of range", first + 1 + test.first_line.size()), std::string::npos) << "one check line";
    }
  }
}

TEST(GatherByAxis, NoIndicesOrNoSlicesWriteNothing) {
  const Variant variant = variant_of("Gather@fB*2.fi*3");
  const HostTensor data = HostTensor::random({"fB", {1, 2, 4, 3}}, 1);
  for (const std::vector<uint32_t>& counts : {std::vector<uint32_t>{0, 2}, {5, 0}}) {
    // The tensors keep room for five indices and two slices; only the record says zero, so a stray
    // write would land in poisoned storage and be seen.
    AxisCase test{2, 4, 3, scrambled(5, 4)};
    RecordWords words;
    std::vector<uint32_t> record = params_of(test, 1).record().values();
    record[0] = counts[0];
    record[2] = counts[1];
    const OpRun run = run_axis_gather(variant, test, data, words.words(record).tensor());
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().storage(), ::testing::Each(kPoison));
  }
}

TEST(GatherByAxis, ARecordThatDoesNotFitItsTensorsIsRefusedBeforeAnyWrite) {
  const Variant variant = variant_of("Gather@FH*2.fi*3");
  // With the two-byte elements used below, the fitting record starts 5, 6, 2, 24: chunks of 3 x 2
  // bytes and strides of 4 rows x 6. The data holds 2 x 24 = 48 bytes and the output 2 x 5 x 6 =
  // 60. Three slices would thus read 72 bytes, and chunks of 12 would write 120.
  const AxisCase test{2, 4, 3, scrambled(5, 4)};
  const HostTensor data = HostTensor::random(variant.operand(1, {1, 2, 4, 3}), 1);
  // Words: count, chunk bytes, outer, stride bytes, unused, vector copy, single element.
  const std::vector<std::pair<size_t, uint32_t>> changes[] = {
      {{1, 0}},                              // no chunk
      {{3, 23}},                             // a stride that is not a multiple of the chunk
      {{0, 6}},                              // more indices than the index tensor holds
      {{2, 3}},                              // more slices than the data holds
      {{3, 30}},                             // slices longer than the data holds
      {{1, 12}, {3, 24}},                    // chunks that overrun the output
      {{2, 0x80000001u}, {3, 0x80000000u}},  // a product that wraps in 32 bits
  };
  for (const auto& change : changes) {
    // Rebuilt for each change, so no alteration carries over into the next case.
    std::vector<uint32_t> record = params_of(test, 2).record().values();
    for (const auto& [word, value] : change) record[word] = value;
    const OpRun run = run_axis_gather(variant, test, data, RecordWords().words(record).tensor());
    EXPECT_EQ(run.status, kShapeMismatch) << change[0].first;
    EXPECT_THAT(run.output().storage(), ::testing::Each(kPoison));
  }
  // These are the values of the fitting record, so only its length can cause the refusal.
  EXPECT_EQ(run_axis_gather(variant, test, data, RecordWords().words({{5, 6, 2, 24, 0, 0}}).tensor()).status,
            kShapeMismatch)
      << "a record of six words";
}

// Rows of data [4, 2, 3, 2, 5] along one of its first four axes.
TEST(Gather5D, GathersAlongTheGivenAxisWithZerosForBadIndices) {
  const Dims dims = {4, 2, 3, 2, 5};
  const HostTensor data = HostTensor::random({"f5B", dims, {3, 0.5f}}, 2);
  const std::vector<double> codes = data.codes();
  // 0 and 1 are valid on all four axes and 7 on none of them, so one list serves every axis.
  const std::vector<int32_t> indices = {1, 0, 7, 1, -1};
  for (const int32_t axis : {0, 1, 2, 3}) {
    Dims out_dims = dims;
    out_dims[axis] = uint32_t(indices.size());
    std::vector<double> expected;
    uint32_t at[5];
    // The loops run with the last dimension fastest, the order in which codes() lists the output,
    // so push_back alone puts each code in place.
    for (at[0] = 0; at[0] < out_dims[0]; ++at[0])
      for (at[1] = 0; at[1] < out_dims[1]; ++at[1])
        for (at[2] = 0; at[2] < out_dims[2]; ++at[2])
          for (at[3] = 0; at[3] < out_dims[3]; ++at[3])
            for (at[4] = 0; at[4] < out_dims[4]; ++at[4]) {
              uint32_t from[5];
              std::copy(at, at + 5, from);
              // Along the gathered axis, the output coordinate is a position in the index list;
              // the other coordinates carry over to the data unchanged.
              const int32_t index = indices[at[axis]];
              if (index < 0 || index >= int32_t(dims[axis])) {
                expected.push_back(0);
                continue;
              }
              from[axis] = uint32_t(index);
              size_t flat = 0;
              // Flattens with the data's dimensions, not the output's. For from = {1, 0, 2, 1, 3},
              // flat goes 1, 2, 8, 17, 88.
              for (size_t d = 0; d < 5; ++d) flat = flat * dims[d] + from[d];
              expected.push_back(codes[flat]);
            }
    const LogCapture log;
    const OpRun run =
        run_op("Gather_5D_ref@f5B*2.fi*2", {{"f5B", out_dims, {3, 0.5f}}},
               {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(axis)}), index_tensor("fi", indices)});
    ASSERT_EQ(run.status, 0) << axis;
    EXPECT_EQ(run.output().codes(), expected) << axis;
    EXPECT_TRUE(log.contains(":WARNING:Index 7 is out of range (0, " + std::to_string(dims[axis] - 1) + ")")) << axis;
  }
}

TEST(Gather5D, AnAxisOutsideTheFirstFourIsRefusedWithItsLine) {
  // The shapes would suit a gather of two indices along axis 0, which leaves the axis operand as
  // the only thing to refuse.
  const HostTensor data = HostTensor::random({"f5B", {4, 1, 1, 1, 3}}, 2);
  for (const int32_t axis : {4, -1}) {
    const LogCapture log;
    const OpRun run =
        run_op("Gather_5D_ref@f5B*2.fi*2", {{"f5B", {2, 1, 1, 1, 3}}},
               {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(axis)}), index_tensor("fi", {0, 1})});
    EXPECT_EQ(run.status, kivra::to_result(kivra::GraphStatus::Failed));
    EXPECT_THAT(run.output().storage(), ::testing::Each(kPoison));
    EXPECT_TRUE(log.contains("gather.cc:730::ERROR:Axis is " + std::to_string(axis) + ", should be 0")) << log.text();
  }
}

TEST(GatherFlatDepth, LooksUpEachIndexByteInItsPixelsRow) {
  struct Case {
    uint32_t depth;
    std::vector<int32_t> indices;
  } const cases[] = {
      {100, {-5, 0, 99, 100, 127, 128, 200, 255, 300, 7}},  // bytes at or beyond the depth read 0
      {256, {0, 127, 128, 255, 256, -1, 129}},              // both halves of a full table
      {20, scrambled(300, 20)},                             // more indices than a byte can count
  };
  for (const char* signature : {"Gather_FlatDepth@fB*2.fi*2", "Gather_FlatDepth@FB*2.fi*2"}) {
    const Variant variant = variant_of(signature);
    for (const Case& test : cases) {
      const uint32_t n = uint32_t(test.indices.size());
      const HostTensor data = HostTensor::random(variant.operand(1, {2, 3, 2, test.depth}, {5, 1}), 4);
      const std::vector<double> codes = data.codes();
      std::vector<double> expected;
      for (size_t pixel = 0; pixel < 12; ++pixel) {
        for (const int32_t index : test.indices) {
          // Indices saturate to a byte before the depth is checked. At depth 100, -5 becomes 0 and
          // reads the row's first entry, while 300 becomes 255 and gives code 0. At depth 256, 256
          // becomes 255 and reads the last entry.
          const int32_t entry = std::clamp(index, 0, 255);
          expected.push_back(entry < int32_t(test.depth) ? codes[pixel * test.depth + entry] : 0);
        }
      }
      const OpRun run =
          run_op(signature, {variant.operand(0, {2, 3, 2, n}, {5, 1})},
                 {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}), index_tensor("fi", test.indices)});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes(), expected) << signature << " depth " << test.depth;
    }
  }
}

// Every slice does the whole gather: none may see the indices that another is still narrowing, which here would
// name bytes far beyond the rows.
TEST(GatherFlatDepth, SlicesGatherAlike) {
  std::vector<int32_t> indices;
  // Mixes three kinds: huge values that saturate to 255, values below zero that saturate to 0, and
  // rows' own positions 0 to 99. So k = 0, 1, 2 give 2,000,000,000, -1 and 2.
  for (int32_t k = 0; k < 4096; ++k) indices.push_back(k % 3 == 0 ? 2'000'000'000 - k : k % 3 == 1 ? -k : k % 100);
  const HostTensor data = HostTensor::random({"fB", {1, 16, 16, 100}}, 4);
  const std::vector<double> codes = data.codes();
  std::vector<double> expected;
  for (size_t pixel = 0; pixel < 16 * 16; ++pixel) {
    // The shorter test is enough here because no index falls in 100 to 255: whatever isn't huge is
    // below the depth of 100.
    for (const int32_t index : indices) expected.push_back(index > 255 ? 0 : codes[pixel * 100 + std::max(index, 0)]);
  }
  // Whether slices overlap depends on timing, so one passing run would prove little.
  for (int round = 0; round < 20; ++round) {
    const OpRun run =
        run_op("Gather_FlatDepth@fB*2.fi*2", {{"fB", {1, 16, 16, 4096}}},
               {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}), index_tensor("fi", indices)}, {.slices = 4});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.output().codes(), expected) << "round " << round;
  }
}

TEST(GatherFlatDepth, AnOutputOfOtherPixelsIsRefused) {
  const HostTensor data = HostTensor::random({"fB", {1, 2, 2, 8}}, 4);
  // The first shape has six pixels against the data's four; the second has the right pixels but a
  // depth of 3 for two indices.
  for (const Dims& out : {Dims{1, 2, 3, 2}, Dims{1, 2, 2, 3}}) {
    const OpRun run = run_op("Gather_FlatDepth@fB*2.fi*2", {{"fB", out}},
                             {data, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}), index_tensor("fi", {1, 2})});
    EXPECT_EQ(run.status, kShapeMismatch);
  }
}

}  // namespace
}  // namespace vrek::testing

/*
 * Runs the families of GatherNd mostly on data whose codes are their own element numbers, so that
 * an output shows which elements were copied. Many cases list the element number at which an
 * expected slice starts, and slices_from expands that list into codes. typed_variants splits the
 * typed forms by operand count into those told the ranks and those that infer the lead from the
 * output's size. Later tests cover the forms on any types, transposed indices, and offsets or rows
 * fixed beforehand. Families differ on bad tuples: the ranked and transposed ones fail, while the
 * others write zeros and log it.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace gather_nd_cases {

using ::testing::Each;

HostTensor int_scalar(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// Data whose codes are their own element numbers (modulo 250, to fit every element type).
HostTensor numbered(const TensorSpec& spec) {
  std::vector<double> codes(spec.element_count());
  // Codes repeat from element 250 on, so they tell elements apart only within 250 of each other;
  // slices_from wraps in the same way.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = double(i % 250);
  return HostTensor::from_codes(spec, codes);
}

HostTensor index_values(const std::string& type, Dims dims, const std::vector<int32_t>& values, Quantization q = {}) {
  // The values are the stored codes, and q does not alter them: to mean 2 under a zero offset of
  // 128 the caller passes 130.
  return HostTensor::from_codes({type, std::move(dims), q}, std::vector<double>(values.begin(), values.end()));
}

// The codes of `count` elements of numbered data from each of `firsts` on.
std::vector<double> slices_from(const std::vector<int>& firsts, int count) {
  std::vector<double> codes;
  for (const int first : firsts) {
    // Firsts {12, 0} with a count of 3 give 12, 13, 14, 0, 1, 2.
    for (int e = 0; e < count; ++e) codes.push_back(double((first + e) % 250));
  }
  return codes;
}

std::vector<double> first_codes(const HostTensor& tensor, size_t count) {
  const std::vector<double> codes = tensor.codes();
  // Cut to the tensor's size, so a short output shows up as a mismatch rather than a read past its
  // end.
  return {codes.begin(), codes.begin() + std::ptrdiff_t(std::min(count, codes.size()))};
}

Variant only_variant(const std::string& signature) {
  std::string expression;
  for (const char c : signature) {
    // The lookup takes a regular expression, so characters special to it are escaped:
    // GatherNd@fB*2.fi*4 becomes GatherNd@fB\*2\.fi\*4 and matches itself alone.
    if (std::string_view("*.^$[](){}+?|\\").find(c) != std::string_view::npos) expression += '\\';
    expression += c;
  }
  const std::vector<Variant> found = variants_matching(expression.c_str());
  EXPECT_EQ(found.size(), 1u) << signature;
  // The fallback has no types, so it will not do for code that reads types[2], such as
  // has_8bit_indices.
  return found.empty() ? Variant{signature, {}} : found[0];
}

// Types are listed output first, then data, then indices, so the variant must have at least three.
bool has_8bit_indices(const Variant& variant) { return variant.types[2].back() == 'B'; }

// ---------------------------------------------------------------------------------------------------------------------
// Told the ranks.

struct RankedCase {
  // Shapes are filled up from the left with ones: a [5, 3] matrix is {1, 1, 5, 3} with a data_rank
  // of 2. The output must hold firsts.size() * slice elements.
  Dims data, indices, out;
  int32_t batch_dims, data_rank, index_rank;
  std::vector<int32_t> values;
  std::vector<int32_t> tuple_dims;  // the dimension that each tuple value indexes, to wrap -1 for 8-bit indices
  std::vector<int> firsts;          // the element number at which each expected slice starts
  int slice;
};

// In the third case the tuple at (1, 1) is -1, the last of 4, so its slice starts at 1 * 4 * 2 + 3
// * 2 = 14. In the second, the pair (2, 1) is element 2 * 3 + 1 = 7.
const RankedCase kRankedCases[] = {
    // Rows of a [5, 3] matrix; -1 is the last row.
    {{1, 1, 5, 3}, {1, 1, 4, 1}, {1, 1, 4, 3}, 0, 2, 2, {4, 0, -1, 2}, {5}, {12, 0, 12, 6}, 3},
    // Single elements of the same matrix.
    {{1, 1, 5, 3}, {1, 2, 2, 2}, {1, 2, 2, 1}, 0, 2, 3, {0, 0, 4, 2, -1, -1, 2, 1}, {5, 3}, {0, 14, 14, 7}, 1},
    // One batch dimension: the tuple at (h, w) with value v copies data (0, h, v, :).
    {{1, 3, 4, 2}, {1, 3, 2, 1}, {1, 3, 2, 2}, 1, 3, 3, {1, 3, 0, -1, 2, 2}, {4}, {2, 6, 8, 14, 20, 20}, 2},
    // Whole planes of a rank-4 tensor.
    {{3, 2, 2, 2}, {1, 1, 2, 1}, {2, 2, 2, 2}, 0, 4, 2, {2, 0}, {3}, {16, 0}, 8},
};

OpRun run_ranked(const Variant& variant, const RankedCase& test, std::vector<int32_t> values) {
  if (has_8bit_indices(variant)) {
    for (size_t i = 0; i < values.size(); ++i) {
      // A stored byte cannot be negative, so -1 is replaced by the coordinate it stands for. The
      // remainder finds the place within the tuple: with tuple_dims {5, 3}, the pair (-1, -1)
      // becomes (4, 2), and the expected slices stay the same.
      if (values[i] < 0) values[i] += test.tuple_dims[i % test.tuple_dims.size()];
    }
  }
  // The order is fixed by the op: data, indices, batch dimensions, data rank, index rank.
  const std::vector<HostTensor> inputs = {
      numbered(variant.operand(1, test.data)), index_values(variant.types[2], test.indices, values),
      int_scalar(test.batch_dims), int_scalar(test.data_rank), int_scalar(test.index_rank)};
  return run_op(variant.signature, {variant.operand(0, test.out)}, inputs);
}

// The typed forms of GatherNd with `operands` operands.
std::vector<Variant> typed_variants(size_t operands) {
  std::vector<Variant> found = variants_matching("GatherNd(\\.tcm)?@.*");
  // The operand count includes the output. Forms whose data is t are dropped because the reference
  // tests below run them with other expectations.
  std::erase_if(found, [&](const Variant& v) { return v.types.size() != operands || v.types[1] == "t"; });
  return found;
}

// One output and five inputs, as run_ranked passes them.
std::vector<Variant> ranked_variants() { return typed_variants(6); }

TEST(GatherNdRanked, EveryVariantCopiesTheSlicesThatTheTuplesName) {
  EXPECT_EQ(ranked_variants().size(), 12u);
  for (const Variant& variant : ranked_variants()) {
    for (const RankedCase& test : kRankedCases) {
      const OpRun run = run_ranked(variant, test, test.values);
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_EQ(run.output().codes(), slices_from(test.firsts, test.slice)) << variant.signature;
    }
  }
}

TEST(GatherNdRanked, RanksThatDoNotFitAreRefusedBeforeAnyWrite) {
  // A slice has data_rank - batch_dims - tuple dimensions, which is 1 - 0 - 2 = -1 in the first
  // case. In the second, indices of rank 2 have a single dimension of positions before the tuple,
  // too few for two batch dimensions.
  struct Case {
    int32_t batch_dims, data_rank, index_rank;
    uint32_t tuple;
  } const cases[] = {
      {0, 1, 2, 2},                 // a slice rank of -1
      {2, 4, 2, 1},                 // more batch dimensions than the indices have positions
      {-1, 3, 2, 1}, {0, 5, 2, 1},  // ranks beyond four
      {0, 2, 0, 1},  {0, 4, 2, 5},  // tuples of five
  };
  for (const Case& test : cases) {
    const LogCapture log;
    const OpRun run = run_op(
        "GatherNd@fH*2.fi*4", {{"fH", {1, 1, 1, 8}}},
        {numbered({"fH", {1, 2, 2, 2}}), index_values("fi", {1, 1, 1, test.tuple}, std::vector<int32_t>(test.tuple, 0)),
         int_scalar(test.batch_dims), int_scalar(test.data_rank), int_scalar(test.index_rank)});
    EXPECT_EQ(run.status, kShapeMismatch) << test.batch_dims << " " << test.data_rank << " " << test.index_rank;
    EXPECT_TRUE(log.contains("gather_nd.cc:434::ERROR:invalid combination of indices and input rank! Exiting..."));
    // An untouched output shows that the check comes ahead of the copying.
    EXPECT_THAT(run.output().storage(), Each(kPoison));
  }
}

TEST(GatherNdRanked, ATupleOutsideTheDataFailsTheExecutionAndNamesIt) {
  const RankedCase& rows = kRankedCases[0];
  const RankedCase& elements = kRankedCases[1];
  struct Case {
    const RankedCase& geometry;
    std::vector<int32_t> values;
    std::string line;
  } const cases[] = {
      {rows,
       {4, 0, 5, 7},
       "w: 2 access data out-of-bound of input! Try to access [0, 0, 5, 0] with in_shape: [1, 1, 5, 3]"},
      {rows, {-6, 0, 1, 2}, "w: 0 access data out-of-bound of input! Try to access [0, 0, -1, 0]"},
      // A column beyond its dimension whose flat offset would still lie inside the data.
      {elements,
       {0, 0, 4, 2, 1, 3, 2, 1},
       "b: 0, h: 1, w: 0 access data out-of-bound of input! Try to access [0, 0, 1, 3]"},
  };
  for (const char* signature : {"GatherNd@fB*2.fi*4", "GatherNd.tcm@Ff*2.fi*4"}) {
    for (const Case& test : cases) {
      const LogCapture log;
      const OpRun run = run_ranked(only_variant(signature), test.geometry, test.values);
      EXPECT_EQ(run.status, kBadInput);
      EXPECT_TRUE(log.contains("gather_nd.cc:258::ERROR:Index set at b: 0, h: ")) << log.text();
      EXPECT_TRUE(log.contains(test.line)) << log.text();
      // In the first case tuple 3 is bad as well, with value 7, but the run ends at tuple 2.
      EXPECT_FALSE(log.contains("w: 3 access")) << "it stops at the first";
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// Told only the batch dimensions: the lead follows from the output's size.

std::vector<Variant> inferred_variants() { return typed_variants(4); }

TEST(GatherNdInferred, TheOutputSizeFindsTheLeadAndBadTuplesGiveZeros) {
  // The lead is the number of data dimensions that stand before those the tuple indexes. In the
  // pairs case, 4 output elements for 2 tuples leave slices of 2, which fits lead 1 in {1, 3, 4,
  // 2}; the pair (2, 3) then starts at (2 * 4 + 3) * 2 = 22. A -1 is not wrapped here, unlike in
  // the ranked forms.
  struct Case {
    Dims data, indices, out;
    std::vector<int32_t> values;
    std::vector<int> firsts;  // -1 for a slice of zeros
    int slice;
  } const cases[] = {
      // Data [5, 3] in four dimensions: the lead is 2 and each tuple copies one row.
      {{1, 1, 5, 3}, {1, 1, 4, 1}, {1, 1, 4, 3}, {4, 0, 2, 1}, {12, 0, 6, 3}, 3},
      {{1, 1, 5, 3}, {1, 1, 4, 1}, {1, 1, 4, 3}, {4, 5, -1, 1}, {12, -1, -1, 3}, 3},
      // No lead fits an output of 5: each tuple takes one element.
      {{1, 2, 3, 4}, {1, 1, 2, 1}, {1, 1, 1, 5}, {3, 1}, {3, 1}, 1},
      // Pairs into data [3, 4, 2] with lead 1: rows of two.
      {{1, 3, 4, 2}, {1, 1, 2, 2}, {1, 1, 2, 2}, {2, 3, 0, 1}, {22, 2}, 2},
      // Data [4, 5, 3] with lead 1: each tuple copies a whole plane, from its start whatever its position.
      {{1, 4, 5, 3}, {1, 1, 4, 1}, {1, 1, 4, 15}, {3, 0, 2, 1}, {45, 0, 30, 15}, 15},
  };
  EXPECT_EQ(inferred_variants().size(), 29u);
  for (const Variant& variant : inferred_variants()) {
    for (const auto& test : cases) {
      // Stored bytes cannot hold the -1, and here it must stay a bad tuple, so these variants skip
      // the case instead of wrapping the value.
      if (has_8bit_indices(variant) && std::ranges::any_of(test.values, [](int32_t v) { return v < 0; })) continue;
      const LogCapture log;
      const OpRun run = run_op(variant.signature, {variant.operand(0, test.out)},
                               {numbered(variant.operand(1, test.data)),
                                index_values(variant.types[2], test.indices, test.values), int_scalar(0)});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> expected;
      for (const int first : test.firsts) {
        const std::vector<double> slice =
            first < 0 ? std::vector<double>(size_t(test.slice), 0) : slices_from({first}, test.slice);
        expected.insert(expected.end(), slice.begin(), slice.end());
      }
      // Compares just what the tuples produce: where no lead fits, the output has 5 elements and
      // the two tuples account for the first 2.
      EXPECT_EQ(first_codes(run.output(), expected.size()), expected) << variant.signature;
      const size_t bad = size_t(std::ranges::count(test.firsts, -1));
      const std::string warning = "gather_nd.cc:200:WARNING:Index set at b: 0, h: 0, w: ";
      size_t lines = 0;
      for (size_t at = log.text().find(warning); at != std::string::npos; at = log.text().find(warning, at + 1))
        ++lines;
      // Each bad tuple has its own line, so the count must match exactly; a valid tuple that
      // warned would fail this too.
      EXPECT_EQ(lines, bad) << log.text();
    }
  }
}

TEST(GatherNdInferred, EightBitIndicesAreTheirStoredBytes) {
  // The indices carry a zero offset of 128, but this form does not subtract it: byte 255 is
  // element 255, not 127. The reference forms further down do subtract it.
  const OpRun run =
      run_op("GatherNd@fB*3.fi", {{"fB", {1, 1, 1, 2}}},
             {numbered({"fB", {1, 1, 300, 1}}), index_values("fB", {1, 1, 2, 1}, {255, 3}, {128, 1}), int_scalar(0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(5, 3)) << "element 255 of data numbered modulo 250";
}

TEST(GatherNdInferred, TuplesOfNoneOrFiveValuesAreRefused) {
  const LogCapture log;
  // The data has four dimensions, so a tuple of five values cannot index it even though the values
  // are 0.
  const OpRun run =
      run_op("GatherNd@fi*4", {{"fi", {1, 1, 1, 4}}},
             {numbered({"fi", {1, 2, 2, 2}}), index_values("fi", {1, 1, 1, 5}, {0, 0, 0, 0, 0}), int_scalar(0)});
  EXPECT_EQ(run.status, kShapeMismatch);
  EXPECT_TRUE(log.contains("gather_nd.cc:384::ERROR:invalid combination of indices and input rank!"));
  EXPECT_THAT(run.output().storage(), Each(kPoison));
}

// ---------------------------------------------------------------------------------------------------------------------
// The reference, on any types: tuple values count from the data's first dimension.

TEST(GatherNdReference, CopiesBlocksThroughTheRealValuesOfEitherEncoding) {
  // Data [6, 1, 5, 3] in 8 bits (step 0.5, offset 3) into 16 bits (step 0.25, offset 0): code q becomes 2 (q - 3).
  const TensorSpec data_spec{"fB", {6, 1, 5, 3}, {3, 0.5f}};
  std::vector<double> data_codes(data_spec.element_count());
  // The pattern repeats after 40 elements and a block has 15, so the six blocks start at different
  // codes (10, 25, 40, 15, 30, 45) and a wrong block is noticed.
  for (size_t e = 0; e < data_codes.size(); ++e) data_codes[e] = double(10 + e % 40);
  const HostTensor data = HostTensor::from_codes(data_spec, data_codes);
  struct Case {
    std::string signature;
    HostTensor indices;
    std::vector<int> blocks;  // -1 for the output's zero
  } const cases[] = {
      {"GatherNd@t*2.fi*4", index_values("fi", {1, 1, 4, 1}, {5, 0, 2, 2}), {5, 0, 2, 2}},
      {"GatherNd@t*2.Fi.fi", index_values("Fi", {1, 1, 4, 1}, {1, 6, -1, 3}), {1, -1, -1, 3}},
      // Stored bytes 130, 128, 133, 129 with zero offset 128 stand for 2, 0, 5, 1.
      {"GatherNd@t*2.fB.fi*3", index_values("fB", {1, 1, 4, 1}, {130, 128, 133, 129}, {128, 1}), {2, 0, 5, 1}},
      {"GatherNd@t*2.FB.fi", index_values("FB", {1, 1, 4, 1}, {130, 128, 133, 140}, {128, 1}), {2, 0, 5, -1}},
  };
  for (const Case& test : cases) {
    std::vector<HostTensor> inputs = {data, test.indices, int_scalar(0)};
    // These signatures end in two more scalar operands, which must be supplied for the operand
    // count to match. Ranks that make no sense show that the result does not depend on them.
    if (test.signature.ends_with("fi*3") || test.signature.ends_with("fi*4")) {
      inputs.push_back(int_scalar(-7));  // ranks that this form does not read
      inputs.push_back(int_scalar(99));
    }
    const LogCapture log;
    const OpRun run = run_op(test.signature, {{"fH", {4, 1, 5, 3}, {0, 0.25f}}}, inputs);
    ASSERT_EQ(run.status, 0) << test.signature;
    std::vector<double> expected;
    for (const int block : test.blocks) {
      // A block is the 5 * 3 = 15 elements behind one value of the first dimension, so block 2
      // starts at element 30. A -1 expects code 0, the output's offset.
      for (int e = 0; e < 15; ++e) expected.push_back(block < 0 ? 0 : 2 * (data_codes[size_t(block * 15 + e)] - 3));
    }
    EXPECT_EQ(run.output().codes(), expected) << test.signature;
    // The message must appear when a block is missing and must be absent when none is.
    EXPECT_EQ(log.contains("lies outside the input; gathering 0's"), std::ranges::count(test.blocks, -1) > 0);
  }
}

TEST(GatherNdReference, BatchCoordinatesComeFromThePosition) {
  // In the first case, the pair (2, 0) at b = 0 starts at 2 * 2 = 4, and the pair (1, 0) at b = 1
  // starts at 6 + 2 = 8. In the second, (0, 2) and (1, 1) start at 2 * 20 = 40 and 60 + 20 = 80.
  // Both sets of data have fewer than 250 elements, so their codes are unique.
  struct Case {
    Dims data, indices, out;
    std::vector<int32_t> values;
    std::vector<int> firsts;
    int slice;
  } const cases[] = {
      // Pairs at [2, 1, 1] into data [2, 3, 1, 2]: the pair (v, u) at b takes data (b, v, u, :).
      {{2, 3, 1, 2}, {2, 1, 1, 2}, {2, 1, 1, 2}, {2, 0, 1, 0}, {4, 8}, 2},
      // Single values at [1, 1, 2] into data [2, 3, 4, 5]: two leading dimensions stand before the positions, so the
      // value v at w takes data (w, v, :, :).
      {{2, 3, 4, 5}, {1, 1, 2, 1}, {1, 2, 4, 5}, {2, 1}, {40, 80}, 20},
  };
  for (const Case& test : cases) {
    const OpRun run =
        run_op("GatherNd@t*2.fi*2", {{"fi", test.out}},
               {numbered({"fi", test.data}), index_values("fi", test.indices, test.values), int_scalar(1)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes(), slices_from(test.firsts, test.slice));
  }
}

// At rank 5 a tuple may name all five axes: each picks one element, written at (0, 0, b, h, w).
TEST(GatherNdReference, TuplesOfFiveNameSingleElementsOfFiveAxes) {
  std::vector<double> counting(48);
  // Counting from 1 keeps the first element distinct from a zero fill. The tuple (1, 1, 0, 1, 2)
  // is element 24 + 12 + 0 + 3 + 2 = 41 and so holds 42; (0, 0, 1, 0, 1) is element 7 and holds 8.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = double(i + 1);
  const OpRun run = run_op("GatherNd@t*2.fi*2", {{"f5i", {1, 1, 1, 1, 2}}},
                           {HostTensor::from_codes({"f5i", {2, 2, 2, 2, 3}}, counting),
                            index_values("fi", {1, 1, 2, 5}, {1, 1, 0, 1, 2, 0, 0, 1, 0, 1}), int_scalar(0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(42, 8));
}

// ---------------------------------------------------------------------------------------------------------------------
// Transposed indices (Bi, Hi, K, N).

std::vector<Variant> transposed_variants() { return variants_matching("GatherNd\\.idxT@.*"); }

OpRun run_transposed(const Variant& variant, const std::vector<int32_t>& values) {
  const uint32_t n = uint32_t(values.size());
  // The n one-value tuples lie along the last dimension, {1, 1, 1, n}, where the ranked forms take
  // {1, 1, n, 1}. The output still has one row of 3 per tuple.
  return run_op(variant.signature, {variant.operand(0, {1, 1, n, 3})},
                {numbered(variant.operand(1, {1, 1, 5, 3})), index_values(variant.types[2], {1, 1, 1, n}, values),
                 int_scalar(0), int_scalar(2), int_scalar(2)});
}

std::vector<int32_t> row_numbers(size_t count) {
  std::vector<int32_t> values(count);
  // Runs through the five rows in the order 1, 4, 2, 0, 3, so neighbouring tuples name different
  // rows. With more than two tuples, the third becomes -1, the last row.
  for (size_t n = 0; n < count; ++n) values[n] = int32_t((n * 3 + 1) % 5);
  if (count > 2) values[2] = -1;
  return values;
}

TEST(GatherNdTransposed, EveryVariantCopiesRowsInBlocksOfSixtyFourAndTheRest) {
  EXPECT_EQ(transposed_variants().size(), 10u);
  for (const Variant& variant : transposed_variants()) {
    // Takes in a lone tuple, a partial block, one and two full blocks, and 70 = 64 + 6, a full
    // block with a remainder.
    for (const size_t count : {1, 40, 64, 128, 70}) {
      const std::vector<int32_t> values = row_numbers(count);
      const OpRun run = run_transposed(variant, values);
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<int> firsts;
      for (const int32_t v : values) firsts.push_back(3 * (v < 0 ? v + 5 : v));
      EXPECT_EQ(run.output().codes(), slices_from(firsts, 3)) << variant.signature << " " << count;
    }
  }
}

TEST(GatherNdTransposed, TheFirstBadTupleFailsWithTheLineOfItsBlockAndHalf) {
  // Each block splits into halves of 32 tuples. A partial block finishes its first half before the
  // second, so 3 is reported before 35. A full block alternates between them: 37 is the sixth of
  // its half and 6 the seventh of the other, so 37 is reached first, while 5 precedes 37 at the
  // same place. Tuple 66 is the third of the remainder after 64.
  struct Case {
    size_t count;
    std::vector<size_t> bad;
    std::string line;
  } const cases[] = {
      {40, {35}, "gather_nd.cc:719::ERROR:Index set at b: 0, h: 0, w: 35 access data out-of-bound"},
      {40, {3, 35}, "gather_nd.cc:710::ERROR:Index set at b: 0, h: 0, w: 3 access"},
      {40, {32}, "gather_nd.cc:719::ERROR:Index set at b: 0, h: 0, w: 32 access"},  // the first of the second half
      // Full blocks take their two halves in turn, so tuple 37 comes before tuple 6.
      {64, {37, 6}, "gather_nd.cc:620::ERROR:Index set at b: 0, h: 0, w: 37 access"},
      {64, {5, 37}, "gather_nd.cc:613::ERROR:Index set at b: 0, h: 0, w: 5 access"},
      {70, {66}, "gather_nd.cc:710::ERROR:Index set at b: 0, h: 0, w: 66 access"},
  };
  const Variant variant = only_variant("GatherNd.idxT@FH*2.Fi.fi*3");
  for (const Case& test : cases) {
    std::vector<int32_t> values = row_numbers(test.count);
    // With 5 rows, -6 wraps to -1, which prints as 4294967295 in unsigned 32 bits. The bound of 15
    // is the 5 * 3 elements of the data.
    for (const size_t bad : test.bad) values[bad] = -6;
    const LogCapture log;
    EXPECT_EQ(run_transposed(variant, values).status, kBadInput);
    EXPECT_TRUE(log.contains(test.line)) << log.text();
    EXPECT_TRUE(log.contains("(offset, length) = (4294967295, 3), max access bound: 15")) << log.text();
    // First and last occurrence coincide, so one bad tuple is reported even when two are present.
    EXPECT_EQ(log.text().find("out-of-bound"), log.text().rfind("out-of-bound")) << "one line";
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// Offsets and rows worked out when the graph was prepared.

TEST(GatherNdConstantOffsets, EveryVariantCopiesItsSlicesAndZerosThoseOutside) {
  const std::vector<Variant> variants = variants_matching("GatherNd\\.constIdx(\\.tcm)?@.*");
  EXPECT_EQ(variants.size(), 10u);
  for (const Variant& variant : variants) {
    // The indices are flat element offsets, and the last operand is the slice length. With 4 * 5 =
    // 20 elements, 15 is the last start that fits a slice of 5, and 16 is the first that does not.
    // Offset 13 takes elements 13 to 17, across two rows, so a start need not fall on a row. A -1
    // is outside, not counted from the end.
    struct Case {
      std::vector<int32_t> offsets;
      std::vector<int> firsts;
    } const cases[] = {{{0, 7, 15}, {0, 7, 15}}, {{13}, {13}}, {{16, 2, -1}, {-1, 2, -1}}};
    for (const Case& test : cases) {
      const uint32_t count = uint32_t(test.offsets.size());
      const LogCapture log;
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, count, 5})},
                               {numbered(variant.operand(1, {1, 1, 4, 5})),
                                index_values("fi", {1, 1, 1, count}, test.offsets), int_scalar(5)});
      ASSERT_EQ(run.status, 0) << variant.signature;
      std::vector<double> expected;
      for (const int first : test.firsts) {
        const std::vector<double> slice = first < 0 ? std::vector<double>(5, 0) : slices_from({first}, 5);
        expected.insert(expected.end(), slice.begin(), slice.end());
      }
      EXPECT_EQ(run.output().codes(), expected) << variant.signature;
      EXPECT_EQ(log.contains("lies outside the input; gathering 0's"), std::ranges::count(test.firsts, -1) > 0);
    }
  }
}

// An output that lies over its data takes each slice as the data holds it when the slice is copied, earlier slices
// included.
TEST(GatherNdConstantOffsets, InPlaceCopiesEachSliceFromTheDataAsItStands) {
  // The first slice writes 2, 3, 4 over elements 0 to 2, leaving 2, 3, 4, 3, 4, 5, 6, 7. The
  // second then reads 3, 4, 3 from offset 1 and writes them to elements 3 to 5; from the original
  // data it would have been 1, 2, 3. Two slices of 3 leave the last two elements alone.
  GraphWriter graph;
  const TensorId data =
      graph.preset(HostTensor::from_values({"fi", {1, 1, 1, 8}}, {0, 1, 2, 3, 4, 5, 6, 7}), {.scattered = true});
  const TensorId offsets = graph.preset(index_values("fi", {1, 1, 1, 2}, {2, 1}), {.scattered = true});
  const TensorId length = graph.preset(int_scalar(3), {.scattered = true});
  graph.op_with_outputs("GatherNd.constIdx@fi*4", {{{"fi", {1, 1, 1, 8}}, {.alias_of = data}}},
                        {data, offsets, length});
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run[data].values(), std::vector<double>({2, 3, 4, 3, 4, 3, 6, 7}));
}

TEST(GatherNdBlockRows, EveryVariantCopiesWholeDepthVectorsAtStorageCoordinates) {
  const std::vector<Variant> variants = variants_matching("GatherNd\\.constIdx_crt2flat.*");
  EXPECT_EQ(variants.size(), 16u);
  // Rows (b, h, w, unused): (9, 3) lies in block row 1, block column 1.
  const std::vector<int32_t> rows = {0, 9, 3, 0, 0, 1, 0, 7, 0, 15, 2, 0, 0, 16, 0, 0};
  for (const Variant& variant : variants) {
    for (const uint32_t depth : {8u, 32u, 40u, 70u}) {
      for (const uint32_t top : {0u, 1u}) {
        // Each element holds its storage coordinates.
        const TensorSpec spec = variant.operand(1, {1, 16 - top, 4, depth}, {}, {0, top, 0, 0});
        const HostTensor data = HostTensor::from_formula(
            spec, [&](const Index& at) { return double(((at[1] + int(top)) * 4 + at[2]) * 100 + at[3]); });
        const LogCapture log;
        const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, 4, depth})},
                                 {data, index_values("fi", {1, 1, 4, 4}, rows), int_scalar(int32_t(depth))});
        ASSERT_EQ(run.status, 0) << variant.signature;
        std::vector<double> expected;
        for (size_t r = 0; r < 4; ++r) {
          for (uint32_t d = 0; d < depth; ++d) {
            // Testing h is enough here, since b is 0 and w is below 4 in each of the rows.
            const bool inside = rows[r * 4 + 1] < 16;
            expected.push_back(inside ? double((rows[r * 4 + 1] * 4 + rows[r * 4 + 2]) * 100 + int(d)) : 0);
          }
        }
        EXPECT_EQ(run.output().codes(), expected) << variant.signature << " depth " << depth << " top " << top;
        EXPECT_TRUE(log.contains("Row 3 names (0, 16, 0) outside the input")) << log.text();
      }
    }
  }
}

TEST(GatherNdBlockRows, ADepthOtherThanTheDataHoldsIsUnsupported) {
  const LogCapture log;
  const OpRun run =
      run_op("GatherNd.constIdx_crt2flat.aligned@fi.ci.fi*2", {{"fi", {1, 1, 1, 40}}},
             {numbered({"ci", {1, 8, 2, 40}}), index_values("fi", {1, 1, 1, 4}, {0, 1, 1, 0}), int_scalar(41)});
  EXPECT_EQ(run.status, kUnsupported);
  EXPECT_TRUE(log.contains("gather_nd.cc:349::ERROR:Unsupported configuration for crouton2flat gatherND"));
  EXPECT_THAT(run.output().storage(), Each(kPoison));
}

}  // namespace gather_nd_cases
}  // namespace vrek::testing

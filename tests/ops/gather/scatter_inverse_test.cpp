/*
 * Checks two operators that build their output row by row from data rows and update rows.
 * ScatterInverse copies rows as one stream of run-encoded words directs, while
 * ScatterNDInverse_Add adds listed update rows to a data row, with a second tensor of counts
 * dividing the list among the output rows. The tests mostly fill their tensors through
 * numbered_rows, run the operator and work out the expected codes on the host from the same
 * inputs. Streams and lists that are malformed or reach outside a tensor have to end in kFailed.
 */
#include <gmock/gmock.h>

#include <optional>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace scatter_inverse_cases {

using Sources = std::vector<std::optional<uint32_t>>;

constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);
constexpr uint32_t kRow = 3;  // elements a row

// Codes climb from first to first + 99 and start again, which stays below 256 for every first used
// here. As 100 and kRow share no factor, a row's codes come back only 100 rows later, so
// neighbouring rows differ.
HostTensor numbered_rows(const TensorSpec& spec, double first) {
  std::vector<double> codes(spec.element_count());
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = first + double(i % 100);
  return HostTensor::from_codes(spec, codes);
}

HostTensor words_of(const std::vector<uint32_t>& words, const std::string& type = "fi") {
  return RecordWords().words(words).tensor(type.c_str());
}

// Output row r from update row sources[r], or the data row where there is none.
std::vector<double> rows_from(const Sources& sources, const std::vector<double>& data,
                              const std::vector<double>& updates) {
  std::vector<double> out;
  for (size_t r = 0; r < sources.size(); ++r) {
    // The condition asks whether a source is present, not whether it is nonzero: a source of 0
    // takes update row 0.
    for (uint32_t e = 0; e < kRow; ++e)
      out.push_back(sources[r] ? updates[*sources[r] * kRow + e] : data[r * kRow + e]);
  }
  return out;
}

OpRun run_inverse(const Variant& variant, uint32_t rows, const HostTensor& stream) {
  // The row length goes in as the float 3.7 while the expected rows have 3 elements, so the
  // fraction must be cut; rounding would give 4. The 16 update rows set the bound that the failing
  // streams below step over.
  return run_op(variant.signature, {variant.operand(0, {1, 1, rows, kRow})},
                {numbered_rows(variant.operand(1, {1, 1, rows, kRow}), 0), stream,
                 numbered_rows(variant.operand(3, {1, 1, 16, kRow}), 100),
                 HostTensor::from_values({"ff", {1, 1, 1, 1}}, {kRow + 0.7})});
}

TEST(ScatterInverse, EveryVariantFollowsItsRunEncodedStream) {
  const std::vector<Variant> variants = variants_matching("ScatterInverse@.*");
  // The count is pinned because the loop below would silently pass over a variant that no longer
  // matches the pattern.
  EXPECT_EQ(variants.size(), 14u);
  // Read as signed, 0xFFFFFFFD is -3 and keeps three data rows. The stride wraps at 2^23:
  // 8,388,606 is 2^23 - 2, hence -2. Words written by hand pin the encoding itself, independently
  // of RunEncodedRows.
  const struct {
    Sources sources;
    std::vector<uint32_t> words;  // by hand where they state the encoding, else from the sources
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, 7}, {0xFFFFFFFD, 7}},  // keep 3, then update row 7
      // (NOT w) >> 8 = 4: a contiguous run of five from row 10.
      {{10, 11, 12, 13, 14}, {0xFFFFFBFF, 10}},
      // (NOT w) AND 0xFF = 1 and (NOT w) >> 8 = 8,388,606: three rows from 9 at a stride of -2.
      {{9, 7, 5}, {0x800001FE, 9}},
      {{2, std::nullopt, 15, 0, 1, 2, 3, std::nullopt, std::nullopt, 4, 6, 8, 10, 12, 0}, {}},
  };
  for (const Variant& variant : variants) {
    for (const auto& test : cases) {
      const HostTensor stream =
          test.words.empty() ? RunEncodedRows::from_sources(test.sources).words().tensor(variant.types[2].c_str())
                             : words_of(test.words, variant.types[2]);
      const uint32_t rows = uint32_t(test.sources.size());
      const OpRun run = run_inverse(variant, rows, stream);
      ASSERT_EQ(run.status, 0) << variant.signature;
      // These two must repeat the shapes and first codes that run_inverse uses, or the expected
      // rows come from other tensors than the operator saw.
      const HostTensor data = numbered_rows(variant.operand(1, {1, 1, rows, kRow}), 0);
      const HostTensor updates = numbered_rows(variant.operand(3, {1, 1, 16, kRow}), 100);
      EXPECT_EQ(run.output().codes(), rows_from(test.sources, data.codes(), updates.codes())) << variant.signature;
    }
  }
}

TEST(ScatterInverse, ALongKeepCopiesAThousandRows) {
  const Variant variant = variants_matching("ScatterInverse@fH\\*2\\.fi\\.fH\\.t")[0];
  // 0xFFFFFF00 takes its count from the next word, here 1000. Data codes lie in 0 to 99 and update
  // codes in 100 to 147, so a stray update row would show.
  const OpRun run = run_inverse(variant, 1000, words_of({0xFFFFFF00, 1000}));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().codes(), numbered_rows({"fH", {1, 1, 1000, kRow}}, 0).codes());
}

TEST(ScatterInverse, BadEncodingsAndStreamsThatLeaveTheTensorsFail) {
  const struct {
    std::vector<uint32_t> words;
    // The first three texts include the place in scatter_inverse.cc that logs the error, so an
    // edit there that shifts it needs a matching change here.
    std::string line;
  } cases[] = {
      {{0xFFFFFFFE, 0xFFFFFF00}, "scatter_inverse.cc:82::ERROR:Bad run encoding"},  // a long keep without its count
      {{3, 0xFFFFFBFF}, "scatter_inverse.cc:82::ERROR:Bad run encoding"},           // a run without its first row
      {{0x800000FF, 2}, "scatter_inverse.cc:82::ERROR:Bad run encoding"},           // a strided form with a run's byte
      {{16}, "Run encoding at output row 0 reaches outside its tensors"},           // beyond the update rows
      {{0xFFFFFFFE, 0xFFFFFF00, 5}, "Run encoding at output row 2 reaches outside its tensors"},  // beyond the output
      {{1, 0x800001FE, 1}, "Run encoding at output row 1 reaches outside its tensors"},           // rows 1, -1, -3
  };
  const Variant variant = variants_matching("ScatterInverse@fB\\*2\\.fi\\.fB\\.t")[0];
  for (const auto& test : cases) {
    // Several cases expect the same text, so each has a capture of its own, opened before the run.
    const LogCapture log;
    EXPECT_EQ(run_inverse(variant, 4, words_of(test.words)).status, kFailed);
    EXPECT_TRUE(log.contains(test.line)) << log.text();
  }
}

// ---------------------------------------------------------------------------------------------------------------------

OpRun run_add(const std::string& signature, const TensorSpec& out, const HostTensor& data, const SummedRows& lists,
              const HostTensor& updates) {
  // The operand order is data, list of update rows, counts, row length, updates. Here the row
  // length is an integer word, unlike the float that ScatterInverse gets.
  return run_op(signature, {out},
                {data, lists.updates().tensor(), lists.counts().tensor(), RecordWords().word(kRow).tensor(), updates});
}

TEST(ScatterInverseAdd, AListOfMinusOneCopiesTheDataInTheOutputsEncoding) {
  const HostTensor updates = numbered_rows({"fB", {1, 1, 4, kRow}, {3, 0.5f}}, 0);
  // At code 150 a ratio of 1.004 would give 147 x 1.004 + 3 = 150.588, which rounds to 151, so an
  // unchanged 150 shows that the row was copied. With step 0.25 the same code gives 2 x 147 = 294,
  // held at 255.
  struct Case {
    Quantization out;
    std::function<double(double)> expected;
  } const cases[] = {
      {{3, 0.5f}, [](double q) { return q; }},
      {{3, 0.5f / 1.004f}, [](double q) { return q; }},                     // within the tolerance: copied
      {{4, 0.5f}, [](double q) { return q + 1; }},                          // another offset
      {{0, 0.25f}, [](double q) { return std::min(255.0, 2 * (q - 3)); }},  // another step
  };
  // Codes from 3 and from 150, where a step ratio of 1.004 would move them.
  for (const auto& [type, first] : {std::pair{"fB", 3.0}, {"FB", 3.0}, {"fB", 150.0}}) {
    const std::string signature = std::string("ScatterNDInverse_Add@") + type + "*2.fi*3.fB";
    const HostTensor data = numbered_rows({type, {1, 1, 4, kRow}, {3, 0.5f}}, first);
    const std::vector<double> codes = data.codes();
    for (const Case& test : cases) {
      // The count of 5 asks for more than the one-word list holds, yet the run must succeed and
      // copy all four rows: a list of just -1 decides the outcome without the count.
      const OpRun run =
          run_op(signature, {{type, {1, 1, 4, kRow}, test.out}},
                 {data, words_of({0xFFFFFFFF}), words_of({5}), RecordWords().word(kRow).tensor(), updates});
      ASSERT_EQ(run.status, 0) << signature;
      std::vector<double> expected;
      for (const double q : codes) expected.push_back(test.expected(q));
      EXPECT_EQ(run.output().codes(), expected) << signature << " step " << test.out.step;
    }
  }
}

TEST(ScatterInverseAdd, SumsDataRowsWithTheListedUpdateRows) {
  // Counts [2, -1] with the list [4, 6]: row 0 is data row 0 plus update rows 4 and 6, row 1 the data row.
  const SummedRows lists = SummedRows().sum({4, 6}).keep(1);
  for (const Variant& variant : variants_matching("ScatterNDInverse_Add@.*")) {
    const bool halves = variant.types[0].back() == 'e';
    const HostTensor data = numbered_rows(variant.operand(1, {1, 1, 2, kRow}), halves ? 1 : 60);
    const HostTensor updates = numbered_rows(variant.operand(5, {1, 1, 8, kRow}), halves ? 0.5 : 90);
    const OpRun run = run_add(variant.signature, variant.operand(0, {1, 1, 2, kRow}), data, lists, updates);
    ASSERT_EQ(run.status, 0) << variant.signature;
    const std::vector<double> d = data.codes(), u = updates.codes();
    std::vector<double> expected;
    for (uint32_t e = 0; e < kRow; ++e) {
      const double sum = d[e] + u[4 * kRow + e] + u[6 * kRow + e];
      // For the integer types the first sum is 60 + 102 + 108 = 270, which becomes 255 in 8 bits
      // and stays 270 in 16. The other types start at 1 and 0.5 and give 1 + 12.5 + 18.5 = 32,
      // with no cap.
      expected.push_back(halves ? sum : std::min(sum, variant.types[0].back() == 'B' ? 255.0 : 65535.0));
    }
    for (uint32_t e = 0; e < kRow; ++e) expected.push_back(d[kRow + e]);
    EXPECT_EQ(run.output().codes(), expected) << variant.signature;
  }
}

// At equal encodings with zero offset 10 the sums still take the fixed-point steps: the multiplier of a ratio of 1 is
// 2^31 - 1, so the zeros taken off, floor((c + 1) 10 (2^31 - 1) / 2^31), are one short. A count of 0 passes the data
// row through those steps too.
TEST(ScatterInverseAdd, SumsTakeTheFixedPointStepsAtARatioOfOne) {
  const TensorSpec spec{"fB", {1, 1, 3, kRow}, {10, 0.5f}};
  const HostTensor data = numbered_rows(spec, 20), updates = numbered_rows({"fB", {1, 1, 2, kRow}, {10, 0.5f}}, 40);
  const OpRun run =
      run_add("ScatterNDInverse_Add@fB*2.fi*3.fB", spec, data, SummedRows().sum({}).sum({1}).keep(1), updates);
  ASSERT_EQ(run.status, 0);
  const std::vector<double> d = data.codes(), u = updates.codes();
  // Here terms counts the data row as well as the listed rows. The first code is 20 with one term:
  // the scaled total rounds to 20, the zeros come to floor(9.99...) = 9, and 20 + 10 - 9 = 21.
  // With two terms, 23 + 43 = 66 gives 66 + 10 - 19 = 57. The products pass 32 bits, hence
  // int64_t.
  const auto code_of = [](int64_t total, int64_t terms) {
    constexpr int64_t kMultiplier = 2147483647;
    const int64_t scaled = (total * kMultiplier + (int64_t{1} << 30)) >> 31;
    return double(scaled + 10 - terms * 10 * kMultiplier / (int64_t{1} << 31));
  };
  std::vector<double> expected;
  for (uint32_t e = 0; e < kRow; ++e) expected.push_back(code_of(int64_t(d[e]), 1));
  for (uint32_t e = 0; e < kRow; ++e) expected.push_back(code_of(int64_t(d[kRow + e] + u[kRow + e]), 2));
  // The row marked keep skips those steps and stays exact, unlike the first row, whose list is
  // empty.
  for (uint32_t e = 0; e < kRow; ++e) expected.push_back(d[2 * kRow + e]);
  EXPECT_EQ(run.output().codes(), expected);
  EXPECT_EQ(expected[0], d[0] + 1) << "one above the data row";
}

// An output step so fine that the ratio of steps passes 2^40: a sum above the zeros' saturates, one that equals them
// gives the output's zero.
TEST(ScatterInverseAdd, AVastRatioOfStepsSaturatesOrGivesTheZero) {
  const TensorSpec data_spec{"fB", {1, 1, 2, kRow}, {3, 0.5f}}, updates_spec{"fB", {1, 1, 8, kRow}, {3, 0.5f}};
  // The ratio 0.5 / 1e-40 = 5e39 is beyond the largest float, about 3.4e38. If it became infinite,
  // a difference of zero times it would be NaN, which is why the level case below matters.
  const TensorSpec out{"fB", {1, 1, 2, kRow}, {7, 1e-40f}};
  const SummedRows lists = SummedRows().sum({4, 6}).sum({1});
  const OpRun above = run_add("ScatterNDInverse_Add@fB*2.fi*3.fB", out, numbered_rows(data_spec, 60), lists,
                              numbered_rows(updates_spec, 90));
  ASSERT_EQ(above.status, 0);
  EXPECT_THAT(above.output().codes(), ::testing::Each(255.0));
  // With every code at the offset 3, three terms total 9 and their zeros 9, so nothing is left to
  // scale and the output's offset 7 remains.
  const OpRun level =
      run_add("ScatterNDInverse_Add@fB*2.fi*3.fB", out, HostTensor::from_codes(data_spec, {3, 3, 3, 3, 3, 3}), lists,
              HostTensor::from_codes(updates_spec, std::vector<double>(8 * kRow, 3)));
  ASSERT_EQ(level.status, 0);
  EXPECT_THAT(level.output().codes(), ::testing::Each(7.0));
}

// Every slice sums every row, each reading the lists for itself.
TEST(ScatterInverseAdd, SlicesGiveTheRowsOfOne) {
  SummedRows lists;
  // Every row lists three different update rows, such as 0, 1, 2 and then 1, 4, 7. No sum exceeds
  // 99 + 3 x 30 = 189, so saturation cannot mask a row that is added twice or left out.
  for (uint32_t r = 0; r < 2000; ++r) lists.sum({r % 8, (r * 3 + 1) % 8, (r * 5 + 2) % 8});
  const HostTensor data = numbered_rows({"fH", {1, 1, 2000, kRow}}, 0),
                   updates = numbered_rows({"fH", {1, 1, 8, kRow}}, 7);
  const TensorSpec out{"fH", {1, 1, 2000, kRow}};
  const OpRun alone = run_add("ScatterNDInverse_Add@fH*2.fi*3.fH", out, data, lists, updates);
  ASSERT_EQ(alone.status, 0);
  // A result that depends on how the slices interleave may come out right once, so the comparison
  // is repeated.
  for (int round = 0; round < 10; ++round) {
    const OpRun sliced =
        run_op("ScatterNDInverse_Add@fH*2.fi*3.fH", {out},
               {data, lists.updates().tensor(), lists.counts().tensor(), RecordWords().word(kRow).tensor(), updates},
               {.slices = 4});
    ASSERT_EQ(sliced.status, 0);
    ASSERT_EQ(sliced.output().codes(), alone.output().codes()) << "round " << round;
  }
}

TEST(ScatterInverseAdd, ListsThatLeaveTheTensorsFail) {
  const HostTensor data = numbered_rows({"fH", {1, 1, 2, kRow}}, 0),
                   updates = numbered_rows({"fH", {1, 1, 8, kRow}}, 0);
  // In turn: update row 8 of 8, three kept rows for an output of two, and three summed rows for
  // that same output.
  for (const SummedRows& lists :
       {SummedRows().sum({8}), SummedRows().keep(3), SummedRows().sum({1}).sum({2}).sum({3})}) {
    const LogCapture log;
    EXPECT_EQ(run_add("ScatterNDInverse_Add@fH*2.fi*3.fH", {"fH", {1, 1, 2, kRow}}, data, lists, updates).status,
              kFailed);
    EXPECT_TRUE(log.contains("reaches outside its tensors")) << log.text();
  }
  // Counts that ask for more of the list than it holds.
  const LogCapture log;
  // Update row 1 exists, so what fails is the count of 2 against a list of one word.
  const OpRun run = run_op("ScatterNDInverse_Add@fH*2.fi*3.fH", {{"fH", {1, 1, 2, kRow}}},
                           {data, words_of({1}), words_of({2}), RecordWords().word(kRow).tensor(), updates});
  EXPECT_EQ(run.status, kFailed);
}

}  // namespace scatter_inverse_cases
}  // namespace vrek::testing

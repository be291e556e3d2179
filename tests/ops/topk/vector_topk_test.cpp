// The 8-bit and 16-bit top-k forms against a sort of every row, and the rows that their fillers complete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/ops/topk/topk_test_support.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using topk_model::first;
using topk_model::k_of;

// Looks at raw bytes from element `count` to the end of the storage, so element_bytes must match
// the tensor's type: 1 for "fB", 2 for "fH" and "fe", 4 for "fi". A count of 0 asks whether the
// whole tensor was left alone. The count must not exceed what the storage holds.
bool untouched_after(const HostTensor& tensor, size_t element_bytes, size_t count) {
  const std::span<const uint8_t> bytes = tensor.storage();
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(count * element_bytes), bytes.end(),
                     [](uint8_t b) { return b == kPoison; });
}

// Runs a form with a k on random rows of codes in [0, top) and compares every row with the sort.
void expect_rows_agree(const std::string& signature, const std::string& code, Dims in_dims, uint32_t n, int32_t k,
                       bool largest, double top, uint32_t seed, const std::string& value_code = "fB",
                       const std::string& index_code = "fi") {
  // The outputs keep the input's dimensions except for the depth, which becomes n. n is the number
  // of entries compared per row and k is what the op is told; they are separate because the forms
  // with a fixed count take no k.
  const TensorSpec in{code, in_dims};
  const HostTensor data = HostTensor::random(in, seed, 0, top);
  Dims out_dims = in_dims;
  out_dims[3] = n;
  std::vector<HostTensor> inputs = {data};
  // A k of 0 stands for "this form has no k input", not for a k tensor that holds 0.
  if (k != 0) inputs.push_back(k_of(k));
  const OpRun run = run_op(signature, {{value_code, out_dims}, {index_code, out_dims}}, inputs);
  ASSERT_EQ(run.status, 0) << signature;
  const std::vector<double> codes = data.codes(), values = run.outputs[0].codes(), indices = run.outputs[1].codes();
  // The max keeps the division defined for a depth of 0.
  const size_t depth = in_dims[3], rows = codes.size() / std::max<size_t>(depth, 1);
  // The filler loses to every 8-bit code: 0 when the largest are wanted, 255 when the smallest
  // are.
  const double filler = largest ? 0 : 255;
  for (size_t r = 0; r < rows; ++r) {
    const std::vector<double> row(codes.begin() + r * depth, codes.begin() + (r + 1) * depth);
    // Rows shorter than n are completed at the end, unlike those of the heap forms, so the model's
    // result is used as it stands.
    const auto want = topk_model::best(row, n, largest, filler);
    EXPECT_EQ(std::vector<double>(values.begin() + r * n, values.begin() + (r + 1) * n), topk_model::values_of(want))
        << signature << " depth " << depth << " row " << r;
    EXPECT_EQ(std::vector<double>(indices.begin() + r * n, indices.begin() + (r + 1) * n), topk_model::indices_of(want))
        << signature << " depth " << depth << " row " << r;
  }
}

TEST(ByteTopK, EveryFormAgreesWithTheSort) {
  // Depths at 256, one past it, at twice it, at no multiple of it, and at 65,536, where the last
  // index is 65,535. With codes below 20 each row is full of ties, so the indices test the tie
  // rule as much as the values. The depth also seeds the data.
  for (const uint32_t depth : {256u, 257u, 512u, 600u, 65536u}) {
    expect_rows_agree("Top256@fB.fi.fB.fi", "fB", {1, 1, 2, depth}, 8, 8, true, 20, depth);
  }
  expect_rows_agree("Top256.tcm@FB.Fi.FB.fi", "FB", {1, 2, 1, 600}, 256, 256, true, 200, 1, "FB", "Fi");
  expect_rows_agree("Top256_smallest@fB.fi.fB.fi", "fB", {1, 1, 3, 700}, 16, 16, false, 20, 2);
  expect_rows_agree("Top256_N128@fB.fi.fB.fi", "fB", {2, 1, 3, 100}, 30, 30, true, 10, 3);
  // Five codes for k = 8: the last three entries of the row are fillers, 255 with index 0.
  expect_rows_agree("Top256_N128_smallest@fB.fi.fB.fi", "fB", {1, 1, 1, 5}, 8, 8, false, 10, 4);
  expect_rows_agree("Top256_N256@fB.fi.fB.fi", "fB", {1, 1, 2, 256}, 40, 40, true, 30, 5);
  expect_rows_agree("Top32@fB.fi.fB", "fB", {1, 2, 3, 64}, 32, 0, true, 20, 6);  // odd width
  // A depth of 20 under a fixed count of 32 leaves 12 fillers in each row.
  expect_rows_agree("Top32_smallest@fB.Fi.FB", "FB", {1, 1, 3, 20}, 32, 0, false, 20, 7, "fB", "Fi");
  expect_rows_agree("Top1_dLE32.crt@fB.fi.cB", "cB", {2, 3, 33, 7}, 1, 0, true, 20, 8);
  expect_rows_agree("Top1_small_dLE32.crt.tcm@fB.fi.CB", "CB", {1, 5, 33, 32}, 1, 0, false, 20, 9);
}

TEST(ByteTopK, FixedCountsAndShortRows) {
  // Both extremes occur twice, so the expected indices depend on the tie rule: of the 7s at 1 and
  // 3 the answer is 3, and of the 5s at 0 and 2 it is 2.
  const HostTensor row = HostTensor::from_codes({"fB", {1, 1, 1, 4}}, {5, 7, 5, 7});
  const std::vector<TensorSpec> one = {{"fB", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}};
  const OpRun top1 = run_op("Top1@fB.fi.fB", one, {row});
  EXPECT_THAT(top1.outputs[0].codes(), ElementsAre(7));
  EXPECT_THAT(top1.outputs[1].codes(), ElementsAre(3));
  const OpRun bottom1 = run_op("Top1_smallest@fB.fi.fB", one, {row});
  EXPECT_THAT(bottom1.outputs[0].codes(), ElementsAre(5));
  EXPECT_THAT(bottom1.outputs[1].codes(), ElementsAre(2));

  const HostTensor five = HostTensor::from_codes({"fB", {1, 1, 1, 5}}, {1, 2, 3, 4, 5});
  const std::vector<TensorSpec> eight = {{"fB", {1, 1, 1, 8}}, {"fi", {1, 1, 1, 8}}};
  const OpRun short_row = run_op("Top256_N128@fB.fi.fB.fi", eight, {five, k_of(8)});
  EXPECT_THAT(short_row.outputs[0].codes(), ElementsAre(5, 4, 3, 2, 1, 0, 0, 0));
  // The first 0 here, in fifth place, is the true index of the value 1; the three after it belong
  // to fillers. Only the values tell them apart.
  EXPECT_THAT(short_row.outputs[1].codes(), ElementsAre(4, 3, 2, 1, 0, 0, 0, 0));
  const OpRun short_smallest = run_op("Top256_N128_smallest@fB.fi.fB.fi", eight, {five, k_of(8)});
  EXPECT_THAT(short_smallest.outputs[0].codes(), ElementsAre(1, 2, 3, 4, 5, 255, 255, 255));
  EXPECT_THAT(short_smallest.outputs[1].codes(), ElementsAre(0, 1, 2, 3, 4, 0, 0, 0));
}

TEST(ByteTopK, TheShortRowRuleOfEachN256Form) {
  const HostTensor data = HostTensor::random({"fB", {1, 1, 1, 200}}, 11);
  const std::vector<TensorSpec> outs = {{"fB", {1, 1, 1, 200}}, {"fi", {1, 1, 1, 200}}};
  // The row of 200 is shorter than the 256 in the form's name. This form then writes the whole row
  // sorted, all 200 entries, although k is 8, so its outputs need room for the depth and not just
  // for k.
  const OpRun whole = run_op("Top256_N256@fB.fi.fB.fi", outs, {data, k_of(8)});
  ASSERT_EQ(whole.status, 0);
  EXPECT_EQ(whole.outputs[1].codes(), topk_model::indices_of(topk_model::best(data.codes(), 200, true)));
  // The ^010 form writes k entries for the same short row. The first 8 match the sort and the
  // other 192 keep their poison in both outputs.
  const OpRun revised = run_op("Top256_N256^010@fB.fi.fB.fi", outs, {data, k_of(8)});
  ASSERT_EQ(revised.status, 0);
  EXPECT_EQ(first(revised.outputs[1], 8), topk_model::indices_of(topk_model::best(data.codes(), 8, true)));
  EXPECT_TRUE(untouched_after(revised.outputs[0], 1, 8));
  EXPECT_TRUE(untouched_after(revised.outputs[1], 4, 8));
  // The whole sorted row does not fit an output of k entries: refused, nothing written.
  const OpRun refused =
      run_op("Top256_N256@fB.fi.fB.fi", {{"fB", {1, 1, 1, 8}}, {"fi", {1, 1, 1, 8}}}, {data, k_of(8)});
  EXPECT_EQ(refused.status, kShapeMismatch);
  EXPECT_TRUE(untouched_after(refused.outputs[1], 4, 0));
}

// Output specs for one row of n entries. The index type takes the same letter case as the value
// type: "FH" goes with "Fi", and "fH" with "fi".
std::vector<TensorSpec> sixty_four(const std::string& code, uint32_t n = 64) {
  return {{code, {1, 1, 1, n}}, {code[0] == 'F' ? "Fi" : "fi", {1, 1, 1, n}}};
}

TEST(SixteenBitTopK, FillsAfterTheRowWithEachFormsFiller) {
  const HostTensor row = HostTensor::from_codes({"fH", {1, 1, 1, 4}}, {5, 7, 7, 3});
  const OpRun largest = run_op("topk_16_k64@fH.fi.fH", sixty_four("fH"), {row});
  // The expected lists begin with the four real entries; the resize keeps those and adds 60
  // fillers. The 7s at 1 and 2 come out as 2, 1.
  std::vector<double> values = {7, 7, 5, 3}, indices = {2, 1, 0, 3};
  values.resize(64, 0), indices.resize(64, 0);
  EXPECT_EQ(largest.outputs[0].codes(), values);
  EXPECT_EQ(largest.outputs[1].codes(), indices);
  const OpRun smallest = run_op("topk_16_k64_smallest@FH.Fi.FH", sixty_four("FH"),
                                {HostTensor::from_codes({"FH", {1, 1, 1, 4}}, {5, 7, 7, 3})});
  values = {3, 5, 7, 7}, indices = {3, 0, 2, 1};
  // The smallest form's filler is 65535, and its index is the depth minus 65535: 4 - 65535 =
  // -65531 for this row. A caller can't take filler indices for positions in the row.
  values.resize(64, 65535), indices.resize(64, 4 - 65535);
  EXPECT_EQ(smallest.outputs[0].codes(), values);
  EXPECT_EQ(smallest.outputs[1].codes(), indices);

  // The smallest form's float16 filler is infinity, the same value that fills this row, so the
  // values can't show where the row ends. The indices do: the ten real entries come first, 9 down
  // to 0, and each filler carries 10, the row's depth.
  const HostTensor infinities = HostTensor::from_values({"fe", {1, 1, 1, 10}}, std::vector<double>(10, INFINITY));
  const OpRun halves = run_op("topk_16_k64_smallest@fe.fi.fe", sixty_four("fe"), {infinities});
  EXPECT_EQ(halves.outputs[0].values(), std::vector<double>(64, INFINITY));
  indices = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  indices.resize(64, 10);
  EXPECT_EQ(halves.outputs[1].codes(), indices);

  // Negative infinities keep their own indices ahead of the fillers; a NaN ranks after every number.
  const HostTensor mixed = HostTensor::from_values({"fe", {1, 1, 1, 4}}, {-INFINITY, NAN, -INFINITY, 2});
  const OpRun ranked = run_op("topk_16_k64@fe.fi.fe", sixty_four("fe"), {mixed});
  // 2 leads, the two negative infinities follow with the larger index first, and the NaN at 1
  // comes fourth. The fifth entry is a filler, negative infinity with index 0.
  EXPECT_THAT(first(ranked.outputs[1], 5), ElementsAre(3, 2, 0, 1, 0));
  EXPECT_EQ(ranked.outputs[0].values()[4], -INFINITY);
}

TEST(SixteenBitTopK, AgreesWithTheSortAndWritesExactlyK) {
  // 0 gives rows made of fillers alone, 63 needs one filler, 64 none, and the longer rows need a
  // real selection.
  for (const uint32_t depth : {0u, 1u, 63u, 64u, 100u, 200u, 32000u}) {
    const HostTensor data = HostTensor::random({"fH", {1, 2, 1, depth}}, depth, 0, 50);
    const std::vector<TensorSpec> outs = {{"fH", {1, 2, 1, 64}}, {"fi", {1, 2, 1, 64}}};
    const OpRun plain = run_op("topk_16_k64@fH.fi.fH", outs, {data});
    const OpRun revised = run_op("topk_16_k64^010@fH.fi.fH", outs, {data});
    ASSERT_EQ(plain.status, 0);
    // The plain and ^010 forms have to agree at each depth here, short rows included, so the model
    // is compared with the plain form only.
    EXPECT_EQ(plain.outputs[0].codes(), revised.outputs[0].codes()) << depth;
    EXPECT_EQ(plain.outputs[1].codes(), revised.outputs[1].codes()) << depth;
    const OpRun smallest = run_op("topk_16_k64_smallest@fH.fi.fH", outs, {data});
    const std::vector<double> codes = data.codes(), indices = plain.outputs[1].codes(),
                              low_indices = smallest.outputs[1].codes();
    for (size_t r = 0; r < 2; ++r) {
      // At depth 0 this is an empty row, and the model returns 64 fillers for it.
      const std::vector<double> row(codes.begin() + r * depth, codes.begin() + (r + 1) * depth);
      EXPECT_EQ(std::vector<double>(indices.begin() + r * 64, indices.begin() + (r + 1) * 64),
                topk_model::indices_of(topk_model::best(row, 64, true)))
          << depth;
      // The filler index follows the depth: -65535 for an empty row, 63 - 65535 = -65472 for a row
      // of 63. From depth 64 on no filler is used and the argument has no effect.
      EXPECT_EQ(std::vector<double>(low_indices.begin() + r * 64, low_indices.begin() + (r + 1) * 64),
                topk_model::indices_of(topk_model::best(row, 64, false, 65535, int32_t(depth) - 65535)))
          << depth;
    }
  }
  const HostTensor data = HostTensor::random({"fe", {1, 1, 1, 300}}, 3, -4, 4);
  // Both outputs have room for 128, but k = 100 must write exactly 100 entries; the 28 after them
  // keep their poison.
  const OpRun hundred = run_op("topk_16_k64to128@fe.fi.fe.fi", sixty_four("fe", 128), {data, k_of(100)});
  ASSERT_EQ(hundred.status, 0);
  // The data is floating point, so the model ranks values here and not codes.
  EXPECT_EQ(first(hundred.outputs[1], 100), topk_model::indices_of(topk_model::best(data.values(), 100, true)));
  EXPECT_TRUE(untouched_after(hundred.outputs[0], 2, 100));
  EXPECT_TRUE(untouched_after(hundred.outputs[1], 4, 100));
  const OpRun most = run_op("topk_16_k64to128@fe.fi.fe.fi", sixty_four("fe", 128), {data, k_of(128)});
  ASSERT_EQ(most.status, 0);
  EXPECT_EQ(first(most.outputs[1], 128), topk_model::indices_of(topk_model::best(data.values(), 128, true)));
  // 128 is the largest k accepted by this form; 0 and 129 are refused as a shape mismatch.
  for (const int32_t k : {0, 129}) {
    EXPECT_EQ(run_op("topk_16_k64to128@fe.fi.fe.fi", sixty_four("fe", 128), {data, k_of(k)}).status, kShapeMismatch);
  }
}

// Long rows are scanned in blocks: rows of negative values, NaNs and ties in both directions still give the sort.
TEST(SixteenBitTopK, LongFloat16RowsAgreeWithTheSort) {
  std::vector<double> values(3 * 20000);
  // 7919 and 2001 share no factor, so the first row runs through all 2001 values from -125 to 125,
  // each nine or ten times. The second holds -1 down to -977. The third has a NaN at each multiple
  // of 301, 67 in all. Every number is exact in float16; if one were rounded, the op could see
  // ties that the model, which ranks the doubles, does not.
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t row = i / 20000, at = i % 20000;
    values[i] = row == 0   ? double(int(at * 7919 % 2001) - 1000) / 8  // ties, both signs
                : row == 1 ? -double(at % 977) - 1                     // every value negative
                           : (at % 301 == 0 ? NAN : double(at % 503) / 4 - 60);
  }
  const HostTensor data = HostTensor::from_values({"fe", {1, 3, 1, 20000}}, values);
  for (const bool largest : {true, false}) {
    for (const uint32_t n : {64u, 100u}) {
      // n = 64 runs the form with a fixed count, which takes no k; n = 100 runs the other, with k
      // as a second input. The signature and the inputs have to change together.
      const std::string name = std::string(n == 64 ? "topk_16_k64" : "topk_16_k64to128") + (largest ? "" : "_smallest");
      const std::string signature = name + (n == 64 ? "@fe.fi.fe" : "@fe.fi.fe.fi");
      std::vector<HostTensor> inputs = {data};
      if (n != 64) inputs.push_back(k_of(int32_t(n)));
      const OpRun run = run_op(signature, {{"fe", {1, 3, 1, n}}, {"fi", {1, 3, 1, n}}}, inputs);
      ASSERT_EQ(run.status, 0) << signature;
      const std::vector<double> indices = run.outputs[1].codes();
      for (size_t r = 0; r < 3; ++r) {
        const std::vector<double> row(values.begin() + r * 20000, values.begin() + (r + 1) * 20000);
        EXPECT_EQ(std::vector<double>(indices.begin() + r * n, indices.begin() + (r + 1) * n),
                  topk_model::indices_of(topk_model::best(row, n, largest)))
            << signature << " row " << r;
      }
    }
  }
}

// Each row's selection starts from the rank that the row before it gave: rows that reach it with one element too few,
// with more than can be listed at once, with too few but enough a few ranks below (row 4, two steps lower than the
// row before it), and with enough, still give the sort.
TEST(SixteenBitTopK, RowsThatMissTheRankOfTheRowBefore) {
  constexpr size_t kDepth = 20000, kRows = 6;
  for (const bool largest : {true, false}) {
    for (const uint32_t n : {64u, 100u}) {
      // The sign mirrors most of the rows, so that what is built as the largest values for one
      // direction becomes the smallest for the other.
      const double sign = largest ? 1 : -1;
      std::vector<double> values(kRows * kDepth);
      for (size_t i = 0; i < values.size(); ++i) {
        const size_t row = i / kDepth, at = i % kDepth;
        const double spread = double(at * 7919 % 2001) / 16;  // exact in float16, as every value here
        // Spread runs from 0 to 125 in steps of 1/16, each value nine or ten times. Row 1 has n -
        // 1 elements at 300, one short of n, with the rest far behind. Row 2 has 6,667 elements at
        // 250. Row 3 needs about seven values to gather 64 entries; row 4, two steps lower, has
        // only about five of those, some 50 elements. Row 5 repeats 0 to 39, 500 times each.
        values[i] = row == 1   ? (at % 199 == 0 && at / 199 < n - 1 ? 300 * sign : -spread * sign)
                    : row == 2 ? (at % 3 == 0 ? 250 * sign : spread / 2)
                    : row == 4 ? (spread - 2 / 16.0) * sign
                    : row == 5 ? double(at % 40)
                               : spread * (row == 3 ? sign : 1);
      }
      const HostTensor data = HostTensor::from_values({"fe", {1, kRows, 1, kDepth}}, values);
      const std::string name = std::string(n == 64 ? "topk_16_k64" : "topk_16_k64to128") + (largest ? "" : "_smallest");
      std::vector<HostTensor> inputs = {data};
      if (n != 64) inputs.push_back(k_of(int32_t(n)));
      const OpRun run = run_op(name + (n == 64 ? "@fe.fi.fe" : "@fe.fi.fe.fi"),
                               {{"fe", {1, kRows, 1, n}}, {"fi", {1, kRows, 1, n}}}, inputs);
      ASSERT_EQ(run.status, 0) << name;
      const std::vector<double> indices = run.outputs[1].codes();
      for (size_t r = 0; r < kRows; ++r) {
        const std::vector<double> row(values.begin() + r * kDepth, values.begin() + (r + 1) * kDepth);
        EXPECT_EQ(std::vector<double>(indices.begin() + r * n, indices.begin() + (r + 1) * n),
                  topk_model::indices_of(topk_model::best(row, n, largest)))
            << name << " row " << r;
      }
    }
  }
}

TEST(LargeKTopK, WritesWholeGroupsOfTheBestCodes) {
  // Room is the depth of both the value and the index output. The third output has 140,000
  // elements, twice the longest row used here.
  const auto run_large = [](const HostTensor& data, int32_t k, uint32_t room) {
    return run_op("topk_16_large_k@fH.fi.fH*2.fi",
                  {{"fH", {1, 1, 1, room}}, {"fi", {1, 1, 1, room}}, {"fH", {1, 1, 1, 140000}}}, {data, k_of(k)});
  };
  // 97 and 320 share no factor, so the 320 codes are all different and one order is possible.
  const HostTensor distinct =
      HostTensor::from_formula({"fH", {1, 1, 1, 320}}, [](const Index& i) { return (i[3] * 97) % 320; });
  const OpRun hundred = run_large(distinct, 100, 200);
  ASSERT_EQ(hundred.status, 0);
  // Entries come in whole groups of 64: k = 100 is rounded up to two groups, so 128 entries are
  // written and only what follows them stays untouched.
  EXPECT_EQ(first(hundred.outputs[1], 128), topk_model::indices_of(topk_model::best(distinct.codes(), 128, true)));
  EXPECT_TRUE(untouched_after(hundred.outputs[1], 4, 128));

  // Two blocks of 65,536 with equal codes across them: the larger index first.
  const HostTensor blocks = HostTensor::from_formula({"fH", {1, 1, 1, 70000}},
                                                     [](const Index& i) { return i[3] % 65536 == 5 ? 900 : i[3] % 7; });
  const OpRun two = run_large(blocks, 64, 64);
  ASSERT_EQ(two.status, 0);
  // 900 occurs at 5 and at 65536 + 5 = 65541, once in each block. Merging the blocks has to keep
  // the tie rule, so the entry from the second block leads.
  EXPECT_THAT(first(two.outputs[1], 2), ElementsAre(65541, 5));
  EXPECT_EQ(two.outputs[1].codes(), topk_model::indices_of(topk_model::best(blocks.codes(), 64, true)));

  const HostTensor short_row = HostTensor::from_codes({"fH", {1, 1, 1, 3}}, {4, 9, 1});
  const OpRun filled = run_large(short_row, 1, 64);
  // A k of 1 still writes a full group, so the three codes come out sorted and fillers of 0
  // follow.
  EXPECT_THAT(first(filled.outputs[0], 4), ElementsAre(9, 4, 1, 0));
  // -63 rounded up to a multiple of 64 is 0, so no group is written.
  EXPECT_TRUE(untouched_after(run_large(short_row, -63, 64).outputs[0], 2, 0));
  // The least k asks for no group either; once its count of groups wrapped around to two billion.
  const OpRun least = run_large(short_row, std::numeric_limits<int32_t>::min(), 64);
  EXPECT_EQ(least.status, 0);
  EXPECT_TRUE(untouched_after(least.outputs[0], 2, 0));
  // 65 needs a second group, 128 entries, and the outputs have room for 64.
  EXPECT_EQ(run_large(short_row, 65, 64).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

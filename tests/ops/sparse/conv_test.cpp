/*
 * Checks the DoSparseConv variants against a plain scalar model, and two SparseConvDataAlign
 * variants against rows picked out by index. A ConvCase holds its operands as integer codes with
 * their quantizations; operands() turns them into tensors for run_op, and expected() works out the
 * output codes from the same fields with ordinary loops, so a case must be filled in before either
 * is called. random_case fills one from a fixed seed. The worked examples use literal results,
 * which pin clamping and rounding independently of the model.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/op_statuses.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using namespace sparse_fixture;

// The convolution's operands: a feature map of `slots` rows of `in_channels`, a neighbour table, weights of one
// row of kernel offsets along x, and base codes.
struct ConvCase {
  // The vectors are flat with the last index running fastest: features by slot then input channel,
  // weights by offset, input channel, then output channel. A neighbours row is its output key
  // followed by one slot for each offset.
  uint32_t slots, in_channels, out_channels, offsets;
  std::vector<double> features, neighbours, weights, base;
  // With these defaults the scale is 0.05 * 0.01 / 0.2 = 0.0025, so a sum of products of 4000
  // moves a result by 10 codes.
  Quantization feature_quant{10, 0.05f}, weight_quant{128, 0.01f}, out_quant{0, 0.2f};

  // Derived from the table's length, so changing `offsets` after the neighbours are filled changes
  // the row count too.
  uint32_t rows() const { return uint32_t(neighbours.size() / (1 + offsets)); }

  // Only the types of the map and the table vary between the op's signatures. out_quant is not
  // part of any operand: the caller has to put it in the output's spec for the op to agree with
  // expected().
  std::vector<HostTensor> operands(const std::string& map_type, const std::string& table_type) const {
    return {HostTensor::from_codes({map_type, {1, 1, slots, in_channels}, feature_quant}, features),
            HostTensor::from_codes({table_type, {1, 1, rows(), 1 + offsets}}, neighbours),
            HostTensor::from_codes({"f5B", {1, 1, offsets, in_channels, out_channels}, weight_quant}, weights),
            HostTensor::from_codes({"fB", {1, 1, 1, out_channels}}, base)};
  }

  // The stated steps, one offset after another: the rescaled sum rounded half away from zero in single precision,
  // added to the previous result and clamped to 0..255 each time.
  std::vector<double> expected() const {
    // Converts a sum of code products straight into output codes. It stays a float because the
    // rounding below is defined in single precision; a double could fall on the other side of a
    // half.
    const float scale = feature_quant.step * weight_quant.step / out_quant.step;
    std::vector<double> out;
    for (uint32_t r = 0; r < rows(); ++r) {
      const double* row = neighbours.data() + r * (1 + offsets);
      for (uint32_t co = 0; co < out_channels; ++co) {
        long value = long(base[co]);
        for (uint32_t t = 0; t < offsets; ++t) {
          long sum = 0;
          const long slot = long(row[1 + t]);
          // A row with key -1, or a slot outside the map, leaves the sum at 0. That rounds to 0,
          // so the offset changes nothing and a row without neighbours ends at its base code.
          if (row[0] != -1 && slot >= 0 && slot < long(slots)) {
            for (uint32_t ci = 0; ci < in_channels; ++ci) {
              // Both offsets are subtracted before multiplying, so a feature or weight at its zero
              // code contributes nothing.
              sum += long(features[size_t(slot) * in_channels + ci] - feature_quant.offset) *
                     long(weights[(t * in_channels + ci) * out_channels + co] - weight_quant.offset);
            }
          }
          const float q = float(sum) * scale;
          // Adding half with the sign of q and then truncating rounds halves away from zero: 2.5
          // becomes 3 and -2.5 becomes -3. The clamp belongs inside the loop, since a result cut
          // at 255 has lost its excess before the next offset is added.
          value = std::clamp(value + long(std::trunc(q + (q < 0 ? -0.5f : 0.5f))), 0L, 255L);
        }
        out.push_back(double(value));
      }
    }
    return out;
  }
};

ConvCase random_case(uint32_t rows, uint32_t out_channels = 2) {
  ConvCase test{.slots = 8, .in_channels = 3, .out_channels = out_channels, .offsets = 3};
  uint32_t state = 12345;
  // A linear congruential generator on wrapping unsigned arithmetic, so each run sees the same
  // data. The low 8 bits are dropped because they repeat with short periods. Every draw advances
  // one shared state, so reordering the loops below changes all later values.
  const auto next = [&](uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  for (uint32_t i = 0; i < test.slots * test.in_channels; ++i) test.features.push_back(next(256));
  for (uint32_t i = 0; i < test.offsets * test.in_channels * test.out_channels; ++i) test.weights.push_back(next(256));
  for (uint32_t co = 0; co < out_channels; ++co) test.base.push_back(next(256));
  for (uint32_t r = 0; r < rows; ++r) {
    test.neighbours.push_back(next(5) == 0 ? -1 : next(1000));  // the output key, or none
    for (uint32_t t = 0; t < test.offsets; ++t) {
      const uint32_t pick = next(12);
      test.neighbours.push_back(pick < 8 ? pick : pick < 10 ? -1 : pick - 2);  // a slot, none, or 8 and 9 past the map
    }
  }
  return test;
}

TEST(DoSparseConv, ClampsAfterEveryOffsetInBothWidths) {
  for (const uint32_t channels : {2u, 70u}) {  // 70 output channels take a second chunk, with base codes of its own
    const ConvCase test = random_case(33, channels);  // two blocks of rows, the second with one row
    const OpRun wide = run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 33, channels}, test.out_quant}},
                              test.operands("FB", "Fi"));
    ASSERT_EQ(wide.status, 0);
    EXPECT_EQ(wide.output().codes(), test.expected()) << channels;
    // The results are already clamped to 0..255, so the same expected codes serve both output
    // widths.
    for (const auto& [signature, map, table, out] : {std::tuple{"DoSparseConv@fB*2.fi.f5B.fB", "fB", "fi", "fB"},
                                                     {"DoSparseConv.tcm@FB*2.Fi.f5B.fB", "FB", "Fi", "FB"}}) {
      const OpRun narrow = run_op(signature, {{out, {1, 1, 33, channels}, test.out_quant}}, test.operands(map, table));
      ASSERT_EQ(narrow.status, 0) << signature;
      EXPECT_EQ(narrow.output().codes(), test.expected()) << signature << " " << channels;  // a byte a value
    }
  }
}

TEST(DoSparseConv, WorkedExamples) {
  // Scale 1 with a weight of +1 then -1: 250 + 10 clamps to 255 before 20 is taken off.
  ConvCase clamp{.slots = 2, .in_channels = 1, .out_channels = 1, .offsets = 2};
  clamp.features = {10, 20};
  clamp.weights = {2, 0};
  clamp.base = {250};
  // Row by row: 250 + 10 = 260 is cut to 255, then 255 - 20 = 235; the key -1 leaves the base 250;
  // a missing first slot leaves only 250 - 20 = 230.
  clamp.neighbours = {5, 0, 1, /**/ -1, 0, 1, /**/ 6, -1, 1};
  clamp.feature_quant = {0, 1};
  clamp.weight_quant = {1, 1};
  clamp.out_quant = {0, 1};
  const OpRun clamped = run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 3, 1}}}, clamp.operands("FB", "Fi"));
  ASSERT_EQ(clamped.status, 0);
  EXPECT_THAT(clamped.output().codes(), ElementsAre(235, 250, 230));

  // Sums of +5 and -5 at scale 0.5 round away from zero.
  ConvCase halves{.slots = 1, .in_channels = 1, .out_channels = 1, .offsets = 1};
  halves.features = {5};
  halves.weights = {1};
  halves.base = {100};
  halves.neighbours = {1, 0};
  halves.feature_quant = {0, 0.5f};
  halves.weight_quant = {0, 1};
  halves.out_quant = {0, 1};
  const OpRun up = run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 1, 1}}}, halves.operands("FB", "Fi"));
  // Only the feature offset changes: code 5 now stands 5 below its zero instead of 5 above, giving
  // 100 - 3 in place of 100 + 3.
  halves.feature_quant = {10, 0.5f};
  const OpRun down = run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 1, 1}}}, halves.operands("FB", "Fi"));
  ASSERT_EQ(up.status, 0);
  ASSERT_EQ(down.status, 0);
  EXPECT_THAT(up.output().codes(), ElementsAre(103));
  EXPECT_THAT(down.output().codes(), ElementsAre(97));
}

TEST(DoSparseConv, RefusesTablesNarrowerThanTheKernel) {
  ConvCase test = random_case(4);
  test.offsets = 4;  // the weights now name four offsets, the rows hold three
  // The 18 weights grow to 24 with the weight zero code, so the weights fit their stated shape and
  // the table's width is what is left to refuse: four offsets need 1 + 4 columns. The tensors are
  // built by hand because operands() would size the table from `offsets`.
  test.weights.resize(4 * 3 * 2, 128);
  const OpRun run = run_op("DoSparseConv.tcm@FH.FB.Fi.f5B.fB", {{"FH", {1, 1, 4, 2}}},
                           {HostTensor::from_codes({"FB", {1, 1, 8, 3}, test.feature_quant}, test.features),
                            HostTensor::from_codes({"Fi", {1, 1, 4, 4}}, test.neighbours),
                            HostTensor::from_codes({"f5B", {1, 1, 4, 3, 2}, test.weight_quant}, test.weights),
                            HostTensor::from_codes({"fB", {1, 1, 1, 2}}, test.base)});
  EXPECT_EQ(run.status, kShapeMismatch);
}

TEST(SparseConvDataAlign, GathersRowsOfSlotsAndFillsTheRestWithTheZeroCode) {
  std::vector<double> features, column;
  for (int i = 0; i < 8 * 3; ++i) features.push_back(100 + i);
  // Mixes empty slots, slots past the 8 rows and valid ones: i = 5 gives -1, i = 7 gives 15, and i
  // = 9 gives slot 1, whose codes are 103, 104 and 105.
  for (int i = 0; i < 50; ++i) column.push_back(i % 5 == 0 ? -1 : i % 7 == 0 ? 8 + i : i % 8);
  // The 50 rows of 3 channels fill 150 bytes of a 160-byte storage; the last 10 must keep the
  // poison, which shows that the op does not write past its logical extent.
  const OpRun run = run_op("SparseConvDataAlignLTGE128@FB*2.fi", {{"FB", {1, 1, 1, 150}, {7, 1}, {}, {1, 1, 1, 160}}},
                           {HostTensor::from_codes({"FB", {1, 1, 8, 3}}, features), words(column, {1, 1, 50, 1})});
  ASSERT_EQ(run.status, 0);
  const ByteVector& bytes = run.output().storage();
  ASSERT_EQ(bytes.size(), 160u);
  for (size_t i = 0; i < 50; ++i) {
    const int slot = int(column[i]);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(bytes[3 * i + c], slot < 0 || slot >= 8 ? 7 : 100 + 3 * slot + int(c)) << i;
    }
  }
  EXPECT_TRUE(std::all_of(bytes.begin() + 150, bytes.end(), [](uint8_t byte) { return byte == kPoison; }));

  std::vector<double> wide;
  // The period of 251 is no multiple of the row length 128, so the four rows start at 0, 128, 5
  // and 133 and a wrongly chosen row shows up.
  for (int i = 0; i < 4 * 128; ++i) wide.push_back(i % 251);
  const OpRun aligned = run_op("SparseConvDataAlign128@FB*2.fi", {{"FB", {1, 1, 3, 128}, {200, 1}}},
                               {HostTensor::from_codes({"FB", {1, 1, 4, 128}}, wide), words({3, -1, 0}, {1, 1, 3, 1})});
  ASSERT_EQ(aligned.status, 0);
  const std::vector<double> rows = aligned.output().codes();
  EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + 128), std::vector<double>(wide.begin() + 384, wide.end()));
  EXPECT_EQ(std::vector<double>(rows.begin() + 128, rows.begin() + 256), std::vector<double>(128, 200));
  EXPECT_EQ(std::vector<double>(rows.begin() + 256, rows.end()), std::vector<double>(wide.begin(), wide.begin() + 128));
}

}  // namespace
}  // namespace vrek::testing

// ScoreFilter, every variant: the copying and the filtering forms of 8-bit, 16-bit and float16 scores, against rows
// worked out here from the codes, and the shapes that it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs ScoreFilter through run_op on small tensors and compares the raw output storage with values
// derived in the test bodies. Output 0 holds the score words, output 1 a count for each row,
// output 2 the mode flags and output 3 the threshold in the scores' type. A copying form writes a
// word for every score, sets the flags to 1 and leaves the counts alone. A filtering form writes
// the passing scores with their columns, sets the flags to 0 and fills in the counts. The last
// test expects failures that leave the outputs untouched.
constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);
// A word that still reads as this pattern is taken as not written. It is negative as an int32_t,
// so no count and no copied 8-bit or 16-bit code can equal it.
constexpr int32_t kPoisonWord = int32_t(0xA5A5A5A5);

// Compares single bytes, so it serves outputs of any element type. An output without elements
// passes, as all_of is true for an empty range.
bool nothing_written(const std::vector<HostTensor>& outputs) {
  return std::ranges::all_of(outputs, [](const HostTensor& tensor) {
    return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
  });
}

HostTensor threshold_tensor(float threshold) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {threshold}); }

struct QuantizedCase {
  const char* signature;
  // Also the shift that puts the anchor above the code in a filtered word.
  int code_bits;
  bool filters;
};

// Two batches of three classes of 70 anchors: codes that straddle q = 15 (threshold 0.1 at step 0.02 and offset 10),
// with 0 and the largest code among them.
TEST(ScoreFilter, QuantizedRowsPassCodesFromTheThresholdCode) {
  // The types after the @ are the four outputs and then the two inputs, and *2 repeats the type
  // before it. So fs.fi*2.fB*2.ff means outputs fs, fi, fi, fB and inputs fB, ff.
  const QuantizedCase cases[] = {
      {"ScoreFilter@fs.fi*2.fB*2.ff", 8, false},         {"ScoreFilter.tcm@fs.fi*2.fB.FB.ff", 8, false},
      {"ScoreFilter.non.tcm@fs.fi*2.fB*2.ff", 8, false}, {"ScoreFilter@Fs.fi*2.fB.FB.ff", 8, true},
      {"ScoreFilter.non.tcm@Fs.fi*2.fB.FB.ff", 8, true}, {"ScoreFilter@fs.fi*2.fH*2.ff", 16, false},
      {"ScoreFilter.tcm@fs.fi*2.fH.FH.ff", 16, false},   {"ScoreFilter.non.tcm@fs.fi*2.fH*2.ff", 16, false},
      {"ScoreFilter@Fs.fi*2.fH.FH.ff", 16, true},        {"ScoreFilter.non.tcm@Fs.fi*2.fH.FH.ff", 16, true},
  };
  constexpr uint32_t kBatches = 2, kClasses = 3, kAnchors = 70;
  for (const QuantizedCase& c : cases) {
    SCOPED_TRACE(c.signature);
    const std::string signature = c.signature;
    const std::string code = c.code_bits == 8 ? "B" : "H";
    const double largest = c.code_bits == 8 ? 255 : 65535;
    // Looks at the type just before the threshold, which is that of the scores: fB.FB.ff contains
    // FB.ff, while fB*2.ff does not and gives f scores.
    const bool scores_in_vtcm = signature.find("F" + code + ".ff") != std::string::npos;
    const TensorSpec scores_spec{(scores_in_vtcm ? "F" : "f") + code, {1, kBatches, kClasses, kAnchors}, {10, 0.02f}};
    std::vector<double> codes;
    // The order of the two divisor checks matters at i = 207, a multiple of both 9 and 23, which
    // gives 0. Indices 1, 2 and 3 give 13, 14 and 15, so anchor 3 is the first of row 0 to pass.
    for (uint32_t i = 0; i < kBatches * kClasses * kAnchors; ++i) {
      codes.push_back(i % 9 == 0 ? 0 : i % 23 == 0 ? largest : 12 + (i * 7) % 6);  // 12 to 17
    }
    const std::vector<TensorSpec> outputs = {{c.filters ? "Fs" : "fs", {1, kBatches, kClasses, kAnchors}},
                                             {"fi", {1, 1, kBatches, kClasses}},
                                             {"fi", {1, kBatches, kClasses, 1}},
                                             {"f" + code, {1, 1, 1, 1}}};
    const OpRun run = run_op(signature, outputs, {HostTensor::from_codes(scores_spec, codes), threshold_tensor(0.1f)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[3].codes(), ElementsAre(15));
    // The flag tells a reader which layout output 0 has: the ScoreSelect.reg tests pass 1 with a
    // dense table and 0 with compact lists.
    EXPECT_THAT(run.outputs[2].storage_as<int32_t>(), Each(c.filters ? 0 : 1));

    const std::vector<int32_t> words = run.outputs[0].storage_as<int32_t>();
    const std::vector<int32_t> counts = run.outputs[1].storage_as<int32_t>();
    // Codes below the threshold are copied too, each widened to a word at its own place. The
    // counts stay unwritten, so they carry no meaning when the flag is 1.
    if (!c.filters) {
      EXPECT_THAT(words, ElementsAreArray(std::vector<int32_t>(codes.begin(), codes.end())));
      EXPECT_THAT(counts, Each(kPoisonWord));
      continue;
    }
    for (uint32_t row = 0; row < kBatches * kClasses; ++row) {
      std::vector<int32_t> wanted;
      for (uint32_t anchor = 0; anchor < kAnchors; ++anchor) {
        const auto value = static_cast<int32_t>(codes[row * kAnchors + anchor]);
        // The anchor is counted from the start of its row, and the threshold code itself passes.
        // Anchor 3 of row 0 has code 15, which gives 3 << 8 | 15 = 0x30F for 8-bit codes and
        // 0x3000F for 16-bit ones.
        if (value >= 15) wanted.push_back(static_cast<int32_t>(anchor << c.code_bits) | value);
      }
      EXPECT_EQ(counts[row], static_cast<int32_t>(wanted.size())) << "row " << row;
      // Rows do not close up: each starts at a multiple of 70 words, however few entries the row
      // before it kept.
      const auto first = words.begin() + row * kAnchors;
      EXPECT_THAT(std::vector<int32_t>(first, first + wanted.size()), ElementsAreArray(wanted)) << "row " << row;
      // 8-bit rows keep what was after their count; 16-bit rows are cleared.
      EXPECT_THAT(std::vector<int32_t>(first + wanted.size(), first + kAnchors),
                  Each(c.code_bits == 8 ? kPoisonWord : 0));
    }
  }
}

// q at the ends of the codes: at most 0 passes every code but 0, above the largest only the largest passes. Output 3
// holds q clamped to the codes, in its own encoding.
TEST(ScoreFilter, ThresholdCodesAtTheEnds) {
  struct Case {
    float threshold;
    Quantization out_quant;
    std::vector<int32_t> counts;  // of the one row: codes 0, 1, 128, 254, 255
    double threshold_code;
  };
  // With {4, 2}, code 128 is written as 128 / 2 + 4 = 68: output 3 takes the threshold code as a
  // value and encodes it again. Code 128 passes along with 254 and 255, hence the count of 3. 1e30
  // is far outside the int32_t range, so the clamp must also hold for values that an integer
  // conversion cannot carry.
  const Case cases[] = {
      {0.0f, {0, 1}, {4}, 0},     {-3.0f, {0, 1}, {4}, 0},   {300.0f, {0, 1}, {1}, 255}, {1e30f, {0, 1}, {1}, 255},
      {128.0f, {0, 1}, {3}, 128}, {128.0f, {4, 2}, {3}, 68}, {-3.0f, {10, 1}, {4}, 10},  // q = -3 is written as 0, in
                                                                                         // the output's own encoding
  };
  const TensorSpec scores{"fB", {1, 1, 1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    const OpRun run =
        run_op("ScoreFilter@Fs.fi*2.fB.FB.ff",
               {{"Fs", {1, 1, 1, 5}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}, {"fB", {1, 1, 1, 1}, c.out_quant}},
               {HostTensor::from_codes(scores.as("FB"), {0, 1, 128, 254, 255}), threshold_tensor(c.threshold)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[1].storage_as<int32_t>(), c.counts);
    EXPECT_THAT(run.outputs[3].codes(), ElementsAre(c.threshold_code));
  }
}

// Unlike a quantized code, a float16 score equal to the threshold is left out, as 0.25 in column 2
// shows. An entry has the column in its upper half and the score's float16 bits in the lower, so
// 0.3 (0x34CD) in column 1 gives 0x134CD. The .non.tcm form lists the same entries in another
// order, odd columns from the highest down and then even ones: 3, 1, 2, 0 when all four pass.
TEST(ScoreFilter, Float16RowsInColumnAndPairSortedOrder) {
  struct Case {
    const char* signature;
    float threshold;
    std::vector<double> scores;
    std::vector<int32_t> entries;  // the start of the row
    uint16_t threshold_bits;
  };
  // A threshold of 1e6 is past the largest finite float16, 65504, and becomes infinity, 0x7C00. No
  // finite score exceeds that, so the list is empty.
  const Case cases[] = {
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff", 0.25f, {0.1, 0.3, 0.25, 0.9}, {0x134CD, 0x33B33}, 0x3400},
      {"ScoreFilter.tcm@Fi.fi*2.fe.Fe.ff", 0.25f, {0.1, 0.3, 0.25, 0.9}, {0x134CD, 0x33B33}, 0x3400},
      {"ScoreFilter.tcm@Fi.fi*2.fe*2.ff", 0.25f, {0.1, 0.3, 0.25, 0.9}, {0x134CD, 0x33B33}, 0x3400},
      {"ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff", 0.25f, {0.1, 0.3, 0.25, 0.9}, {0x33B33, 0x134CD}, 0x3400},
      {"ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff", 0.0f, {0.5, 0.5, 0.5, 0.5}, {0x33800, 0x13800, 0x23800, 0x3800}, 0},
      // -0.25 shifted by 0.5 is 0.25; -0.5 becomes 0 and is not taken; negative zero and negatives never are.
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff", -0.5f, {-0.25, -0.5, -1.0, 0.5}, {0x3400, 0x33C00}, 0},
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff", 1e6f, {60000, 0.5, 65504, 1}, {}, 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const std::string signature = c.signature;
    const std::string scores_type = signature.find("Fe.ff") != std::string::npos ? "Fe" : "fe";
    const OpRun run =
        run_op(signature, {{"Fi", {1, 1, 2, 6}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 2, 1}}, {"fe", {1, 1, 1, 1}}},
               {HostTensor::from_values({scores_type, {1, 1, 1, 4}}, c.scores), threshold_tensor(c.threshold)});
    ASSERT_EQ(run.status, 0);
    std::vector<int32_t> wanted = c.entries;
    wanted.resize(12, 0);  // the rest of the batch's region is cleared
    EXPECT_EQ(run.outputs[0].storage_as<int32_t>(), wanted);
    EXPECT_EQ(run.outputs[1].storage_as<int32_t>()[0], static_cast<int32_t>(c.entries.size()));
    // The scores have one row, so the second count is left alone, while the second flag is written
    // all the same.
    EXPECT_EQ(run.outputs[1].storage_as<int32_t>()[1], kPoisonWord);
    EXPECT_THAT(run.outputs[2].storage_as<int32_t>(), Each(0));
    EXPECT_EQ(run.outputs[3].storage_as<uint16_t>()[0], c.threshold_bits);
  }
}

// Blocks of 64 columns: the pair-sorted order restarts in each block, and a row of 70 columns has one of 6.
TEST(ScoreFilter, Float16PairSortedOrderRestartsInEachBlock) {
  std::vector<double> scores(70, 0.0);
  std::vector<int32_t> selected_columns = {1, 2, 62, 63, 64, 65, 69};
  for (const int32_t column : selected_columns) scores[column] = 1.0;
  for (const char* signature : {"ScoreFilter@Fi.fi*2.fe.Fe.ff", "ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff"}) {
    const bool pair_sorted = std::string(signature).find("non") != std::string::npos;
    const OpRun run =
        run_op(signature, {{"Fi", {1, 1, 1, 70}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}, {"fe", {1, 1, 1, 1}}},
               {HostTensor::from_values({"Fe", {1, 1, 1, 70}}, scores), threshold_tensor(0.5f)});
    ASSERT_EQ(run.status, 0);
    // Block 0 gives its odd columns from the highest down (63, 1), then its even ones (62, 2).
    // Block 1 starts over with 69 and 65, then 64. One order over the whole row would begin with
    // 69.
    const std::vector<int32_t> order = pair_sorted ? std::vector<int32_t>{63, 1, 62, 2, 69, 65, 64} : selected_columns;
    std::vector<int32_t> wanted;
    for (const int32_t column : order) wanted.push_back(column << 16 | 0x3C00);
    wanted.resize(70, 0);
    EXPECT_EQ(run.outputs[0].storage_as<int32_t>(), wanted) << signature;
    EXPECT_EQ(run.outputs[1].storage_as<int32_t>()[0], 7);
  }
}

TEST(ScoreFilter, Float16CopyingFormsWriteEverySignExtendedScore) {
  for (const char* signature : {"ScoreFilter@fi*3.fe*2.ff", "ScoreFilter.non.tcm@fi*3.fe*2.ff"}) {
    SCOPED_TRACE(signature);
    // Two batches of 2 x 3 scores packed into regions of 2 x 4 entries.
    const std::vector<double> scores = {-1.0, 0.5, 2.0, 0.0, -0.0, 0.75, /**/ 1.0, -2.0, 0.25, 3.0, 4.0, -0.5};
    const OpRun run =
        run_op(signature, {{"fi", {1, 2, 2, 4}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 2, 2, 1}}, {"fe", {1, 1, 1, 1}}},
               {HostTensor::from_values({"fe", {1, 2, 2, 3}}, scores), threshold_tensor(0.7f)});
    ASSERT_EQ(run.status, 0);
    const std::vector<int32_t> words = run.outputs[0].storage_as<int32_t>();
    EXPECT_THAT(std::vector<int32_t>(words.begin(), words.begin() + 6),
                ElementsAre(-17408, 0x3800, 0x4000, 0, -32768, 0x3A00));
    // Six scores leave two of the region's eight words over. These keep their old content, where
    // the float16 filtering forms clear the rest.
    EXPECT_THAT(std::vector<int32_t>(words.begin() + 6, words.begin() + 8), Each(kPoisonWord));
    // Batch 1 starts at word 8, the start of its own region, not at word 6 right behind batch 0.
    EXPECT_THAT(std::vector<int32_t>(words.begin() + 8, words.begin() + 14),
                ElementsAre(0x3C00, -16384, 0x3400, 0x4200, 0x4400, -18432));
    EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), Each(kPoisonWord));
    EXPECT_THAT(run.outputs[2].storage_as<int32_t>(), Each(1));
    // The nearest float16 to 0.7: steps between 0.5 and 1 are 1/2048, and 1434/2048 is this value.
    EXPECT_EQ(run.outputs[3].storage_as<uint16_t>()[0], 0x399A);  // 0.7001953125
  }
}

// Shapes that would make the op write outside its outputs, or leave part of them unwritten, are refused with a line
// before anything is written.
TEST(ScoreFilter, RefusesShapesThatDoNotFit) {
  struct Case {
    const char* signature;
    std::vector<TensorSpec> outputs;
    TensorSpec scores;
    const char* line;
  };
  // The first case is refused although its output rows are wider than the scores, since the extra
  // column would stay unwritten. With 65,537 columns the last index is 65,536, which needs 17 bits
  // where a word has 16 for it. The float16 forms accept spare room, but not 8 scores for 6 words.
  const Case cases[] = {
      {"ScoreFilter@Fs.fi*2.fB.FB.ff",
       {{"Fs", {1, 2, 3, 5}}, {"fi", {1, 1, 2, 3}}, {"fi", {1, 2, 3, 1}}, {"fB", {1, 1, 1, 1}}},
       {"FB", {1, 2, 3, 4}},
       "the scores' dims"},
      {"ScoreFilter@Fs.fi*2.fB.FB.ff",
       {{"Fs", {2, 2, 3, 4}}, {"fi", {1, 1, 2, 3}}, {"fi", {1, 2, 3, 1}}, {"fB", {1, 1, 1, 1}}},
       {"FB", {2, 2, 3, 4}},
       "one outer batch"},
      {"ScoreFilter@Fs.fi*2.fB.FB.ff",
       {{"Fs", {1, 2, 3, 4}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 2, 3, 1}}, {"fB", {1, 1, 1, 1}}},
       {"FB", {1, 2, 3, 4}},
       "counts hold fewer rows"},
      {"ScoreFilter@fs.fi*2.fB*2.ff",
       {{"fs", {1, 2, 3, 4}}, {"fi", {1, 1, 2, 3}}, {"fi", {1, 2, 2, 1}}, {"fB", {1, 1, 1, 1}}},
       {"fB", {1, 2, 3, 4}},
       "mode flags hold fewer rows"},
      {"ScoreFilter@Fs.fi*2.fH.FH.ff",
       {{"Fs", {1, 1, 1, 65537}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}, {"fH", {1, 1, 1, 1}}},
       {"FH", {1, 1, 1, 65537}},
       "do not fit a candidate word"},
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff",
       {{"Fi", {1, 1, 2, 3}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"Fe", {1, 1, 2, 4}},
       "do not fit the output rows"},
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff",
       {{"Fi", {1, 1, 1, 4}}, {"fi", {1, 1, 1, 2}}, {"fi", {1, 1, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"Fe", {1, 1, 2, 4}},
       "do not fit the output rows"},
      {"ScoreFilter@Fi.fi*2.fe.Fe.ff",
       {{"Fi", {1, 1, 1, 65537}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}, {"fe", {1, 1, 1, 1}}},
       {"Fe", {1, 1, 1, 65537}},
       "columns do not fit an entry"},
      {"ScoreFilter@fi*3.fe*2.ff",
       {{"fi", {1, 2, 2, 2}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 2, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"fe", {1, 2, 2, 3}},
       "does not fit its output rows"},
      {"ScoreFilter@fi*3.fe*2.ff",
       {{"fi", {1, 1, 2, 3}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 2, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"fe", {1, 2, 2, 3}},
       "does not fit its output rows"},
      // An outer dimension of 0 holds none of the rows that the others name.
      {"ScoreFilter@fi*3.fe*2.ff",
       {{"fi", {0, 1, 2, 3}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 1, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"fe", {1, 1, 2, 3}},
       "one outer batch"},
      {"ScoreFilter@fi*3.fe*2.ff",
       {{"fi", {1, 1, 2, 3}}, {"fi", {1, 1, 2, 2}}, {"fi", {1, 1, 2, 1}}, {"fe", {1, 1, 1, 1}}},
       {"fe", {0, 1, 2, 3}},
       "one outer batch"},
      {"ScoreFilter@fs.fi*2.fB*2.ff",
       {{"fs", {1, 2, 3, 4}}, {"fi", {1, 1, 2, 3}}, {"fi", {0, 2, 3, 1}}, {"fB", {1, 1, 1, 1}}},
       {"fB", {1, 2, 3, 4}},
       "mode flags hold fewer rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogCapture log;
    const OpRun run = run_op(c.signature, c.outputs, {HostTensor::random(c.scores, 3), threshold_tensor(0.5f)});
    EXPECT_EQ(run.status, kFailed);
    EXPECT_TRUE(nothing_written(run.outputs));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  // Rows of 65,536 columns still fit an entry.
  const OpRun widest =
      run_op("ScoreFilter@Fi.fi*2.fe.Fe.ff",
             {{"Fi", {1, 1, 1, 65536}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 1}}, {"fe", {1, 1, 1, 1}}},
             {HostTensor::random({"Fe", {1, 1, 1, 65536}}, 3), threshold_tensor(0.5f)});
  // The highest column is 65,535, or 0xFFFF, which fills the upper half of the word exactly.
  EXPECT_EQ(widest.status, 0);
}

}  // namespace
}  // namespace vrek::testing

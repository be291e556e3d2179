// NonMaxSuppression in its reference, register, tiled and single-class forms, and the merging of tiled results, against
// rows worked out by hand from three small boxes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/float16.h"
#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace nms_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);

bool untouched(const std::vector<HostTensor>& outputs) {
  return std::ranges::all_of(outputs, [](const HostTensor& tensor) {
    return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
  });
}

HostTensor ints(std::vector<uint32_t> dims, std::vector<double> values, const char* type = "fi") {
  return HostTensor::from_values({type, {dims[0], dims[1], dims[2], dims[3]}}, values);
}

HostTensor floats(std::vector<uint32_t> dims, std::vector<double> values) { return ints(dims, values, "ff"); }

// b0 = (0, 0, 1, 3) and b1 = (0, 1, 1, 4) overlap by 2 with a union of 4; b2 is b0 again.
const std::vector<double> kBoxes = {0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 1, 3};

struct ScoreKind {
  const char* code;   // of input 5
  const char* words;  // the type of the candidate words
  uint32_t shift;     // of the box index in a word
  bool float16;
};

const ScoreKind kKinds[] = {{"fB", "fs", 8, false}, {"fH", "fs", 16, false}, {"fe", "fi", 16, true}};

uint32_t word(const ScoreKind& kind, uint32_t box, double score) {
  const uint32_t bits = kind.float16 ? kivra::Float16(static_cast<float>(score / 256)).bits() : uint32_t(score);
  return box << kind.shift | bits;
}

std::string reg_signature(const ScoreKind& kind, bool tiled) {
  const std::string words = kind.float16 ? "fi*3" : std::string(kind.words) + ".fi*2";
  return std::string(tiled ? "NonMaxSuppression_tiled.reg" : "NonMaxSuppression.reg") + "@fi*2.ff." + words + ".ff." +
         kind.code + ".fi.t" + (tiled ? "*2" : "");
}

struct RegRun {
  std::vector<int32_t> rows;
  std::vector<int32_t> counts;
  int32_t status;
};

// Class 0 holds b0 (200) and b1 (150), class 1 holds b2 (180), in lists of width 3.
RegRun run_reg(const ScoreKind& kind, float iou, int32_t class_start = 0, std::vector<double> offsets = {},
               int32_t per_class = -1, std::vector<double> list_counts = {2, 1}) {
  std::vector<double> words = {
      double(word(kind, 0, 200)), double(word(kind, 1, 150)), 0, double(word(kind, 2, 180)), 0, 0};
  std::vector<HostTensor> inputs = {floats({1, 1, 3, 4}, kBoxes),
                                    HostTensor::from_codes({kind.words, {1, 1, 2, 3}}, words),
                                    ints({1, 1, 1, 2}, list_counts),
                                    ints({1, 1, 1, 1}, {0}),
                                    floats({1, 1, 1, 1}, {iou}),
                                    HostTensor::from_codes({kind.code, {1, 1, 1, 1}}, {0}),
                                    ints({1, 1, 1, 1}, {double(per_class)}),
                                    ints({1, 1, 1, 1}, {double(class_start)})};
  if (!offsets.empty()) inputs.push_back(ints({1, 1, 1, 2}, offsets));
  const OpRun run = run_op(reg_signature(kind, !offsets.empty()), {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}}, inputs);
  if (run.status != 0) return {{}, {}, run.status};
  return {run.outputs[0].storage_as<int32_t>(), run.outputs[1].storage_as<int32_t>(), run.status};
}

TEST(NonMaxSuppressionReg, SelectsByScoreAndClassInEveryScoreWidth) {
  for (const ScoreKind& kind : kKinds) {
    SCOPED_TRACE(kind.code);
    const RegRun strict = run_reg(kind, 0.49f);
    ASSERT_EQ(strict.status, 0);
    EXPECT_THAT(strict.rows, ElementsAre(0, 0, 0, 0, 1, 2, 0, 1, 2, 0, 1, 2));
    EXPECT_THAT(strict.counts, ElementsAre(2));

    const RegRun loose = run_reg(kind, 0.5f);
    EXPECT_THAT(loose.rows, ElementsAre(0, 0, 0, 0, 1, 2, 0, 0, 1, 0, 0, 1));
    EXPECT_THAT(loose.counts, ElementsAre(3));

    const RegRun tiled = run_reg(kind, 0.49f, 0, {2, 5});
    EXPECT_THAT(tiled.rows, ElementsAre(2, 5, 0, 2, 6, 2, 2, 6, 2, 2, 6, 2));
    EXPECT_THAT(tiled.counts, ElementsAre(2));

    // Absolute class 1 is reported as 0; a class start at the class count leaves no class and zero rows.
    const RegRun second_class = run_reg(kind, 0.49f, 1);
    EXPECT_THAT(second_class.rows, ElementsAre(0, 0, 2, 0, 0, 2, 0, 0, 2, 0, 0, 2));
    EXPECT_THAT(second_class.counts, ElementsAre(1));
    const RegRun past_the_classes = run_reg(kind, 0.49f, 2);
    ASSERT_EQ(past_the_classes.status, 0);
    EXPECT_THAT(past_the_classes.rows, ::testing::Each(0));
    EXPECT_THAT(past_the_classes.counts, ElementsAre(0));

    // Thresholds of 0 and -0 are accepted: any overlap suppresses.
    for (const float zero : {0.0f, -0.0f}) EXPECT_THAT(run_reg(kind, zero).rows, ElementsAreArray(strict.rows));

    // One box of a class at most; a limit of 0 keeps nothing and leaves the rows zero.
    EXPECT_THAT(run_reg(kind, 0.5f, 0, {}, 1).rows, ElementsAre(0, 0, 0, 0, 1, 2, 0, 1, 2, 0, 1, 2));
    const RegRun none = run_reg(kind, 0.5f, 0, {}, 0);
    EXPECT_THAT(none.rows, ::testing::Each(0));
    EXPECT_THAT(none.counts, ElementsAre(0));
  }
}

TEST(NonMaxSuppressionReg, RefusesListsThatLieOutsideTheirTensors) {
  struct Case {
    float iou;
    int32_t class_start;
    std::vector<double> counts;
    const char* line;
  };
  const Case cases[] = {
      {-0.5f, 0, {2, 1}, "nms:137::ERROR:IOU threshold must be >=0"},
      {0.5f, 0, {4, 1}, "class 0 has 4 candidates"},
      {0.5f, 0, {-1, 1}, "class 0 has -1 candidates"},
      {0.5f, 3, {2, 1}, "class start"},
      {0.5f, -1, {2, 1}, "class start"},
  };
  for (const ScoreKind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const LogCapture log;
      const RegRun run = run_reg(kind, c.iou, c.class_start, {}, -1, c.counts);
      EXPECT_EQ(run.status, kRefused);
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
}

TEST(NonMaxSuppressionReg, RefusesABoxIndexBeyondTheBoxesBeforeWriting) {
  for (const uint32_t box : {3u, 7u}) {  // of three boxes
    SCOPED_TRACE(box);
    const std::vector<double> words = {double(box << 8 | 200)};
    const LogCapture log;
    const OpRun run =
        run_op("NonMaxSuppression.reg@fi*2.ff.fs.fi*2.ff.fB.fi.t", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
               {floats({1, 1, 3, 4}, kBoxes), HostTensor::from_codes({"fs", {1, 1, 1, 1}}, words),
                ints({1, 1, 1, 1}, {1}), ints({1, 1, 1, 1}, {0}), floats({1, 1, 1, 1}, {0.5}),
                HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {0}), ints({1, 1, 1, 1}, {-1}), ints({1, 1, 1, 1}, {0})});
    EXPECT_EQ(run.status, kRefused);
    EXPECT_TRUE(untouched(run.outputs));
    EXPECT_TRUE(log.contains("beyond the boxes")) << log.text();
  }
}

// Candidate words without elements, whose other sizes claim 400 million of them: the plan takes no room for them, and
// the op refuses lists that lie outside the words.
TEST(NonMaxSuppressionReg, WordsWithoutElementsAreRefusedWithoutRoom) {
  const OpRun run =
      run_op("NonMaxSuppression.reg@fi*2.ff.fs.fi*2.ff.fB.fi.t", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
             {floats({1, 1, 3, 4}, kBoxes), HostTensor({"fs", {1, 0, 1u << 27, 3}}), ints({1, 1, 1, 1}, {1}),
              ints({1, 1, 1, 1}, {0}), floats({1, 1, 1, 1}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {0}),
              ints({1, 1, 1, 1}, {-1}), ints({1, 1, 1, 1}, {0})});
  EXPECT_EQ(run.status, kRefused);
  EXPECT_TRUE(untouched(run.outputs));
}

// Two batches share the M rows: batch 1's rows follow batch 0's, and the selection stops where the rows run out.
TEST(NonMaxSuppressionReg, BatchesShareTheRows) {
  const ScoreKind& kind = kKinds[0];
  const std::vector<double> words = {double(word(kind, 0, 200)), double(word(kind, 1, 150)), double(word(kind, 0, 90)),
                                     0};
  const OpRun run =
      run_op(reg_signature(kind, false), {{"fi", {1, 1, 3, 3}}, {"fi", {1, 1, 1, 2}}},
             {floats({1, 2, 2, 4}, {0, 0, 1, 3, 5, 5, 6, 6, 0, 0, 1, 1, 2, 2, 3, 3}),
              HostTensor::from_codes({"fs", {1, 2, 1, 2}}, words), ints({1, 1, 2, 1}, {2, 1}), ints({1, 1, 1, 1}, {0}),
              floats({1, 1, 1, 1}, {0.5}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {0}), ints({1, 1, 1, 1}, {-1}),
              ints({1, 1, 1, 1}, {0})});
  ASSERT_EQ(run.status, 0);
  // Batch 0 (row 0 of the words, one class of two): b0, b1. Batch 1 (row 1): b0, cut to the one row left.
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 0, 0, 0, 1, 1, 0, 0));
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(2, 1));
}

TEST(NonMaxSuppressionSingleClass, SortsThePairsAndSelectsWithoutClasses) {
  // Class 1 of two: b1 (150), b0 (200), b2 (180).
  std::vector<double> words = {0, 0, 0, double(1u << 16 | 150), double(0u << 16 | 200), double(2u << 16 | 180)};
  const auto run_with = [&](float iou, uint32_t pair_words) {
    return run_op(
        "NonMaxSuppression.reg.single.class.u16@fi*3.ff.fs.fi*2.ff.fH.fi.t",
        {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, pair_words}}},
        {floats({1, 1, 3, 4}, kBoxes), HostTensor::from_codes({"fs", {1, 1, 2, 3}}, words), ints({1, 1, 1, 2}, {0, 3}),
         ints({1, 1, 1, 1}, {0}), floats({1, 1, 1, 1}, {iou}), HostTensor::from_codes({"fH", {1, 1, 1, 1}}, {0}),
         ints({1, 1, 1, 1}, {0}), ints({1, 1, 1, 1}, {1})});
  };
  const OpRun run = run_with(0.49f, 3);
  ASSERT_EQ(run.status, 0);
  // b2 is b0 again and is dropped with it; b1 overlaps b0 by exactly half and is dropped at 0.49.
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(1));
  EXPECT_THAT(run.outputs[2].storage_as<int32_t>(), ElementsAre(200 << 16 | 0, 180 << 16 | 2, 150 << 16 | 1));
  EXPECT_THAT(run_with(0.5f, 3).outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1));
  // Equal scores keep the order of the list: b0 (180) before its twin b2 (180), which it drops.
  words = {0, 0, 0, double(0u << 16 | 180), double(2u << 16 | 180), double(1u << 16 | 150)};
  const OpRun ties = run_with(0.49f, 3);
  ASSERT_EQ(ties.status, 0);
  EXPECT_THAT(ties.outputs[2].storage_as<int32_t>(), ElementsAre(180 << 16 | 0, 180 << 16 | 2, 150 << 16 | 1));
  EXPECT_THAT(ties.outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  words = {0, 0, 0, double(1u << 16 | 150), double(0u << 16 | 200), double(2u << 16 | 180)};
  // A work area shorter than the class's candidates is refused, and so are candidate words without elements.
  EXPECT_EQ(run_with(0.5f, 2).status, kRefused);
  const OpRun hollow =
      run_op("NonMaxSuppression.reg.single.class.u16@fi*3.ff.fs.fi*2.ff.fH.fi.t",
             {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 3}}},
             {floats({1, 1, 3, 4}, kBoxes), HostTensor({"fs", {0, 1, 2, 3}}), ints({1, 1, 1, 2}, {0, 3}),
              ints({1, 1, 1, 1}, {0}), floats({1, 1, 1, 1}, {0.5}), HostTensor::from_codes({"fH", {1, 1, 1, 1}}, {0}),
              ints({1, 1, 1, 1}, {0}), ints({1, 1, 1, 1}, {1})});
  EXPECT_EQ(hollow.status, kRefused);
  EXPECT_TRUE(untouched(hollow.outputs));
  // Boxes without a batch hold none of the boxes that the words name.
  const OpRun no_boxes =
      run_op("NonMaxSuppression.reg.single.class.u16@fi*3.ff.fs.fi*2.ff.fH.fi.t",
             {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}, {"fi", {1, 1, 1, 3}}},
             {HostTensor({"ff", {1, 0, 3, 4}}), HostTensor::from_codes({"fs", {1, 1, 2, 3}}, words),
              ints({1, 1, 1, 2}, {0, 3}), ints({1, 1, 1, 1}, {0}), floats({1, 1, 1, 1}, {0.5}),
              HostTensor::from_codes({"fH", {1, 1, 1, 1}}, {0}), ints({1, 1, 1, 1}, {0}), ints({1, 1, 1, 1}, {1})});
  EXPECT_EQ(no_boxes.status, kRefused);
  EXPECT_TRUE(untouched(no_boxes.outputs));
}

// The overlap test through the reference form: two boxes of one class, or of two, scored 0.9 and 0.8.
TEST(NonMaxSuppressionGeneric, OverlapTest) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> boxes;
    float iou;
    bool two_classes;
    int32_t kept;
  };
  const Case cases[] = {
      {"overlap 2 of union 4, kept at 0.5", {0, 0, 1, 3, 0, 1, 1, 4}, 0.5f, false, 2},
      {"overlap 2 of union 4, dropped at 0.49", {0, 0, 1, 3, 0, 1, 1, 4}, 0.49f, false, 1},
      {"identical boxes below 1", {0, 0, 2, 2, 0, 0, 2, 2}, 0.999f, false, 1},
      {"identical boxes at 1", {0, 0, 2, 2, 0, 0, 2, 2}, 1.0f, false, 2},
      {"boxes that touch", {0, 0, 1, 1, 1, 0, 2, 1}, 0.0f, false, 2},
      {"a box of no width", {0, 0, 2, 2, 1, 0, 1, 2}, 0.0f, false, 2},
      {"reversed corners", {0, 0, 1, 3, 1, 4, 0, 1}, 0.49f, false, 1},
      {"a threshold of -0", {0, 0, 2, 2, 1, 1, 3, 3}, -0.0f, false, 1},
      {"a NaN threshold", {0, 0, 2, 2, 0, 0, 2, 2}, kNan, false, 2},
      {"different classes", {0, 0, 2, 2, 0, 0, 2, 2}, 0.0f, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two classes: class 0 scores box 0 and class 1 box 1 (the other scores are below the score threshold).
    const std::vector<double> scores =
        c.two_classes ? std::vector<double>{0.9, 0, 0, 0.8} : std::vector<double>{0.9, 0.8};
    const uint32_t classes = c.two_classes ? 2 : 1;
    const OpRun run =
        run_op("NonMaxSuppression.generic@fi*2.t*4.fi.t", {{"fi", {1, 1, 3, 3}}, {"fi", {1, 1, 1, 1}}},
               {floats({1, 1, 2, 4}, c.boxes), floats({1, 1, classes, 2}, scores), floats({1, 1, 1, 1}, {c.iou}),
                floats({1, 1, 1, 1}, {0.5}), ints({1, 1, 1, 1}, {-1}), ints({1, 1, 1, 2}, {0, 0})});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(c.kept));
  }
}

// The tile offsets are added to each row's batch and class in 32 bits, wrapping past the largest word.
TEST(NonMaxSuppressionGeneric, TileOffsetsWrapAsWords) {
  const OpRun run = run_op("NonMaxSuppression.generic@fi*2.t*4.fi.t", {{"fi", {1, 1, 2, 3}}, {"fi", {1, 1, 1, 1}}},
                           {floats({1, 1, 2, 4}, {0, 0, 2, 2, 5, 5, 6, 6}), floats({1, 1, 2, 2}, {0.9, 0, 0, 0.8}),
                            floats({1, 1, 1, 1}, {0.5}), floats({1, 1, 1, 1}, {0.5}), ints({1, 1, 1, 1}, {-1}),
                            ints({1, 1, 1, 2}, {1, 2147483647})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(1, 2147483647, 0, 1, -2147483647 - 1, 1));
}

// The reference form reads quantized scores as their values, keeps a score equal to its threshold, and checks its
// threshold.
TEST(NonMaxSuppressionGeneric, QuantizedScoresAndTheScoreThreshold) {
  const auto run_with = [](float iou) {
    return run_op("NonMaxSuppression.generic@fi*2.t*4.fi.t", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
                  {floats({1, 1, 3, 4}, kBoxes),
                   HostTensor::from_codes({"fB", {1, 1, 2, 3}, {0, 0.5f}}, {200, 150, 99, 0, 0, 180}),
                   floats({1, 1, 1, 1}, {iou}), floats({1, 1, 1, 1}, {75}), ints({1, 1, 1, 1}, {-1}),
                   ints({1, 1, 1, 2}, {2, 5})});
  };
  const OpRun run = run_with(0.5f);
  ASSERT_EQ(run.status, 0);
  // 150 · 0.5 equals the threshold and is kept; 99 · 0.5 is below it.
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(2, 5, 0, 2, 6, 2, 2, 5, 1, 2, 5, 1));
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(3));

  const LogCapture log;
  const OpRun refused = run_with(-1.0f);
  EXPECT_EQ(refused.status, kRefused);
  EXPECT_TRUE(untouched(refused.outputs));
  EXPECT_TRUE(log.contains("nms:509::ERROR:IOU threshold must be positive")) << log.text();
}

// Boxes and scores are read at outer index 0; one of outer dimension 0 holds nothing there.
TEST(NonMaxSuppressionGeneric, RefusesBoxesOrScoresWithoutAnOuterBatch) {
  for (const bool boxes_hollow : {true, false}) {
    const HostTensor boxes = boxes_hollow ? HostTensor(TensorSpec{"ff", {0, 1, 3, 4}}) : floats({1, 1, 3, 4}, kBoxes);
    const HostTensor scores = boxes_hollow ? floats({1, 1, 2, 3}, {0.9, 0.8, 0.7, 0.6, 0.5, 0.4})
                                           : HostTensor(TensorSpec{"ff", {0, 1, 2, 3}});
    const OpRun run = run_op("NonMaxSuppression.generic@fi*2.t*4.fi.t", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
                             {boxes, scores, floats({1, 1, 1, 1}, {0.5}), floats({1, 1, 1, 1}, {0}),
                              ints({1, 1, 1, 1}, {-1}), ints({1, 1, 1, 2}, {0, 0})});
    EXPECT_EQ(run.status, kRefused) << boxes_hollow;
    EXPECT_TRUE(untouched(run.outputs));
  }
  // Scores of sizes alone, which claim three billion values, hold none of them.
  const OpRun sizes_alone =
      run_op("NonMaxSuppression.generic@fi*2.t*4.fi.t", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
             {floats({1, 1, 3, 4}, kBoxes), HostTensor::shape({1, 1, 1u << 30, 3}), floats({1, 1, 1, 1}, {0.5}),
              floats({1, 1, 1, 1}, {0}), ints({1, 1, 1, 1}, {-1}), ints({1, 1, 1, 2}, {0, 0})});
  EXPECT_EQ(sizes_alone.status, kRefused);
  EXPECT_TRUE(untouched(sizes_alone.outputs));
}

// Blocks of one group, two blocks of 4 rows of 3 words: block 0 has rows 10 and 11, block 1 row 20.
std::vector<double> two_blocks() {
  return {0, 0, 10, 0, 0, 11, 0, 0, 11, 0, 0, 11, 0, 1, 20, 0, 1, 20, 0, 1, 20, 0, 1, 20};
}

TEST(RearrangeNms, ConcatenatesValidRowsAndPadsOnce) {
  const OpRun run = run_op("Rearrange_NMS@fi*4", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
                           {ints({1, 2, 4, 3}, two_blocks()), ints({1, 2, 1, 1}, {2, 1})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAre(0, 0, 10, 0, 0, 11, 0, 1, 20, 0, 1, 20));
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(3));

  const LogCapture log;
  const OpRun refused = run_op("Rearrange_NMS@fi*4", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
                               {ints({1, 2, 4, 3}, two_blocks()), ints({1, 2, 1, 1}, {5, 1})});
  EXPECT_EQ(refused.status, kRefused);
  EXPECT_TRUE(untouched(refused.outputs));
}

TEST(RearrangeNms, CountsWithoutEntriesAreRefused) {
  for (const Dims& counts : {Dims{1, 2, 1, 0}, Dims{1, 2, 0, 1}}) {
    const OpRun run = run_op("Rearrange_NMS@fi*4", {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}},
                             {ints({1, 2, 4, 3}, two_blocks()), HostTensor(TensorSpec{"fi", counts})});
    EXPECT_EQ(run.status, kRefused);
    EXPECT_TRUE(untouched(run.outputs));
  }
}

// A group of no blocks has no rows and nothing to pad with.
TEST(RearrangeNms, AGroupWithoutBlocksTotalsZero) {
  const OpRun run = run_op("Rearrange_Pad_NMS@fi*4.t", {{"fi", {1, 1, 8, 3}}, {"fi", {1, 1, 1, 1}}},
                           {HostTensor(TensorSpec{"fi", {1, 0, 4, 3}}), ints({1, 1, 1, 1}, {2}),
                            floats({1, 1, 2, 21}, std::vector<double>(42, 0.5))});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(0));
}

TEST(RearrangeNms, PadsEachGroupWithItsLowestScoringRow) {
  struct Case {
    std::vector<double> scores;  // of boxes 0 to 20 in block 0, then in block 1
    std::vector<int32_t> pad;
  };
  std::vector<double> tie(42, 0.5), lower(42, 0.5);
  lower[21 + 20] = 0.25;
  const Case cases[] = {{tie, {0, 0, 11}}, {lower, {0, 1, 20}}};
  for (const Case& c : cases) {
    const OpRun run =
        run_op("Rearrange_Pad_NMS@fi*4.t", {{"fi", {1, 1, 8, 3}}, {"fi", {1, 1, 1, 1}}},
               {ints({1, 2, 4, 3}, two_blocks()), ints({1, 2, 1, 1}, {2, 1}), floats({1, 1, 2, 21}, c.scores)});
    ASSERT_EQ(run.status, 0);
    std::vector<int32_t> wanted = {0, 0, 10, 0, 0, 11, 0, 1, 20};
    for (int i = 0; i < 5; ++i) wanted.insert(wanted.end(), c.pad.begin(), c.pad.end());
    EXPECT_THAT(run.outputs[0].storage_as<int32_t>(), ElementsAreArray(wanted));
    EXPECT_THAT(run.outputs[1].storage_as<int32_t>(), ElementsAre(3));
  }
}

}  // namespace
}  // namespace nms_test
}  // namespace vrek::testing

// TransposeScoreFilterMask and ScoreFilterMaskCoarse against masks worked out here bit by bit, in any number of
// slices, and the shapes that they refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks two ops that work in sequence. The first transposes 8-bit scores from anchors by classes
// to classes by anchors and sets a leaf bit for each code that reaches the threshold; the second
// condenses leaf words into a coarse mask. The expected masks come from leaf_words and
// coarse_words, which know nothing of slices, so one expectation serves every slice count. The
// first test feeds the leaf mask that the first op wrote into the second.
constexpr int32_t kMaskFailed = kivra::to_result(kivra::GraphStatus::Failed);
// An offset of 10 and a step of 0.02, so 0.1 / 0.02 + 10 = 15. Output 0 carries the same pair as
// the scores, and the refusal cases change one or the other.
constexpr Quantization kScoreQuant = {10, 0.02f};  // threshold 0.1 is code 15

HostTensor mask_threshold(float value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

bool mask_outputs_untouched(const std::vector<HostTensor>& outputs) {
  return std::ranges::all_of(outputs, [](const HostTensor& tensor) {
    return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
  });
}

struct MaskShape {
  uint32_t planes;
  uint32_t anchors;
  uint32_t classes;
};

// The leaf rows round up to whole words: 128 anchors take 4 and 129 take 5. The third output needs
// 4096 words for each slice, so the spec must be built with the slice count that the op then runs
// with.
std::vector<TensorSpec> mask_outputs(const MaskShape& s, uint32_t slices, bool tcm) {
  const uint32_t words = (s.anchors + 31) / 32;
  return {{tcm ? "FB" : "fB", {1, s.planes, s.classes, s.anchors}, kScoreQuant},
          {tcm ? "Fi" : "fi", {1, s.planes, s.classes, words}},
          {"Fi", {1, 1, 1, slices * 4096}}};
}

// The leaf words of every class row, bit by bit from the codes.
std::vector<int32_t> leaf_words(const std::vector<double>& codes, const MaskShape& s, int lowest_passing) {
  const uint32_t words = (s.anchors + 31) / 32;
  // Starts with all bits clear, so the bits past the last anchor are expected to be 0. With 100
  // anchors, anchor 99 is bit 3 of word 3, and bits 4 to 31 of that word stay clear.
  std::vector<int32_t> leaf(size_t{s.planes} * s.classes * words, 0);
  for (uint32_t p = 0; p < s.planes; ++p) {
    for (uint32_t a = 0; a < s.anchors; ++a) {
      for (uint32_t c = 0; c < s.classes; ++c) {
        if (codes[(size_t{p} * s.anchors + a) * s.classes + c] >= lowest_passing) {
          leaf[(size_t{p} * s.classes + c) * words + a / 32] |= static_cast<int32_t>(1u << (a % 32));
        }
      }
    }
  }
  return leaf;
}

// A coarse bit stands for 4 leaf words, or 128 anchors, and a coarse word for 128 leaf words. Leaf
// word 299 goes to word 299 / 128 = 2, bit 43 / 4 = 10. The test is for nonzero, not positive,
// since bit 31 makes a leaf word negative. Leaf words beyond the coarse row are left out, and
// coarse words beyond the leaf row stay 0.
std::vector<int32_t> coarse_words(const std::vector<int32_t>& leaf, size_t rows, size_t words, size_t coarse) {
  std::vector<int32_t> out(rows * coarse, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t w = 0; w < words; ++w) {
      if (leaf[r * words + w] != 0 && w / 128 < coarse) out[r * coarse + w / 128] |= 1 << (w % 128 / 4);
    }
  }
  return out;
}

TEST(ScoreMasks, TransposeAndLeafMaskInAnySlicing) {
  // The sizes sit on and around the word limits: 128 and 129 anchors, 31 to 33 classes. 4096
  // anchors fill one coarse word exactly, and 5000 take 157 leaf words and so reach into a second.
  const MaskShape shapes[] = {{1, 100, 3},  {2, 40, 1},   {1, 128, 31}, {1, 129, 32},
                              {2, 300, 33}, {1, 4096, 2}, {1, 5000, 3}, {1, 60, 130}};
  const char* const signatures[] = {"TransposeScoreFilterMask@fB.fi.Fi.fB.ff",
                                    "TransposeScoreFilterMask.tiled.tcm@FB.Fi*2.FB.ff"};
  for (const MaskShape& s : shapes) {
    // Some shapes have fewer class rows than 11 slices, so a slice may find no row of its own.
    for (const uint32_t slices : {1u, 3u, 11u}) {
      for (const char* signature : signatures) {
        const bool tcm = std::string(signature).find(".tcm") != std::string::npos;
        SCOPED_TRACE(::testing::Message() << signature << " A " << s.anchors << " Nc " << s.classes << " n " << slices);
        const TensorSpec scores{tcm ? "FB" : "fB", {1, s.planes, s.anchors, s.classes}, kScoreQuant};
        const HostTensor in = HostTensor::random(scores, s.anchors + s.classes, 0.0, 0.6);  // codes 10 to 40
        const std::vector<double> codes = in.codes();
        const OpRun run =
            run_op(signature, mask_outputs(s, slices, tcm), {in, mask_threshold(0.1f)}, {.slices = slices});
        ASSERT_EQ(run.status, 0);
        std::vector<double> transposed;
        for (uint32_t p = 0; p < s.planes; ++p) {
          for (uint32_t c = 0; c < s.classes; ++c) {
            for (uint32_t a = 0; a < s.anchors; ++a)
              transposed.push_back(codes[(size_t{p} * s.anchors + a) * s.classes + c]);
          }
        }
        // The transposed scores keep the codes below the threshold; the mask alone tells which
        // ones pass.
        EXPECT_EQ(run.outputs[0].codes(), transposed);
        const std::vector<int32_t> leaf = leaf_words(codes, s, 15);
        EXPECT_EQ(run.outputs[1].storage_as<int32_t>(), leaf);

        // The coarse mask of that leaf mask, with one word more than the row needs.
        const size_t words = (s.anchors + 31) / 32;
        const size_t coarse = (words + 127) / 128 + 1;
        const HostTensor leaf_in = run.outputs[1];
        const OpRun condensed =
            run_op(tcm ? "ScoreFilterMaskCoarse.tcm@Fi*2" : "ScoreFilterMaskCoarse@fi*2",
                   {{tcm ? "Fi" : "fi", {1, s.planes, s.classes, uint32_t(coarse)}}},
                   {HostTensor::from_storage(leaf_in.spec(), leaf_in.storage())}, {.slices = slices});
        ASSERT_EQ(condensed.status, 0);
        // The spare last word is compared too, so the op has to write it as 0.
        EXPECT_EQ(condensed.output().storage_as<int32_t>(),
                  coarse_words(leaf, size_t{s.planes} * s.classes, words, coarse));
      }
    }
  }
}

// q at most 0 passes every nonzero code, from 256 on only 255; 14 and 15 straddle q = 15.
TEST(ScoreMasks, ThresholdCodes) {
  struct Case {
    float threshold;
    uint32_t wanted;  // bits of codes 0, 1, 14, 15, 254, 255
  };
  // Bit 0 is the rightmost digit. -0.2 gives q = 0 and -0.18 gives q = 1, yet both masks are the
  // same, because code 0 does not pass even at q = 0. 6.0 gives 310, which is clamped to 255.
  const Case cases[] = {{0.1f, 0b111000},   {-1.0f, 0b111110}, {-0.2f, 0b111110},
                        {-0.18f, 0b111110}, {6.0f, 0b100000},  {1e9f, 0b100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    const OpRun run = run_op("TransposeScoreFilterMask@fB.fi.Fi.fB.ff", mask_outputs({1, 6, 1}, 1, false),
                             {HostTensor::from_codes({"fB", {1, 1, 6, 1}, kScoreQuant}, {0, 1, 14, 15, 254, 255}),
                              mask_threshold(c.threshold)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.outputs[1].storage_as<uint32_t>(), ElementsAre(c.wanted));
  }
}

TEST(ScoreMasks, CoarseWordsFromChunksOfLeafWords) {
  // W = 300 and CW = 4: two full chunks, words 256 to 299, and a word past the row.
  std::vector<double> leaf(300, 0);
  leaf[5] = 1;         // word 0, bit 1
  // All bits are set here, so the word is negative and must still count as occupied.
  leaf[127] = -1;      // word 0, bit 31
  leaf[128 + 8] = 4;   // word 1, bit 2
  leaf[256 + 43] = 1;  // word 2, bit 10
  const OpRun run = run_op("ScoreFilterMaskCoarse@Fi*2", {{"Fi", {1, 1, 1, 4}}},
                           {HostTensor::from_codes({"Fi", {1, 1, 1, 300}}, leaf)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().storage_as<uint32_t>(), ElementsAre(0x80000002u, 1u << 2, 1u << 10, 0u));
}

TEST(ScoreMasks, RefusalsWriteNothing) {
  struct Case {
    std::vector<TensorSpec> outputs;
    TensorSpec scores;
    TensorSpec threshold;
    uint32_t slices;
    const char* line;
  };
  const MaskShape s = {1, 100, 3};
  // Swaps one output of an otherwise valid set, so that a case fails for one reason. The slice
  // count passed here has to match the slices of the case, as it sizes the third output.
  const auto with = [&](size_t which, TensorSpec spec, uint32_t slices = 1) {
    std::vector<TensorSpec> outputs = mask_outputs(s, slices, false);
    outputs[which] = std::move(spec);
    return outputs;
  };
  const TensorSpec scores{"fB", {1, 1, 100, 3}, kScoreQuant};
  const TensorSpec scalar{"ff", {1, 1, 1, 1}};
  const Case cases[] = {
      {with(0, {"fB", {1, 1, 3, 99}, kScoreQuant}), scores, scalar, 1, "nms_score_filter:426:"},
      {with(1, {"fi", {1, 1, 3, 3}}), scores, scalar, 1, "nms_score_filter:429:"},
      {mask_outputs(s, 1, false), scores, {"ff", {1, 1, 1, 2}}, 1, "nms_score_filter:432:"},
      {with(0, {"fB", {1, 1, 3, 100}, {10, 0.025f}}), scores, scalar, 1, "nms_score_filter:436:"},
      {with(0, {"fB", {1, 1, 3, 100}, {11, 0.02f}}), scores, scalar, 1, "nms_score_filter:436:"},
      {with(2, {"Fi", {1, 1, 1, 4095}}), scores, scalar, 1, "nms_score_filter:456:"},
      {with(2, {"Fi", {1, 1, 1, 3 * 4096 - 1}}, 3), scores, scalar, 3, "nms_score_filter:456:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogCapture log;
    const OpRun run =
        run_op("TransposeScoreFilterMask@fB.fi.Fi.fB.ff", c.outputs,
               {HostTensor::random(c.scores, 1),
                HostTensor::from_values(c.threshold, std::vector<double>(c.threshold.element_count(), 0.1))},
               {.slices = c.slices});
    EXPECT_EQ(run.status, kMaskFailed);
    EXPECT_TRUE(mask_outputs_untouched(run.outputs));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }

  // Coarse rows that differ from the leaf rows, or too few coarse words for the whole chunks.
  for (const TensorSpec& out : {TensorSpec{"fi", {1, 1, 2, 3}}, TensorSpec{"fi", {1, 1, 3, 1}}}) {
    const LogCapture log;
    // 300 leaf words have two whole chunks of 128, so one coarse word is too few. The other output
    // has two rows for three.
    const OpRun run = run_op("ScoreFilterMaskCoarse@fi*2", {out}, {HostTensor::random({"fi", {1, 1, 3, 300}}, 2)});
    EXPECT_EQ(run.status, kMaskFailed);
    EXPECT_TRUE(mask_outputs_untouched(run.outputs));
    EXPECT_TRUE(log.contains("nms_score_filter:358::ERROR:ScoreFilterMaskCoarse: coarse-mask output shape mismatch"));
  }
}

}  // namespace
}  // namespace vrek::testing

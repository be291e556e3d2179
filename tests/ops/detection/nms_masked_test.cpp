// The masked noheap NMS: through the mask chain against the compact chain, on masks written here by hand, at its key
// limits, and with work outputs too small.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/harness/loaded_graph.h"
#include "testing/layers/detection.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace masked_nms_test {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kMaskedRefused = kivra::to_result(kivra::GraphStatus::Failed);
constexpr Quantization kCodes = {0, 1.0f / 256};  // threshold 0.5 is code 128

bool untouched(const std::vector<HostTensor>& outputs) {
  return std::ranges::all_of(outputs, [](const HostTensor& t) {
    return std::ranges::all_of(t.storage(), [](uint8_t byte) { return byte == kPoison; });
  });
}

uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Scores of N anchors and C classes, about 2 % of them at 128 or more, and small boxes that often overlap.
struct Scene {
  uint32_t anchors, classes;
  std::vector<double> by_anchor, by_class, boxes;
  uint32_t most_passing = 0;  // of one class table, which is one batch
};

Scene make_scene(uint32_t anchors, uint32_t classes) {
  Scene scene{anchors, classes, std::vector<double>(size_t{anchors} * classes),
              std::vector<double>(size_t{anchors} * classes), std::vector<double>(size_t{anchors} * 4)};
  uint32_t state = anchors * 7919u + classes;
  for (uint32_t a = 0; a < anchors; ++a) {
    for (uint32_t c = 0; c < classes; ++c) {
      const uint32_t r = next_random(state);
      const double code = r % 50 == 0 ? 128 + r / 50 % 128 : r % 128;
      scene.by_anchor[size_t{a} * classes + c] = code;
      scene.by_class[size_t{c} * anchors + a] = code;
      scene.most_passing += code >= 128;
    }
    const double y = next_random(state) % 40, x = next_random(state) % 40;
    const double h = 1 + next_random(state) % 8, w = 1 + next_random(state) % 8;
    std::copy_n(std::vector<double>{y, x, y + h, x + w}.begin(), 4, scene.boxes.begin() + 4 * a);
  }
  return scene;
}

// TransposeScoreFilterMask, ScoreFilterMaskCoarse and the masked NMS give what ScoreFilter's compact lists and
// d.nms.reg.noheap give, for the same scores and threshold.
TEST(MaskedNms, MaskChainEqualsCompactChain) {
  for (const uint32_t anchors : {40u, 4096u, 5000u}) {
    for (const uint32_t classes : {1u, 31u, 32u, 33u, 1023u}) {
      SCOPED_TRACE(std::to_string(anchors) + " anchors, " + std::to_string(classes) + " classes");
      const Scene scene = make_scene(anchors, classes);
      GraphWriter graph;
      const TensorId boxes = graph.input({"ff", {1, 1, anchors, 4}});
      const TensorId by_anchor = graph.input({"fB", {1, 1, anchors, classes}, kCodes});
      std::vector<HostTensor> inputs = {
          HostTensor::from_values({"ff", {1, 1, anchors, 4}}, scene.boxes),
          HostTensor::from_codes({"fB", {1, 1, anchors, classes}, kCodes}, scene.by_anchor)};
      // ScoreFilter keeps its lists in VTCM, which holds 8 MB; beyond that the lists come from the host.
      NmsCandidates lists;
      if (size_t{classes} * anchors * 5 <= (6u << 20)) {
        lists = compact_candidates(graph, graph.input({"FB", {1, 1, classes, anchors}, kCodes}), 0.5f);
        inputs.push_back(HostTensor::from_codes({"FB", {1, 1, classes, anchors}, kCodes}, scene.by_class));
      } else {
        std::vector<double> words(scene.by_class.size(), 0), counts(classes, 0);
        for (uint32_t c = 0; c < classes; ++c) {
          for (uint32_t a = 0; a < anchors; ++a) {
            const double code = scene.by_class[size_t{c} * anchors + a];
            if (code >= 128) words[size_t{c} * anchors + size_t(counts[c]++)] = nms_compact_word(a, uint32_t(code), 8);
          }
        }
        lists = {graph.input({"fs", {1, 1, classes, anchors}}), graph.input({"fi", {1, 1, 1, classes}}),
                 graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}))};
        inputs.push_back(HostTensor::from_codes({"fs", {1, 1, classes, anchors}}, words));
        inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, classes}}, counts));
      }
      const RegularNms nms{.iou = 0.5f, .rows = 100, .max_detections = 100};
      const Detections masked = masked_nms(graph, boxes, score_masks(graph, by_anchor, 0.5f), nms, scene.most_passing);
      const Detections compact = noheap_nms(graph, boxes, lists, 0, nms, scene.most_passing);
      for (const Detections& d : {masked, compact}) {
        for (const TensorId id : {d.scores, d.boxes, d.classes, d.counts}) graph.output(id);
      }
      const Execution run = LoadedGraph(graph.serialize()).execute(inputs);
      ASSERT_EQ(run.status, 0);
      ASSERT_EQ(run.outputs.size(), 8u);
      EXPECT_GT(run.outputs[3].values()[0], 0);
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(run.outputs[i].storage(), run.outputs[4 + i].storage()) << i;
    }
  }
}

// The masked form's operands, with masks written word by word.
struct MaskCase {
  uint32_t anchors = 40, classes = 2;
  std::vector<double> scores;  // class-major
  std::vector<double> leaf;    // NW words a class
  std::vector<double> coarse;  // CW words a class
  float sigma = 0;
  uint32_t key_words = 2 * 16;  // output 4: keys ranked from word 0 and gathered from word 16
};

std::vector<TensorSpec> mask_outputs(const MaskCase& m) {
  return {{"fB", {1, 1, 1, 4}, kCodes},       {"ff", {1, 1, 4, 4}}, {"fi", {1, 1, 1, 4}},         {"fi", {1, 1, 1, 1}},
          {"ff", {1, 1, 2, m.key_words / 2}}, {"ff", {1, 1, 4, 4}}, {"ff", {1, 1, 1, m.classes}}, {"ff", {1, 1, 1, 1}}};
}

std::vector<HostTensor> mask_inputs(const MaskCase& m) {
  const uint32_t words = (m.anchors + 31) / 32, coarse_words = (words + 127) / 128;
  std::vector<double> boxes(size_t{m.anchors} * 4);
  for (uint32_t a = 0; a < m.anchors; ++a) {
    boxes[4 * a] = 10.0 * a;  // apart from each other
    boxes[4 * a + 2] = 10.0 * a + 1;
    boxes[4 * a + 3] = 1;
  }
  const auto scalar = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  return {HostTensor::from_values({"ff", {1, 1, m.anchors, 4}}, boxes),
          HostTensor::from_codes({"fB", {1, 1, m.classes, m.anchors}, kCodes}, m.scores),
          HostTensor::from_values({"fi", {1, 1, m.classes, words}}, m.leaf),
          HostTensor::from_values({"fi", {1, 1, m.classes, coarse_words}}, m.coarse),
          HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
          HostTensor::from_values({"fi", {1, 1, 1, 1}}, {-1}),
          scalar(1),
          scalar(0),
          scalar(1),
          scalar(1),
          scalar(1),
          scalar(m.sigma),
          scalar(0),
          scalar(0)};
}

constexpr const char* kMasked = "d.nms.reg.noheap.mask.sorvikcoarse@fB.ff.fi*2.ff*4.t*.ff.fB.fi*2.ff.fi.t*9";

OpRun run_masked(const MaskCase& m) { return run_op(kMasked, mask_outputs(m), mask_inputs(m), {.variadic = true}); }

// N = 40: two leaf words a class and one coarse word. Class 0's leaf has bits set but its coarse word is 0, so it
// gives nothing; class 1 gives boxes 3 and 33, and bit 8 of its second word (box 40) lies past the anchors.
MaskCase two_classes() {
  MaskCase m;
  m.scores.assign(80, 0);
  m.scores[3] = 250;
  m.scores[40 + 3] = 140;
  m.scores[40 + 33] = 200;
  m.leaf = {1 << 3, 0, 1 << 3, (1 << 1) | (1 << 8)};
  m.coarse = {0, 1};
  return m;
}

TEST(MaskedNms, WalksOnlyTheClassesThatItsCoarseWordsMark) {
  const OpRun run = run_masked(two_classes());
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].codes(), ElementsAre(200, 140, 0, 0));
  EXPECT_THAT(run.outputs[1].values(), ElementsAre(330, 0, 331, 1, 30, 0, 31, 1, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(run.outputs[2].values(), ElementsAre(1, 1, 0, 0));
  EXPECT_THAT(run.outputs[3].values(), ElementsAre(2));

  // The same holds for a class of one leaf word: N = 20, class 0's coarse word 0 skips its box 3.
  MaskCase one_word{.anchors = 20};
  one_word.scores.assign(40, 0);
  one_word.scores[3] = 250;
  one_word.scores[20 + 7] = 140;
  one_word.leaf = {1 << 3, 1 << 7};
  one_word.coarse = {0, 1};
  const OpRun short_run = run_masked(one_word);
  ASSERT_EQ(short_run.status, 0);
  EXPECT_THAT(short_run.outputs[0].codes(), ElementsAre(140, 0, 0, 0));
  EXPECT_THAT(short_run.outputs[3].values(), ElementsAre(1));

  // N = 160: five leaf words, in groups of words 0 to 3 and of word 4. Class 0's coarse word marks the second group
  // alone, which covers one leaf word: its words are walked by group, and box 5 of word 0 is not seen.
  MaskCase groups{.anchors = 160};
  groups.scores.assign(320, 0);
  groups.scores[5] = 250;
  groups.scores[130] = 200;
  groups.leaf = {1 << 5, 0, 0, 0, 1 << 2, 0, 0, 0, 0, 0};
  groups.coarse = {1 << 1, 0};
  const OpRun by_group = run_masked(groups);
  ASSERT_EQ(by_group.status, 0);
  EXPECT_THAT(by_group.outputs[0].codes(), ElementsAre(200, 0, 0, 0));
  EXPECT_THAT(by_group.outputs[3].values(), ElementsAre(1));
}

TEST(MaskedNms, RefusesBeforeWriting) {
  struct Case {
    const char* why;
    MaskCase masks;
    const char* line;
  };
  MaskCase soft = two_classes();
  soft.sigma = 0.1f;
  MaskCase short_keys = two_classes();
  short_keys.key_words = 2;  // two keys need D = 2 and four words
  const Case cases[] = {
      {"soft NMS", soft, "non_max_supression:652::ERROR:Currently do not support soft nms"},
      {"key room", short_keys, "non_max_supression:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const LogCapture log;
    const OpRun run = run_masked(c.masks);
    EXPECT_EQ(run.status, kMaskedRefused);
    EXPECT_TRUE(untouched(std::vector<HostTensor>(run.outputs.begin(), run.outputs.begin() + 4)));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

// Keys hold 14 bits of box and 10 of class: N = 16383 with 1023 classes runs, one more of either is refused.
TEST(MaskedNms, KeyLimits) {
  struct Case {
    uint32_t anchors, classes;
    bool runs;
  };
  for (const Case& c : {Case{16383, 1023, true}, Case{16384, 1, false}, Case{1, 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.anchors) + " anchors, " + std::to_string(c.classes) + " classes");
    const uint32_t words = (c.anchors + 31) / 32, coarse_words = (words + 127) / 128;
    MaskCase m{.anchors = c.anchors, .classes = c.classes};
    m.scores.assign(size_t{c.anchors} * c.classes, 0);
    m.leaf.assign(size_t{words} * c.classes, 0);
    m.coarse.assign(size_t{coarse_words} * c.classes, 0);
    // The last box of the last class is the one candidate.
    m.scores.back() = 99;
    m.leaf.back() = double(int32_t(1u << ((c.anchors - 1) % 32)));
    m.coarse.back() = double(int32_t(1u << ((words - 1) % 128 / 4)));
    const LogCapture log;
    const OpRun run = run_masked(m);
    if (c.runs) {
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.outputs[0].codes(), ElementsAre(99, 0, 0, 0));
      EXPECT_THAT(run.outputs[2].values(), ElementsAre(c.classes - 1, 0, 0, 0));
    } else {
      EXPECT_EQ(run.status, kMaskedRefused);
      EXPECT_TRUE(untouched(std::vector<HostTensor>(run.outputs.begin(), run.outputs.begin() + 4)));
      EXPECT_TRUE(log.contains("non_max_supression:655::ERROR:RegularNMS mask: too many classes or boxes"))
          << log.text();
    }
  }
}

}  // namespace
}  // namespace masked_nms_test
}  // namespace vrek::testing

// d.nms.reg.noheap.mask.sorvikcoarse: the noheap detection-out NMS of 8-bit scores whose candidates are already marked
// in bit masks, so that it visits set bits only.
//
// The leaf mask has a bit for each class and box, 32 boxes a word, least significant first; the coarse mask a bit for
// each group of four leaf words, CW = ceil(NW / 128) words a class. With one coarse word a class, a class whose word is
// 0 is skipped unread. A class is otherwise read through the groups whose coarse bits are set, or whole when those
// cover nearly all of it. Each set bit below N becomes the key (score << 24) | (class << 14) | box, so N may not pass
// 16383 nor the classes 1023. A counting sort on the score ranks the keys as the other forms rank candidates, and the
// selection, rows and features are those of d.nms.reg.noheap, with the same work outputs. Kept scores are written as
// the codes that the scores hold, so a score output of another encoding is refused.
//
// Masks, boxes and the work outputs' room are checked for every batch before anything is written.

#include <bit>
#include <ranges>

#include "kernels/arithmetic.h"
#include "ops/detection/regular_nms.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using detection::Candidate;
using detection::Settings;

constexpr detection::Lines kMaskLines{0, 919, 934, 945};

GraphStatus refuse(int line, const char* what) { return detection::refuse_nms(line, what); }

// Rows of 32-bit words: batch b's class c is row b * d2 + first + c.
struct MaskRows {
  const uint32_t* words;
  size_t batch_rows;  // d2
  size_t stride;      // d3, words a row

  const uint32_t* row(size_t b, size_t first, size_t cls) const {
    return words + (b * batch_rows + first + cls) * stride;
  }
};

// Whether `rows` holds `width` words in each of the rows first .. first + classes of every batch.
std::optional<MaskRows> mask_rows(const TensorOf<int32_t>& rows, size_t batches, size_t first, size_t classes,
                                  size_t width) {
  const size_t batch_rows = rows.dim(2), stride = rows.dim(3);
  if (rows.rank() != 4 || stride < width || first + classes > batch_rows ||
      batches * batch_rows * stride > rows.element_count()) {
    return std::nullopt;
  }
  return MaskRows{reinterpret_cast<const uint32_t*>(rows.data()), batch_rows, stride};
}

// What the walk over one batch's masks reads.
struct Masks {
  const uint8_t* scores;
  size_t score_batch_rows;  // d2 of the scores
  MaskRows leaf;
  MaskRows coarse;
  size_t first;
  size_t classes;  // C'
  size_t boxes;    // N
  size_t leaf_words;
  size_t groups;
  size_t coarse_words;
  std::optional<uint32_t> excluded;
};

// Hands `take` the boxes of the set bits of leaf word w of class c.
template <typename Take>
void take_leaf_word(const Masks& m, size_t b, size_t c, size_t w, Take& take) {
  uint32_t bits = m.leaf.row(b, m.first, c)[w];
  const uint8_t* scores = m.scores + (b * m.score_batch_rows + m.first + c) * m.boxes;
  while (bits != 0) {
    const size_t box = w * 32 + size_t(std::countr_zero(bits));
    bits &= bits - 1;
    if (box >= m.boxes) break;
    take(Candidate{uint32_t(box), uint32_t(box), uint32_t(c), float(scores[box])});
  }
}

// The groups whose coarse bits are set, or every leaf word where those cover all but a few.
template <typename Take>
void take_class(const Masks& m, size_t b, size_t c, Take& take) {
  if (m.excluded == c || m.coarse_words == 0) return;
  const uint32_t* coarse = m.coarse.row(b, m.first, c);
  const auto is_set = [&](size_t g) { return (coarse[g / 32] >> (g % 32) & 1) != 0; };
  size_t covered = 0;
  for (size_t g = 0; g < m.groups; ++g) {
    if (is_set(g)) covered += std::min<size_t>(4, m.leaf_words - 4 * g);
  }
  if (m.leaf_words <= m.coarse_words + covered) {
    for (size_t w = 0; w < m.leaf_words; ++w) take_leaf_word(m, b, c, w, take);
    return;
  }
  for (size_t g = 0; g < m.groups; ++g) {
    if (!is_set(g)) continue;
    for (size_t w = 4 * g; w < std::min(4 * g + 4, m.leaf_words); ++w) take_leaf_word(m, b, c, w, take);
  }
}

// Every candidate of batch b, classes ascending. With one coarse word a class, a class whose word is 0 gives nothing.
template <typename Take>
void take_batch(const Masks& m, size_t b, Take take) {
  for (size_t c = 0; c < m.classes; ++c) {
    if (m.coarse_words == 1 && m.coarse.row(b, m.first, c)[0] == 0) continue;
    take_class(m, b, c, take);
  }
}

template <typename Out>
GraphStatus masked_nms(TensorOf<uint8_t>& scores_out, TensorOf<float>& boxes_out, TensorOf<Out>& classes_out,
                       TensorOf<Out>& counts_out, TensorOf<float>& key_area, TensorOf<float>& kept_area,
                       TensorOf<float>& counter_area, Tensor&, Outputs features_out, const TensorOf<float>& boxes,
                       const TensorOf<uint8_t>& scores, const TensorOf<int32_t>& leaf, const TensorOf<int32_t>& coarse,
                       const TensorOf<float>& iou, const TensorOf<int32_t>& per_class, const Tensor& output_background,
                       const Tensor& background, const Tensor& use_background, const Tensor& share_location,
                       const Tensor& eta, const Tensor& sigma, const Tensor& first_row, const Tensor&,
                       Inputs features_in) {
  // The form has no count row; the first class row stands in for it, unused.
  const detection::Scalars scalars{per_class, output_background, background, use_background, share_location, eta,
                                   sigma,     first_row,         first_row};
  const std::optional<Settings> settings = detection::read_settings(
      boxes_out, classes_out, iou, scalars, features_out.size(), features_in.size(), kMaskLines);
  if (!settings) return GraphStatus::Failed;
  const size_t boxes_per_class = scores.dim(3);
  // A first class row past d2 makes the count of classes wrap round to a huge one.
  const uint32_t classes = scores.dim(2) - static_cast<uint32_t>(settings->first_row);
  const bool too_many = boxes_per_class > detection::kMostKeyPositions || classes > detection::kMostKeyClasses;
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const detection::Batches batches{boxes.dim(1), boxes.dim(2)};
  if (batches.count == 0) return GraphStatus::Ok;
  if (settings->sigma > 0.0f) return refuse(652, "Currently do not support soft nms");
  if (too_many) return refuse(655, "RegularNMS mask: too many classes or boxes");
  if (settings->first_row < 0) return refuse(__LINE__, "the first class row lies before the scores");

  const size_t first = size_t(settings->first_row);
  const size_t leaf_words = ceil_div(boxes_per_class, size_t{32});
  const size_t coarse_words = ceil_div(leaf_words, size_t{128});
  const std::optional<MaskRows> leaf_rows = mask_rows(leaf, batches.count, first, classes, leaf_words);
  const std::optional<MaskRows> coarse_rows = mask_rows(coarse, batches.count, first, classes, coarse_words);
  if (scores.rank() != 4 || batches.count * scores.dim(2) * boxes_per_class > scores.element_count()) {
    return refuse(__LINE__, "the scores hold fewer rows than the batches' classes");
  }
  if (!leaf_rows) return refuse(__LINE__, "the leaf mask holds fewer words than the batches' classes");
  if (!coarse_rows) return refuse(__LINE__, "the coarse mask holds fewer words than the batches' classes");
  // The score output takes the kept codes as they are, so it must encode them as the scores do.
  if (!same_encoding(scores_out, scores)) return refuse(__LINE__, "the score output must share the scores' encoding");
  if (const GraphStatus status = detection::check_outputs(*settings, batches, boxes_out, scores_out, classes_out,
                                                          counts_out, features_out, features_in);
      failed(status)) {
    return status;
  }
  const Masks masks{scores.data(),
                    scores.dim(2),
                    *leaf_rows,
                    *coarse_rows,
                    first,
                    classes,
                    boxes_per_class,
                    leaf_words,
                    ceil_div(leaf_words, size_t{4}),
                    coarse_words,
                    settings->excluded};

  // The most keys that one batch gathers, every box checked on the way.
  size_t most = 0;
  for (size_t b = 0; b < batches.count; ++b) {
    size_t count = 0;
    bool inside = true;
    take_batch(masks, b, [&](const Candidate& c) {
      inside = inside && detection::box_exists(c, *settings, classes, batches.boxes);
      ++count;
    });
    if (!inside) return refuse(__LINE__, "a set bit names a box outside the boxes");
    most = std::max(most, count);
  }
  const detection::WorkOutputs work = detection::work_outputs(key_area, kept_area, counter_area);
  if (!work.holds_keys(most)) return refuse(__LINE__, "the key output is too small for a batch's keys");
  const std::optional<std::span<Candidate>> kept = detection::kept_room(work, settings->max_rows, most, classes);
  if (!kept) return refuse(__LINE__, "the kept-list or counter output is too small");
  const std::span<int32_t> counters = work.counters.first(classes);

  const detection::GreedyRule rule{settings->iou, settings->per_class, settings->eta};
  const std::span<uint32_t> gathered = work.gathered_keys(most);
  for (size_t b = 0; b < batches.count; ++b) {
    uint32_t histogram[256] = {};
    size_t total = 0;
    take_batch(masks, b, [&](const Candidate& c) {
      const auto score = static_cast<uint32_t>(c.score);
      gathered[total++] = detection::sort_key(score, c.cls, c.box);
      ++histogram[score];
    });
    const std::span<uint32_t> sorted = work.words.first(total);
    detection::sort_keys_by_score(gathered.first(total), sorted, histogram);
    const auto candidate_of = [](uint32_t key) {
      const uint32_t box = detection::key_position(key);
      return Candidate{box, box, detection::key_class(key), float(detection::key_score(key))};
    };
    const size_t n = detection::greedy_select(sorted | std::views::transform(candidate_of),
                                              detection::boxes_of_batch(boxes, b, batches), rule, *kept, counters);
    detection::write_batch<uint8_t>(b, kept->first(n), *settings, classes, boxes, boxes_out, scores_out, classes_out,
                                    counts_out, features_out, features_in, batches.boxes);
  }
  return GraphStatus::Ok;
}

// Four signatures survive whole under ".tcm?"; the others lost their names and leading codes, so each placement of
// the score, box and class outputs that ends in the stored codes is served under each of the three names.
constexpr OpVariant kVariants[] = {
    {variadic_op<masked_nms<int32_t>>,
     {"d.nms.reg.noheap.mask.sorvikcoarse{,.tcm,.tcm?}@[f,F]B.[f,F]f.{f,F}i*2.ff*4.t*.ff.{fB.fi*2,FB.Fi*2,fB.Fi*2}.ff."
      "fi.t*9"}},
    {variadic_op<masked_nms<float>>,
     {"d.nms.reg.noheap.mask.sorvikcoarse{,.tcm,.tcm?}@[f,F]B.ff*7.t*.ff.fB.fi*2.ff.fi.t*9",
      "d.nms.reg.noheap.mask.sorvikcoarse{,.tcm,.tcm?}@[f,F]B.ff.Ff*2.ff*4.t*.ff.{FB.Fi*2,fB.Fi*2}.ff.fi.t*9"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

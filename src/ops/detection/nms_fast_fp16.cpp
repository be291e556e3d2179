// MultiClassNms.fast and DetectionOut.NMS.fast over float16 scores: one class-agnostic greedy suppression over each
// anchor's best score among its considered columns.
//
// Row (b, a) of the scores holds S columns. The first s = (input 6) + 1 are skipped when input 5 is 0, and the column
// offset o skips o more, so NC = S - o - s columns are considered, c = 0 .. NC - 1 at column s + o + c, reported as
// label c. With one class per anchor the best one is the first largest value; with K > 1 the K largest come in
// descending order, ties by column. The threshold is used as the float16 nearest to it, so 0.3 becomes
// 0.300048828125. A zero threshold admits only scores above zero, and NaN is never a candidate. The count is always
// the number of kept anchors.
//
// Scalars and extents come from the graph and are checked, with every output's room, before anything is written.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "kernels/float16.h"
#include "kernels/float16_argmax.h"
#include "ops/detection/feature_rows.h"
#include "ops/detection/suppression.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using detection::Candidate;

constexpr const char* kSource = "fp16_nms";

GraphStatus refuse(int line, const char* what) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", what); }

struct Settings {
  size_t first;       // s + o, the first considered column
  size_t columns;     // NC
  size_t per_anchor;  // k
  float iou;
  Float16 threshold;
  float decay;
  bool divided;  // input 8 reads 0.0: a K > 1 detection ranks by the row of anchor a / NC
};

struct Scalars {
  const Tensor& per_anchor;
  const Tensor& skips_leading;
  const Tensor& last_skipped;
  const Tensor& ranking_source;
  const Tensor& decay;
  const Tensor& sigma;
  const Tensor& offset;
};

std::optional<Settings> read_settings(const Tensor& iou, const Tensor& score_threshold, size_t columns,
                                      const Scalars& s, size_t feature_outs, size_t feature_ins) {
  Settings settings{};
  settings.iou = scalar<float>(iou);
  if (settings.iou < 0.0f) {
    KIVRA_ERROR(kSource, __LINE__, "IOU threshold must be >=0\n");
    return std::nullopt;
  }
  const float threshold = scalar<float>(score_threshold);
  if (threshold < 0.0f) {
    KIVRA_ERROR(kSource, __LINE__, "Score threshold must be >=0\n");
    return std::nullopt;
  }
  settings.threshold = Float16(threshold);
  if (scalar<float>(s.sigma) > 0.0f) {
    KIVRA_ERROR(kSource, __LINE__, "Currently do not support soft nms\n");
    return std::nullopt;
  }
  if (feature_outs != feature_ins) {
    KIVRA_ERROR(kSource, __LINE__, "Must have same number of in/out features\n");
    return std::nullopt;
  }
  const int64_t skipped = scalar<int32_t>(s.skips_leading) == 0 ? int64_t{scalar<int32_t>(s.last_skipped)} + 1 : 0;
  const int64_t offset = scalar<int32_t>(s.offset);
  const int64_t considered = static_cast<int64_t>(columns) - offset - skipped;
  const int32_t kmax = scalar<int32_t>(s.per_anchor);
  const int64_t k = std::min(considered, kmax == -1 ? static_cast<int64_t>(columns) - offset : int64_t{kmax});
  if (k <= 0) {
    KIVRA_ERROR(kSource, __LINE__, "FastNMS Expected at least 1 category per anchor\n");
    return std::nullopt;
  }
  // A negative skip or offset would read before the row.
  if (skipped < 0 || offset < 0) {
    KIVRA_ERROR(kSource, __LINE__, "the considered columns start before the score row\n");
    return std::nullopt;
  }
  settings.first = static_cast<size_t>(skipped + offset);
  settings.columns = static_cast<size_t>(considered);
  settings.per_anchor = static_cast<size_t>(k);
  settings.divided = scalar<float>(s.ranking_source) == 0.0f;
  settings.decay = scalar<float>(s.decay);
  return settings;
}

struct Room {
  WorkArea<uint32_t> classes;  // N offsets, or N rows of NC
  WorkArea<Candidate> candidates;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
};

// Sized by the scores' own rows, which the anchors must not exceed: the rows that they hold values for, since scores
// without elements hold no batch to run, however many rows their sizes claim.
Room plan_room(Tensor&, Tensor&, Tensor& labels, Tensor&, Outputs, const Tensor&, const Tensor& scores) {
  const size_t row_length = std::max<size_t>(scores.dim(3), 1);
  const size_t rows = std::min<size_t>(scores.dim(2), stored_values(scores) / row_length);
  return {WorkArea<uint32_t>(rows * row_length), WorkArea<Candidate>(rows),
          WorkArea<Candidate>(std::min<size_t>(rows, labels.dim(3))), WorkArea<int32_t>(1)};
}

// A key for ordering, with NaN below every number so that the order is total.
float order_key(Float16 value) { return ArgmaxKeys{.nan_as_lowest = true}(value); }

template <typename ScoreOut>
ScoreOut score_out(Float16 value) {
  if constexpr (std::is_same_v<ScoreOut, Float16>) {
    return value;
  } else {
    return static_cast<float>(value);
  }
}

template <typename ScoreOut>
GraphStatus nms_fast_fp16(const Room& room, TensorOf<float>& boxes_out, TensorOf<ScoreOut>& scores_out,
                          TensorOf<int32_t>& labels_out, TensorOf<int32_t>& counts_out, Outputs features_out,
                          const TensorOf<float>& boxes, const TensorOf<Float16>& scores, const TensorOf<float>& iou,
                          const TensorOf<float>& score_threshold, const Tensor& per_anchor, const Tensor& skips_leading,
                          const Tensor& last_skipped, const Tensor&, const Tensor& ranking_source, const Tensor& decay,
                          const Tensor& sigma, const Tensor& offset, Inputs features_in) {
  const Scalars scalars{per_anchor, skips_leading, last_skipped, ranking_source, decay, sigma, offset};
  const size_t row_length = scores.dim(3);
  const std::optional<Settings> settings =
      read_settings(iou, score_threshold, row_length, scalars, features_out.size(), features_in.size());
  if (!settings) return GraphStatus::Failed;
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse(__LINE__, "boxes must be [1, batches, anchors, 4]");
  const size_t batches = boxes.dim(1), n = boxes.dim(2), score_rows = scores.dim(2);
  if (boxes.element_count() < batches * n * 4) return refuse(__LINE__, "the boxes do not hold every batch");
  if (score_rows < n || scores.element_count() < batches * score_rows * row_length) {
    return refuse(__LINE__, "the scores hold fewer rows than the anchors");
  }
  const size_t slots = boxes_out.dim(2), limit = labels_out.dim(3);
  const size_t rows = std::min({slots, size_t{scores_out.dim(3)}, limit});
  if (boxes_out.dim(3) < 4 || boxes_out.element_count() < batches * slots * boxes_out.dim(3) ||
      scores_out.element_count() < batches * size_t{scores_out.dim(3)} ||
      labels_out.element_count() < batches * limit || counts_out.element_count() < batches) {
    return refuse(__LINE__, "the outputs do not hold their slots for every batch");
  }
  if (!detection::feature_pairs_fit(features_out, features_in, batches, n)) {
    return refuse(__LINE__, "a feature pair does not hold every batch and the rows of its detections");
  }
  const std::span<uint32_t> classes = room.classes.part(OsS{});
  const std::span<Candidate> candidates = room.candidates.part(OsS{});
  const size_t k = settings->per_anchor, nc = settings->columns;
  if (batches > 0 && (candidates.size() < n || classes.size() < n * (k == 1 ? 1 : nc))) {
    return refuse(__LINE__, "the anchors exceed the scores' rows");
  }

  for (size_t b = 0; b < batches; ++b) {
    const Float16* batch_scores = scores.data() + b * score_rows * row_length;
    // Each anchor's ranking score: its best considered value.
    size_t m = 0;
    for (size_t a = 0; a < n; ++a) {
      const Float16* row = batch_scores + a * row_length + settings->first;
      Float16 best;
      if (k == 1) {
        const ArgmaxKeys largest;
        classes[a] = static_cast<uint32_t>(grouped_winner(nc, [&](size_t c) { return largest(row[c]); }));
        best = row[classes[a]];
      } else {
        uint32_t* list = classes.data() + a * nc;
        std::iota(list, list + nc, 0u);
        std::partial_sort(list, list + k, list + nc, [row](uint32_t x, uint32_t y) {
          const float kx = order_key(row[x]), ky = order_key(row[y]);
          return kx != ky ? kx > ky : x < y;
        });
        best = row[list[0]];
      }
      const float score = static_cast<float>(best), t = static_cast<float>(settings->threshold);
      if (!(score >= t) || (score == 0.0f && t == 0.0f)) continue;  // NaN on either side fails the first test
      candidates[m++] = {static_cast<uint32_t>(a), static_cast<uint32_t>(a), 0, score};
    }
    std::sort(
        candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(m),
        [](const Candidate& x, const Candidate& y) { return x.score != y.score ? x.score > y.score : x.box < y.box; });
    const float* batch_boxes = boxes.data() + b * n * 4;
    const std::span<Candidate> kept = room.kept.part(OsS{}).first(std::min({limit, m, room.kept.part(OsS{}).size()}));
    const size_t selected = detection::greedy_select(
        std::span<const Candidate>(candidates.first(m)),
        [batch_boxes](const Candidate& c) { return detection::ordered_box(batch_boxes + size_t{c.box} * 4); },
        detection::GreedyRule{settings->iou, -1, settings->decay}, kept, room.counters.part(OsS{}));

    float* box_slots = boxes_out.data() + b * slots * boxes_out.dim(3);
    ScoreOut* score_slots = scores_out.data() + b * scores_out.dim(3);
    int32_t* labels = labels_out.data() + b * limit;
    const auto write = [&](size_t slot, size_t anchor, uint32_t label) {
      std::memcpy(box_slots + slot * boxes_out.dim(3), batch_boxes + anchor * 4, 4 * sizeof(float));
      score_slots[slot] = score_out<ScoreOut>(batch_scores[anchor * row_length + settings->first + label]);
      labels[slot] = static_cast<int32_t>(label);
    };
    if (k == 1) {
      for (size_t slot = 0; slot < rows; ++slot) {
        if (slot < selected) {
          write(slot, kept[slot].box, classes[kept[slot].box]);
        } else {
          std::fill_n(box_slots + slot * boxes_out.dim(3), 4, 0.0f);
          score_slots[slot] = score_out<ScoreOut>(Float16(0.0f));
          labels[slot] = 0;
        }
      }
    } else {
      for (size_t s = 0; s < selected; ++s) {
        const size_t a = kept[s].box;
        const uint32_t* list = classes.data() + (settings->divided ? a / nc : a) * nc;
        for (size_t t = 0; t < k && s * k + t < rows; ++t) write(s * k + t, a, list[t]);
      }
    }
    counts_out.data()[b] = static_cast<int32_t>(selected);
    detection::copy_feature_rows(b, kept.first(selected), k, features_out, features_in);
  }
  return GraphStatus::Ok;
}

template <typename ScoreOut>
GraphStatus detection_out_fp16(const Room& room, TensorOf<ScoreOut>& scores_out, TensorOf<float>& boxes_out,
                               TensorOf<int32_t>& labels_out, TensorOf<int32_t>& counts_out, Outputs features_out,
                               const TensorOf<float>& boxes, const TensorOf<Float16>& scores,
                               const TensorOf<float>& iou, const TensorOf<float>& score_threshold,
                               const TensorOf<int32_t>& per_anchor, const Tensor& skips_leading,
                               const Tensor& last_skipped, const Tensor& unread, const Tensor& ranking_source,
                               const Tensor& decay, const Tensor& sigma, const Tensor& offset, Inputs features_in) {
  return nms_fast_fp16<ScoreOut>(room, boxes_out, scores_out, labels_out, counts_out, features_out, boxes, scores, iou,
                                 score_threshold, per_anchor, skips_leading, last_skipped, unread, ranking_source,
                                 decay, sigma, offset, features_in);
}

Room plan_detection_out(Tensor& scores_out, Tensor& boxes_out, Tensor& labels, Tensor& counts, Outputs features,
                        const Tensor& boxes, const Tensor& scores) {
  return plan_room(boxes_out, scores_out, labels, counts, features, boxes, scores);
}

template <typename ScoreOut>
constexpr const OpFunction& kFull = compiled_variadic_op<nms_fast_fp16<ScoreOut>, plan_room>;
template <typename ScoreOut>
constexpr const OpFunction& kDetectionOut = compiled_variadic_op<detection_out_fp16<ScoreOut>, plan_detection_out>;

// Where a signature lost its name and output codes, every placement of the box, score and label outputs is served.
constexpr OpVariant kVariants[] = {
    {kFull<float>,
     {"MultiClassNms.fast@ff*2.fi*2.t*.ff.{f,F}e.ff*2.t*9",
      "MultiClassNms.fast.tcm@[f,F]f.[f,F]f.{f,F}i*2.t*.ff.Fe.ff*2.t*9"}},
    {kFull<Float16>,
     {"MultiClassNms.fast@[f,F]f.[f,F]e.{f,F}i*2.t*.ff.{f,F}e.ff*2.t*9",
      "MultiClassNms.fast.tcm@[f,F]f.[f,F]e.{f,F}i*2.t*.ff.Fe.ff*2.t*9"}},
    {kDetectionOut<float>,
     {"DetectionOut.NMS.fast@ff*2.fi*2.t*.ff.fe.ff*2.fi.t*8", "DetectionOut.NMS.fast@ff*2.Fi*2.t*.ff.Fe.ff*2.fi.t*8"}},
    {kDetectionOut<Float16>,
     {"DetectionOut.NMS.fast@[f,F]e.[f,F]f.{f,F}i*2.t*.ff.{f,F}e.ff*2.fi.t*8",
      "DetectionOut.NMS.fast.tcm@[f,F]e.[f,F]f.{f,F}i*2.t*.ff.Fe.ff*2.fi.t*8"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

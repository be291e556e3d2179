// MultiClassNms.fast, nms.fast.post, DetectionOut.NMS.fast and d.nms.fast.post: one class-agnostic greedy suppression
// over the best score of every anchor, for 8- and 16-bit codes.
//
// The full forms rank every anchor's classes, take the anchors whose best code reaches the threshold code and order
// them (fast_ranking.h). The post forms find those lists in their inputs, as ScoreSelect.fast wrote them. Either way
// the candidates go through the shared greedy selection with every kept box taking part, whatever its class. Each
// kept anchor yields one row, with its best class; or, with K classes per anchor, K rows, one for each of its K best
// classes, and the count is then the number of anchors. Its score is the code that the scores hold, so a score output
// of another encoding is refused. The detection-out forms exchange the first two outputs.
//
// Ranking words, candidate lists and counts of the post forms come from another op, so every index that they hold is
// checked, with every output extent, before anything is written.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "ops/detection/fast_ranking.h"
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
using detection::RankedClasses;

constexpr const char* kSource = "non_max_supression";

GraphStatus refuse(int line, const char* what) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", what); }

struct Lines {
  int max_detections, iou, sigma, per_anchor;
};

constexpr Lines kFullLines{286, 290, 303, 324};
constexpr Lines kPostLines{419, 423, 428, 450};

struct Scalars {
  const Tensor& per_anchor;
  const Tensor& output_background;
  const Tensor& background;
  const Tensor& share_location;
  const Tensor& eta;
  const Tensor& sigma;
  const Tensor& first_class;
};

struct Settings {
  size_t max_detections;  // d3 of the class output
  size_t rows;            // R, the rows each batch has room for
  float iou;
  float eta;
  bool divided;  // share-location 0.0: a K > 1 detection reads the ranking of anchor a / Cr
  RankedClasses classes;
};

// The checks of the Parts' ops, in their order, then the scalars.
std::optional<Settings> read_settings(const Tensor& boxes_out, const Tensor& scores_out, const Tensor& classes_out,
                                      const Tensor& iou, size_t class_count, const Scalars& s, const Lines& lines) {
  const int32_t per_anchor = scalar<int32_t>(s.per_anchor);
  const uint32_t max_detections = classes_out.dim(3);
  if (max_detections > uint32_t{std::numeric_limits<int32_t>::max()}) {
    KIVRA_ERROR(kSource, lines.max_detections, "Max detections must be >= 0\n");
    return std::nullopt;
  }
  Settings settings{};
  settings.max_detections = max_detections;
  settings.rows = std::min({max_detections, scores_out.dim(3), boxes_out.dim(2)});
  settings.iou = scalar<float>(iou);
  if (settings.iou < 0.0f) {
    KIVRA_ERROR(kSource, lines.iou, "IOU threshold must be >=0\n");
    return std::nullopt;
  }
  if (scalar<float>(s.sigma) > 0.0f) {
    KIVRA_ERROR(kSource, lines.sigma, "Currently do not support soft nms\n");
    return std::nullopt;
  }
  const std::optional<RankedClasses> classes =
      detection::ranked_classes(class_count, per_anchor, scalar<int32_t>(s.output_background),
                                scalar<int32_t>(s.background), scalar<int32_t>(s.first_class));
  settings.divided = scalar<float>(s.share_location) == 0.0f;
  if (!classes) {
    KIVRA_ERROR(kSource, lines.per_anchor, "FastNMS: Expected at least 1 category per anchor\n");
    return std::nullopt;
  }
  settings.classes = *classes;
  settings.eta = scalar<float>(s.eta);
  return settings;
}

struct Batches {
  size_t count;    // B
  size_t anchors;  // N
};

template <typename Code, typename Out>
struct Destination {
  TensorOf<float>& boxes;
  TensorOf<Code>& scores;
  TensorOf<Out>& classes;
  TensorOf<Out>& counts;
  Outputs features;
};

template <typename Code>
struct Sources {
  const TensorOf<float>& boxes;
  const TensorOf<Code>& scores;
  Inputs features;
};

// Boxes [1, B, N, 4] and scores [1, B, >= N, Nc]: their batches and anchors, if they agree.
template <typename Code>
std::optional<Batches> batches_of(const Sources<Code>& in) {
  const Tensor& boxes = in.boxes;
  const Tensor& scores = in.scores;
  if (boxes.rank() != 4 || boxes.dim(3) != 4 || scores.rank() != 4) return std::nullopt;
  const Batches batches{boxes.dim(1), boxes.dim(2)};
  if (boxes.element_count() < batches.count * batches.anchors * 4 || scores.dim(2) < batches.anchors ||
      scores.element_count() < batches.count * size_t{scores.dim(2)} * scores.dim(3)) {
    return std::nullopt;
  }
  return batches;
}

// Every row that the batches write lies in its output, and every feature pair lines up.
template <typename Code, typename Out>
GraphStatus check_destination(const Settings& settings, const Batches& batches, const Destination<Code, Out>& out,
                              Inputs features_in) {
  const Tensor& boxes = out.boxes;
  if (boxes.rank() != 4 || boxes.dim(3) != 4 || boxes.element_count() < batches.count * size_t{boxes.dim(2)} * 4) {
    return refuse(__LINE__, "the box output must hold four floats for each row of each batch");
  }
  if (out.scores.element_count() < batches.count * size_t{out.scores.dim(3)} ||
      out.classes.element_count() < batches.count * settings.max_detections) {
    return refuse(__LINE__, "the score and class outputs must hold their rows for each batch");
  }
  if (out.counts.element_count() < batches.count) return refuse(__LINE__, "the count output must hold every batch");
  if (!detection::feature_pairs_fit(out.features, features_in, batches.count, batches.anchors)) {
    return refuse(__LINE__, "a feature pair does not hold every batch and the rows of its detections");
  }
  return GraphStatus::Ok;
}

// The operands' shapes, once the scalars are read: the batches, or the refusal.
template <typename Code, typename Out>
GraphStatus check_shapes(const Settings& settings, const Sources<Code>& in, const Destination<Code, Out>& out,
                         Batches& batches) {
  const std::optional<Batches> found = batches_of(in);
  if (!found) return refuse(__LINE__, "boxes must be [1, batches, anchors, 4] and scores hold their anchors' rows");
  // The score output takes the kept codes as they are, so it must encode them as the scores do.
  if (!same_encoding(out.scores, in.scores)) {
    return refuse(__LINE__, "the score output must share the scores' encoding");
  }
  batches = *found;
  return check_destination(settings, batches, out, in.features);
}

// What one batch's selection starts from: its ranking, its candidate anchors and their order, best first.
struct BatchLists {
  const uint32_t* ranking;
  const int32_t* anchors;
  const int32_t* order;
  size_t candidates;  // M
};

struct Selection {
  std::span<detection::OrderedBox> boxes;  // of each candidate, by its position in the list
  std::span<float> columns;                // the kept boxes side by side
  std::span<Candidate> ordered;
  std::span<Candidate> kept;
  std::span<int32_t> counters;
};

// The greedy selection of batch b over its ordered candidates, then its rows, its count and its features.
template <typename Code, typename Out>
void finish_batch(size_t b, const BatchLists& lists, const Settings& settings, const Batches& batches,
                  const Sources<Code>& in, Destination<Code, Out>& out, const Selection& room) {
  const size_t m = lists.candidates;
  const float* boxes = in.boxes.data() + b * batches.anchors * 4;
  for (size_t i = 0; i < m; ++i) {
    const auto position = static_cast<uint32_t>(lists.order[i]);
    room.ordered[i] = {static_cast<uint32_t>(lists.anchors[position]), position, 0, 0.0f};
    room.boxes[i] = detection::ordered_box(boxes + size_t(lists.anchors[i]) * 4);
  }
  const std::span<Candidate> kept = room.kept.first(std::min({settings.max_detections, m, room.kept.size()}));
  const std::span<const detection::OrderedBox> cached = room.boxes;
  const size_t selected = detection::greedy_select(
      std::span<const Candidate>(room.ordered.first(m)),
      [cached](const Candidate& c) -> const detection::OrderedBox& { return cached[c.position]; },
      detection::GreedyRule{settings.iou, -1, settings.eta, std::nullopt, true}, kept, room.counters, room.columns);

  float* box_rows = out.boxes.data() + b * out.boxes.dim(2) * 4;
  Code* scores = out.scores.data() + b * out.scores.dim(3);
  Out* labels = out.classes.data() + b * settings.max_detections;
  const RankedClasses& classes = settings.classes;
  if (classes.per_anchor == 1) {
    const size_t written = std::min(selected, settings.rows);
    for (size_t r = 0; r < settings.rows; ++r) {
      if (r < written) {
        const uint32_t word = lists.ranking[kept[r].box];
        std::memcpy(box_rows + r * 4, boxes + size_t{kept[r].box} * 4, 4 * sizeof(float));
        labels[r] = static_cast<Out>(static_cast<int32_t>(word & detection::kRankPositionMask<Code>));
        scores[r] = static_cast<Code>(word >> detection::kRankShift<Code>);
      } else {
        std::fill_n(box_rows + r * 4, 4, 0.0f);
        labels[r] = Out{0};
        scores[r] = Code{0};
      }
    }
    out.counts.data()[b] = static_cast<Out>(static_cast<int32_t>(written));
  } else {
    const size_t row_length = in.scores.dim(3);
    for (size_t s = 0; s < selected; ++s) {
      const size_t a = kept[s].box;
      const uint32_t* ranking = lists.ranking + (settings.divided ? a / classes.count : a) * classes.count;
      const Code* codes = in.scores.data() + (b * in.scores.dim(2) + a) * row_length + classes.first;
      for (size_t k = 0; k < classes.per_anchor && s * classes.per_anchor + k < settings.rows; ++k) {
        const size_t r = s * classes.per_anchor + k;
        std::memcpy(box_rows + r * 4, boxes + a * 4, 4 * sizeof(float));
        labels[r] = static_cast<Out>(static_cast<int32_t>(ranking[k]));
        scores[r] = codes[ranking[k]];
      }
    }
    out.counts.data()[b] = static_cast<Out>(static_cast<int32_t>(selected));
  }
  if (out.features.size() != in.features.size()) {
    KIVRA_ERROR(kSource, 136, "Must have same number of in/out features\n");
  }
  detection::copy_feature_rows(b, kept.first(selected), classes.per_anchor, out.features, in.features);
}

// ---- The full forms: rank, filter and order, then select.

template <typename Code>
struct FullRoom {
  WorkArea<uint32_t> ranking;  // N words, or N * Cr
  WorkArea<Code> best;
  WorkArea<int32_t> anchors;
  WorkArea<Code> codes;
  WorkArea<int32_t> order;
  WorkArea<detection::OrderedBox> boxes;
  WorkArea<Candidate> ordered;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
  WorkArea<float> columns;
};

// Sized by the scores' own rows, which the anchors must not exceed: the rows that they hold values for, since scores
// without elements hold no batch to run, however many rows their sizes claim.
template <typename Code>
FullRoom<Code> plan_full(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor& scores) {
  const size_t row_length = std::max<size_t>(scores.dim(3), 1);
  const size_t rows = std::min<size_t>(scores.dim(2), stored_values(scores) / row_length), words = rows * row_length;
  return {WorkArea<uint32_t>(words), WorkArea<Code>(rows),
          WorkArea<int32_t>(rows),   WorkArea<Code>(rows),
          WorkArea<int32_t>(rows),   WorkArea<detection::OrderedBox>(rows),
          WorkArea<Candidate>(rows), WorkArea<Candidate>(std::min<size_t>(rows, classes_out.dim(3))),
          WorkArea<int32_t>(1),      WorkArea<float>(5 * std::min<size_t>(rows, classes_out.dim(3)))};
}

template <typename Code, typename Out>
GraphStatus multiclass_nms_fast(const FullRoom<Code>& room, TensorOf<float>& boxes_out, TensorOf<Code>& scores_out,
                                TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                                const TensorOf<float>& boxes, const TensorOf<Code>& scores, const TensorOf<float>& iou,
                                const TensorOf<float>& score_threshold, const Tensor& per_anchor,
                                const Tensor& output_background, const Tensor& background, const Tensor&,
                                const Tensor& share_location, const Tensor& eta, const Tensor& sigma,
                                const Tensor& first_class, Inputs features_in) {
  const Scalars scalars{per_anchor, output_background, background, share_location, eta, sigma, first_class};
  const int32_t q = detection::threshold_code<Code>(scores, scalar<float>(score_threshold));
  const std::optional<Settings> settings =
      read_settings(boxes_out, scores_out, classes_out, iou, scores.dim(3), scalars, kFullLines);
  if (!settings) return GraphStatus::Failed;
  const Sources<Code> in{boxes, scores, features_in};
  Destination<Code, Out> out{boxes_out, scores_out, classes_out, counts_out, features_out};
  Batches batches{};
  if (const GraphStatus status = check_shapes(*settings, in, out, batches); failed(status)) return status;
  const size_t n = batches.anchors, row_length = scores.dim(3);
  const RankedClasses& classes = settings->classes;
  const std::span<uint32_t> ranking = room.ranking.part(OsS{});
  if (batches.count > 0 &&
      (room.anchors.part(OsS{}).size() < n || ranking.size() < n * (classes.per_anchor == 1 ? 1 : classes.count))) {
    return refuse(__LINE__, "the anchors exceed the scores' rows");
  }
  const Selection selection{room.boxes.part(OsS{}), room.columns.part(OsS{}), room.ordered.part(OsS{}),
                            room.kept.part(OsS{}), room.counters.part(OsS{})};
  for (size_t b = 0; b < batches.count; ++b) {
    Code* best = room.best.part(OsS{}).data();
    Code* codes = room.codes.part(OsS{}).data();
    int32_t* anchors = room.anchors.part(OsS{}).data();
    int32_t* order = room.order.part(OsS{}).data();
    const Code* rows = scores.data() + b * scores.dim(2) * row_length;
    size_t m = 0;
    if (classes.per_anchor == 1) {
      m = detection::select_best_anchors(rows, n, row_length, classes, q, ranking.data(), anchors, codes);
    } else {
      detection::rank_anchors(rows, n, row_length, classes, ranking.data(), best);
      m = detection::select_candidates(best, n, q, anchors, codes);
    }
    detection::order_by_code(codes, m, order);
    finish_batch(b, BatchLists{ranking.data(), anchors, order, m}, *settings, batches, in, out, selection);
  }
  return GraphStatus::Ok;
}

template <typename Code, typename Out>
GraphStatus detection_out_fast(const FullRoom<Code>& room, TensorOf<Code>& scores_out, TensorOf<float>& boxes_out,
                               TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                               const TensorOf<float>& boxes, const TensorOf<Code>& scores, const TensorOf<float>& iou,
                               const TensorOf<float>& score_threshold, const Tensor& per_anchor,
                               const Tensor& output_background, const Tensor& background, const Tensor& unread,
                               const Tensor& share_location, const Tensor& eta, const Tensor& sigma,
                               const Tensor& first_class, Inputs features_in) {
  return multiclass_nms_fast<Code, Out>(room, boxes_out, scores_out, classes_out, counts_out, features_out, boxes,
                                        scores, iou, score_threshold, per_anchor, output_background, background, unread,
                                        share_location, eta, sigma, first_class, features_in);
}

template <typename Code>
FullRoom<Code> plan_detection_out(Tensor& scores_out, Tensor& boxes_out, Tensor& classes_out, Tensor& counts_out,
                                  Outputs features, const Tensor& boxes, const Tensor& scores) {
  return plan_full<Code>(boxes_out, scores_out, classes_out, counts_out, features, boxes, scores);
}

// ---- The post forms: the lists of ScoreSelect.fast.

struct PostRoom {
  WorkArea<detection::OrderedBox> boxes;
  WorkArea<Candidate> ordered;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
  WorkArea<float> columns;
};

PostRoom plan_post(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor&, const Tensor&,
                   const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                   const Tensor&, const Tensor&, const Tensor& lists) {
  // Lists without elements hold no batch to run, whatever their rows' length claims.
  const size_t row = std::min<size_t>(lists.dim(3), stored_values(lists));
  const size_t kept = std::min<size_t>(row, classes_out.dim(3));
  return {WorkArea<detection::OrderedBox>(row), WorkArea<Candidate>(row), WorkArea<Candidate>(kept),
          WorkArea<int32_t>(1), WorkArea<float>(5 * kept)};
}

// ScoreSelect.fast's outputs as the post forms read them.
struct SelectLists {
  const TensorOf<int32_t>& ranking;  // batch b's list from element b * d3
  const TensorOf<int32_t>& lists;    // rows b * d2 (anchors) and b * d2 + 1 (order)
  const TensorOf<int32_t>& counts;   // M of batch b

  BatchLists of(size_t b) const {
    const size_t row = lists.dim(3);
    const int32_t* first = lists.data() + b * lists.dim(2) * row;
    return {reinterpret_cast<const uint32_t*>(ranking.data()) + b * ranking.dim(3), first, first + row,
            static_cast<size_t>(counts.data()[b])};
  }
};

// Every count, anchor, position and ranked class that batch b's selection and rows can reach lies in its tensor.
template <typename Code>
bool lists_hold(const SelectLists& select, size_t b, const Settings& settings, size_t anchors) {
  const int32_t m = select.counts.data()[b];
  if (m < 0 || size_t(m) > select.lists.dim(3)) return false;
  const BatchLists lists = select.of(b);
  const RankedClasses& classes = settings.classes;
  for (size_t i = 0; i < lists.candidates; ++i) {
    const int32_t anchor = lists.anchors[i], position = lists.order[i];
    if (anchor < 0 || size_t(anchor) >= anchors || position < 0 || position >= m) return false;
    if (classes.per_anchor == 1) {
      if ((lists.ranking[anchor] & detection::kRankPositionMask<Code>) >= classes.count) return false;
      continue;
    }
    const size_t g = settings.divided ? size_t(anchor) / classes.count : size_t(anchor);
    const uint32_t* ranked = lists.ranking + g * classes.count;
    if (std::any_of(ranked, ranked + classes.per_anchor, [&](uint32_t p) { return p >= classes.count; })) return false;
  }
  return true;
}

template <typename Code, typename Out>
GraphStatus nms_fast_post(const PostRoom& room, TensorOf<float>& boxes_out, TensorOf<Code>& scores_out,
                          TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                          const TensorOf<float>& boxes, const TensorOf<Code>& scores, const TensorOf<float>& iou,
                          const Tensor& per_anchor, const Tensor& output_background, const Tensor& background,
                          const Tensor& share_location, const Tensor& eta, const Tensor& sigma,
                          const Tensor& first_class, const TensorOf<int32_t>& ranking,
                          const TensorOf<int32_t>& candidates, const Tensor&, const TensorOf<int32_t>& candidate_counts,
                          Inputs features_in) {
  const Scalars scalars{per_anchor, output_background, background, share_location, eta, sigma, first_class};
  const std::optional<Settings> settings =
      read_settings(boxes_out, scores_out, classes_out, iou, scores.dim(3), scalars, kPostLines);
  if (!settings) return GraphStatus::Failed;
  const Sources<Code> in{boxes, scores, features_in};
  Destination<Code, Out> out{boxes_out, scores_out, classes_out, counts_out, features_out};
  Batches batches{};
  if (const GraphStatus status = check_shapes(*settings, in, out, batches); failed(status)) return status;
  const RankedClasses& classes = settings->classes;
  const size_t ranking_words = batches.anchors * (classes.per_anchor == 1 ? 1 : classes.count);
  if (ranking.dim(3) < ranking_words || ranking.element_count() < batches.count * size_t{ranking.dim(3)}) {
    return refuse(__LINE__, "the ranking holds fewer words than each batch's anchors need");
  }
  if (candidates.dim(2) < 2 ||
      candidates.element_count() < batches.count * size_t{candidates.dim(2)} * candidates.dim(3)) {
    return refuse(__LINE__, "the candidate lists must hold two rows for each batch");
  }
  if (candidate_counts.element_count() < batches.count) return refuse(__LINE__, "a batch has no candidate count");
  const SelectLists select{ranking, candidates, candidate_counts};
  for (size_t b = 0; b < batches.count; ++b) {
    if (!lists_hold<Code>(select, b, *settings, batches.anchors)) {
      return refuse(__LINE__, "a candidate count, anchor, position or ranked class lies outside its tensor");
    }
  }
  const Selection selection{room.boxes.part(OsS{}), room.columns.part(OsS{}), room.ordered.part(OsS{}),
                            room.kept.part(OsS{}), room.counters.part(OsS{})};
  for (size_t b = 0; b < batches.count; ++b) {
    finish_batch(b, select.of(b), *settings, batches, in, out, selection);
  }
  return GraphStatus::Ok;
}

template <typename Code, typename Out>
GraphStatus d_nms_fast_post(const PostRoom& room, TensorOf<Code>& scores_out, TensorOf<float>& boxes_out,
                            TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                            const TensorOf<float>& boxes, const TensorOf<Code>& scores, const TensorOf<float>& iou,
                            const Tensor& per_anchor, const Tensor& output_background, const Tensor& background,
                            const Tensor& share_location, const Tensor& eta, const Tensor& sigma,
                            const Tensor& first_class, const TensorOf<int32_t>& ranking,
                            const TensorOf<int32_t>& candidates, const Tensor& codes,
                            const TensorOf<int32_t>& candidate_counts, Inputs features_in) {
  return nms_fast_post<Code, Out>(room, boxes_out, scores_out, classes_out, counts_out, features_out, boxes, scores,
                                  iou, per_anchor, output_background, background, share_location, eta, sigma,
                                  first_class, ranking, candidates, codes, candidate_counts, features_in);
}

PostRoom plan_d_post(Tensor& scores_out, Tensor& boxes_out, Tensor& classes_out, Tensor& counts_out, Outputs features,
                     const Tensor& boxes, const Tensor& scores, const Tensor& iou, const Tensor& a, const Tensor& b,
                     const Tensor& c, const Tensor& d, const Tensor& e, const Tensor& f, const Tensor& g,
                     const Tensor& ranking, const Tensor& lists) {
  return plan_post(boxes_out, scores_out, classes_out, counts_out, features, boxes, scores, iou, a, b, c, d, e, f, g,
                   ranking, lists);
}

template <typename Code, typename Out>
constexpr const OpFunction& kFull = compiled_variadic_op<multiclass_nms_fast<Code, Out>, plan_full<Code>>;
template <typename Code, typename Out>
constexpr const OpFunction& kDetectionOut =
    compiled_variadic_op<detection_out_fast<Code, Out>, plan_detection_out<Code>>;
template <typename Code, typename Out>
constexpr const OpFunction& kPost = compiled_variadic_op<nms_fast_post<Code, Out>, plan_post>;
template <typename Code, typename Out>
constexpr const OpFunction& kDetectionPost = compiled_variadic_op<d_nms_fast_post<Code, Out>, plan_d_post>;

// The names and first codes of most of these signatures were lost: every placement of the box, score and class
// outputs is served whose text ends in codes that a graph may ask for. Class and count outputs share one code.
constexpr OpVariant kVariants[] = {
    // 8-bit scores.
    {kFull<uint8_t, int32_t>, {"MultiClassNms.fast{,.tcm}@[f,F]f.[f,F]B.{f,F}i*2.t*.ff.{f,F}B.ff*2.t*9"}},
    {kFull<uint8_t, float>, {"MultiClassNms.fast{,.tcm}@[f,F]f.[f,F]B.{f,F}f*2.t*.ff.{f,F}B.ff*2.t*9"}},
    {kPost<uint8_t, int32_t>, {"nms.fast.post@[f,F]f.[f,F]B.{f,F}i*2.t*.ff.{f,F}B.ff.t*7.fi*2.fB.fi.t"}},
    {kPost<uint8_t, float>, {"nms.fast.post@[f,F]f.[f,F]B.{f,F}f*2.t*.ff.{f,F}B.ff.t*7.fi*2.fB.fi.t"}},
    {kDetectionOut<uint8_t, int32_t>, {"DetectionOut.NMS.fast{,.tcm}@[f,F]B.[f,F]f.{f,F}i*2.t*.ff.{f,F}B.ff*2.fi.t*8"}},
    {kDetectionOut<uint8_t, float>,
     {"DetectionOut.NMS.fast{,.tcm}@[f,F]B.{ff.ff*2,Ff.Ff*2}.t*.ff.fB.ff*2.fi.t*8",
      "DetectionOut.NMS.fast{,.tcm}@[f,F]B.{ff.Ff*2,Ff.ff*2}.t*.ff.FB.ff*2.fi.t*8"}},
    {kDetectionPost<uint8_t, int32_t>,
     {"d.nms.fast.post@[f,F]B.[f,F]f.{f,F}i*2.t*.ff.{fB.ff.fi.t*6.fi*2.fB.fi,FB.ff.fi.t*6.Fi*2.fB.Fi}.t"}},
    {kDetectionPost<uint8_t, float>,
     {"d.nms.fast.post@[f,F]B.{ff.ff*2,Ff.Ff*2}.t*.ff.fB.ff.fi.t*6.fi*2.fB.fi.t",
      "d.nms.fast.post@[f,F]B.{ff.Ff*2,Ff.ff*2}.t*.ff.FB.ff.fi.t*6.Fi*2.fB.Fi.t"}},
    // 16-bit scores.
    {kFull<uint16_t, int32_t>, {"MultiClassNms.fast{,.tcm}@[f,F]f.[f,F]H.{f,F}i*2.t*.ff.{f,F}H.ff*2.t*9"}},
    {kFull<uint16_t, float>, {"MultiClassNms.fast{,.tcm}@[f,F]f.[f,F]H.{f,F}f*2.t*.ff.{f,F}H.ff*2.t*9"}},
    {kPost<uint16_t, int32_t>, {"nms.fast.post@[f,F]f.[f,F]H.{f,F}i*2.t*.ff.{f,F}H.ff.t*7.{fi*2.fH.fi,Fi*2.fH.Fi}.t"}},
    {kPost<uint16_t, float>, {"nms.fast.post@[f,F]f.[f,F]H.{f,F}f*2.t*.ff.{f,F}H.ff.t*7.{fi*2.fH.fi,Fi*2.fH.Fi}.t"}},
    {kDetectionOut<uint16_t, int32_t>,
     {"DetectionOut.NMS.fast{,.tcm}@[f,F]H.[f,F]f.{f,F}i*2.t*.ff.{f,F}H.ff*2.fi.t*8"}},
    {kDetectionOut<uint16_t, float>,
     {"DetectionOut.NMS.fast{,.tcm}@[f,F]H.{ff.ff*2,Ff.Ff*2}.t*.ff.fH.ff*2.fi.t*8",
      "DetectionOut.NMS.fast{,.tcm}@[f,F]H.{ff.Ff*2,Ff.ff*2}.t*.ff.FH.ff*2.fi.t*8"}},
    {kDetectionPost<uint16_t, int32_t>,
     {"d.nms.fast.post@[f,F]H.[f,F]f.{f,F}i*2.t*.ff.{fH.ff.fi.t*6.fi*2.fH.fi,FH.ff.fi.t*6.Fi*2.fH.Fi}.t"}},
    {kDetectionPost<uint16_t, float>,
     {"d.nms.fast.post@[f,F]H.{ff.ff*2,Ff.Ff*2}.t*.ff.fH.ff.fi.t*6.fi*2.fH.fi.t",
      "d.nms.fast.post@[f,F]H.{ff.Ff*2,Ff.ff*2}.t*.ff.FH.ff.fi.t*6.Fi*2.fH.Fi.t"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// MultiClassNms.reg, nms.reg.post and DetectionOut.NMS.reg: per-class greedy suppression over one list of the
// candidates of every class, ordered by score, so that the best boxes of all classes fill the detections together.
//
// The full forms gather the candidates of a batch from a class-major table of words: either dense scores, each tested
// against the threshold code, or the compact lists that a score filter wrote, (box << 8 or 16) | score with a count
// per class. The post form takes candidates that a selection op already gathered and ordered: 16-byte records, or for
// 8-bit scores the sort keys (score << 24) | (class << 14) | position that point back into the table. The
// detection-out form is the full form with its first two outputs exchanged.
//
// Each batch writes d2(output 0) rows: the kept boxes, copied bit for bit, their class less the label offset and their
// score as it was stored, then zero rows. Feature tensors follow each detection from its own box row.
//
// Tables, counts, records, keys and boxes come from other ops, so every index into them is checked, and every output
// extent, before anything is written.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "kernels/float16.h"
#include "ops/detection/suppression.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using detection::Candidate;
using detection::OrderedBox;

constexpr const char* kSource = "non_max_supression";

// The record that a selection op hands on, as it is stored: the score's bytes start at byte 12.
struct StoredCandidate {
  int32_t box;
  int32_t position;
  int32_t cls;
  uint8_t score[4];
};
static_assert(sizeof(StoredCandidate) == 16);

// The score types: the codes of the table and how a record stores a score.
template <typename Code, typename ScoreOut>
struct Scores {
  static constexpr uint32_t kShift = sizeof(Code) == 1 ? 8 : 16;
  static constexpr bool kHalves = std::is_same_v<Code, Float16>;

  static float of_word(uint32_t word) {
    if constexpr (kHalves) {
      return static_cast<float>(Float16::from_bits(static_cast<uint16_t>(word)));
    } else {
      return static_cast<float>(word & ((1u << kShift) - 1));
    }
  }

  static float of_record(const StoredCandidate& record) {
    if constexpr (sizeof(Code) == 1) {
      return record.score[0];
    } else if constexpr (!kHalves) {
      uint16_t code;
      std::memcpy(&code, record.score, 2);
      return code;
    } else if constexpr (std::is_same_v<ScoreOut, Float16>) {
      uint16_t bits;
      std::memcpy(&bits, record.score, 2);
      return static_cast<float>(Float16::from_bits(bits));
    } else {
      float value;
      std::memcpy(&value, record.score, 4);
      return value;
    }
  }

  // Scores hold codes or half values exactly, so this gives back what was read.
  static ScoreOut to_output(float score) {
    if constexpr (std::is_same_v<ScoreOut, Float16>) {
      return Float16(score);
    } else {
      return static_cast<ScoreOut>(score);
    }
  }
};

// The scalars shared by every form.
struct Settings {
  size_t max_rows;  // M, the class output's d3
  size_t rows;      // d2 of the box output, the rows each batch writes
  float iou;
  int32_t per_class;
  int32_t label_offset;
  std::optional<uint32_t> excluded;  // the background class, when it takes no part
  bool shared_boxes;                 // one box per anchor, not one per anchor and class
  float eta;
  float sigma;
  int32_t first_row;
  int32_t count_row;  // -1: the batch's own
};

struct Scalars {
  const Tensor& per_class;
  const Tensor& output_background;
  const Tensor& background;
  const Tensor& use_background;
  const Tensor& share_location;
  const Tensor& eta;
  const Tensor& sigma;
  const Tensor& first_row;
  const Tensor& count_row;
};

struct Lines {
  int max_detections, iou, features, per_class;
};

constexpr Lines kFullLines{1125, 1129, 1148, 1160};
constexpr Lines kPostLines{1277, 1281, 1299, 1311};

GraphStatus refuse(int line, const char* what) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", what); }

// The checks that the Parts' ops make, in their order, then the scalars.
std::optional<Settings> read_settings(const Tensor& boxes_out, const Tensor& classes_out, const Tensor& iou_tensor,
                                      const Scalars& s, size_t feature_outs, size_t feature_ins, const Lines& lines) {
  Settings settings{};
  const uint32_t m = classes_out.dim(3);
  if (m > uint32_t{std::numeric_limits<int32_t>::max()}) {
    KIVRA_ERROR(kSource, lines.max_detections, "Max detections must be >= 0\n");
    return std::nullopt;
  }
  settings.max_rows = m;
  settings.rows = boxes_out.dim(2);
  settings.iou = scalar<float>(iou_tensor);
  if (settings.iou < 0.0f) {
    KIVRA_ERROR(kSource, lines.iou, "IOU threshold must be >=0\n");
    return std::nullopt;
  }
  if (feature_outs != feature_ins) {
    KIVRA_ERROR(kSource, lines.features, "Must have same number of in/out features\n");
    return std::nullopt;
  }
  const int32_t per_class = scalar<int32_t>(s.per_class);
  if (per_class <= 0 && per_class != -1) {
    KIVRA_ERROR(kSource, lines.per_class, "RegularNMS: Expected at least 1 detection per class\n");
    return std::nullopt;
  }
  settings.per_class = per_class == -1 ? static_cast<int32_t>(std::min<uint32_t>(settings.rows, INT32_MAX)) : per_class;
  const int32_t background = scalar<int32_t>(s.background);
  settings.label_offset = scalar<int32_t>(s.output_background) == 0 ? background + 1 : 0;
  if (scalar<float>(s.use_background) == 0.0f && background >= 0) settings.excluded = uint32_t(background);
  settings.shared_boxes = scalar<float>(s.share_location) != 0.0f;
  settings.eta = scalar<float>(s.eta);
  settings.sigma = scalar<float>(s.sigma);
  settings.first_row = scalar<int32_t>(s.first_row);
  settings.count_row = scalar<int32_t>(s.count_row);
  return settings;
}

// The table of candidate words: batch b's class c is row b * d2 + first + c, of W words.
struct Table {
  const uint32_t* words;
  size_t batch_rows;  // d2
  size_t first;
  size_t classes;  // K
  size_t width;    // W

  const uint32_t* row(size_t batch, size_t cls) const { return words + ((batch * batch_rows) + first + cls) * width; }
};

std::optional<Table> table_of(const TensorOf<int32_t>& table, size_t batches, int32_t first) {
  const size_t rows = table.dim(2);
  if (first < 0 || size_t(first) > rows) return std::nullopt;
  if (batches * rows * table.dim(3) > table.element_count()) return std::nullopt;
  return Table{reinterpret_cast<const uint32_t*>(table.data()), rows, size_t(first), rows - size_t(first),
               table.dim(3)};
}

// The box row that a detection copies: its anchor's, or with a box per class, the class's box of the anchor.
size_t box_row(const Candidate& candidate, const Settings& settings, size_t classes) {
  return settings.shared_boxes ? candidate.box : size_t{candidate.box} * classes + candidate.cls;
}

struct Batches {
  size_t count;
  size_t boxes;  // N, of each batch
};

bool box_exists(const Candidate& candidate, const Settings& settings, size_t classes, size_t boxes) {
  return candidate.box < boxes && box_row(candidate, settings, classes) < boxes;
}

// The outputs hold every row that the batches write, and every feature pair lines up.
GraphStatus check_outputs(const Settings& settings, const Batches& batches, const Tensor& boxes_out,
                          const Tensor& scores_out, const Tensor& classes_out, const Tensor& counts_out,
                          const Outputs& features_out, const Inputs& features_in) {
  if (settings.rows > settings.max_rows) return refuse(__LINE__, "the box output has more rows than max detections");
  if (boxes_out.rank() != 4 || boxes_out.dim(3) != 4 || boxes_out.element_count() < batches.count * settings.rows * 4) {
    return refuse(__LINE__, "the box output must hold four floats for each row of each batch");
  }
  if (scores_out.element_count() < batches.count * settings.max_rows ||
      classes_out.element_count() < batches.count * settings.max_rows) {
    return refuse(__LINE__, "the score and class outputs must hold max detections for each batch");
  }
  if (counts_out.element_count() < batches.count) return refuse(__LINE__, "the count output must hold every batch");
  for (size_t i = 0; i < features_out.size(); ++i) {
    const Tensor& out = features_out[i];
    const Tensor& in = features_in[i];
    if (out.rank() != 4 || in.rank() != 4 || out.dim(0) < batches.count || out.dim(1) < settings.rows ||
        in.dim(0) < batches.count || in.dim(1) < batches.boxes || in.dim(2) < out.dim(2) || in.dim(3) < out.dim(3)) {
      return refuse(__LINE__, "a feature pair does not hold the rows of the detections");
    }
  }
  return GraphStatus::Ok;
}

// Writes batch b's rows, its count and its features.
template <typename Code, typename ScoreOut, typename Out>
void write_batch(size_t b, std::span<const Candidate> kept, const Settings& settings, size_t classes,
                 const TensorOf<float>& boxes, TensorOf<float>& boxes_out, TensorOf<ScoreOut>& scores_out,
                 TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, const Outputs& features_out,
                 const Inputs& features_in, size_t box_count) {
  const float* batch_boxes = boxes.data() + b * box_count * 4;
  float* rows = boxes_out.data() + b * settings.rows * 4;
  ScoreOut* scores = scores_out.data() + b * settings.max_rows;
  Out* labels = classes_out.data() + b * settings.max_rows;
  for (size_t j = 0; j < settings.rows; ++j) {
    if (j < kept.size()) {
      std::memcpy(rows + j * 4, batch_boxes + box_row(kept[j], settings, classes) * 4, 4 * sizeof(float));
      labels[j] = static_cast<Out>(static_cast<int32_t>(kept[j].cls) - settings.label_offset);
      scores[j] = Scores<Code, ScoreOut>::to_output(kept[j].score);
    } else {
      std::fill_n(rows + j * 4, 4, 0.0f);
      labels[j] = Out{0};
      scores[j] = Scores<Code, ScoreOut>::to_output(0.0f);
    }
  }
  counts_out.data()[b] = static_cast<Out>(static_cast<int32_t>(kept.size()));
  for (size_t i = 0; i < features_out.size(); ++i) {
    Tensor& out = features_out[i];
    const Tensor& in = features_in[i];
    for (size_t j = 0; j < std::min(kept.size(), settings.rows); ++j) {
      const auto source = uint32_t(box_row(kept[j], settings, classes));
      for (uint32_t e2 = 0; e2 < out.dim(2); ++e2) {
        for (uint32_t e3 = 0; e3 < out.dim(3); ++e3) {
          out.set_float(uint32_t(b), uint32_t(j), e2, e3, in.get_float(uint32_t(b), source, e2, e3));
        }
      }
    }
  }
}

struct RegRoom {
  WorkArea<Candidate> candidates;
  WorkArea<Candidate> sorted;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
};

RegRoom plan_full(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor& table) {
  const size_t candidates = size_t{table.dim(2)} * table.dim(3);
  return {WorkArea<Candidate>(candidates), WorkArea<Candidate>(candidates),
          WorkArea<Candidate>(std::min<size_t>(candidates, classes_out.dim(3))), WorkArea<int32_t>(table.dim(2))};
}

// The threshold in the table's codes: the input's value truncated toward zero, within 0 .. 2^32 - 1.
template <typename Code>
float threshold_of(const TensorOf<Code>& threshold) {
  const float value = scalar<float>(threshold);
  if constexpr (std::is_same_v<Code, Float16>) {
    return value;
  } else {
    if (!(value > 0.0f)) return 0.0f;
    return std::min(std::trunc(value), 4294967295.0f);
  }
}

template <typename Code>
bool passes(float score, float threshold) {
  return score >= threshold && !(score == 0.0f && threshold == 0.0f);
}

// The candidates of batch b of the full form, in gathering order; nothing if a count or a box lies outside its tensor.
template <typename Code>
std::optional<size_t> gather(size_t b, const Table& table, const TensorOf<int32_t>& counts, bool dense, float threshold,
                             const Settings& settings, size_t box_count, std::span<Candidate> out) {
  using S = Scores<Code, float>;
  size_t total = 0;
  const size_t count_row = settings.count_row == -1 ? b : size_t(settings.count_row);
  for (size_t c = 0; c < table.classes; ++c) {
    if (settings.excluded == c) continue;
    const uint32_t* row = table.row(b, c);
    if (dense) {
      for (size_t k = 0; k < table.width; ++k) {
        const float score = S::of_word(row[k]);
        if (!passes<Code>(score, threshold)) continue;
        const Candidate candidate{uint32_t(k), uint32_t(k), uint32_t(c), score};
        if (!box_exists(candidate, settings, table.classes, box_count)) return std::nullopt;
        out[total++] = candidate;
      }
      continue;
    }
    const size_t at = count_row * counts.dim(3) + table.first + c;
    if (at >= counts.element_count()) return std::nullopt;
    const int32_t count = counts.data()[at];
    if (count < 0 || size_t(count) > table.width) return std::nullopt;
    for (int32_t k = 0; k < count; ++k) {
      const Candidate candidate{row[k] >> S::kShift, uint32_t(k), uint32_t(c), S::of_word(row[k])};
      if (!box_exists(candidate, settings, table.classes, box_count)) return std::nullopt;
      out[total++] = candidate;
    }
  }
  return total;
}

template <typename Code, typename ScoreOut, typename Out>
GraphStatus multiclass_nms_reg(const RegRoom& room, TensorOf<float>& boxes_out, TensorOf<ScoreOut>& scores_out,
                               TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                               const TensorOf<float>& boxes, const TensorOf<int32_t>& words,
                               const TensorOf<int32_t>& counts, const TensorOf<int32_t>& form,
                               const TensorOf<float>& iou, const TensorOf<Code>& score_threshold,
                               const Tensor& per_class, const Tensor& output_background, const Tensor& background,
                               const Tensor& use_background, const Tensor& share_location, const Tensor& eta,
                               const Tensor& sigma, const Tensor& first_row, const Tensor& count_row,
                               Inputs features_in) {
  const Scalars scalars{per_class, output_background, background, use_background, share_location, eta,
                        sigma,     first_row,         count_row};
  const std::optional<Settings> settings =
      read_settings(boxes_out, classes_out, iou, scalars, features_out.size(), features_in.size(), kFullLines);
  if (!settings) return GraphStatus::Failed;
  const bool dense = scalar<int32_t>(form) != 0;
  const float threshold = threshold_of(score_threshold);
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const Batches batches{boxes.dim(1), boxes.dim(2)};
  if (batches.count == 0) return GraphStatus::Ok;
  if (settings->sigma > 0.0f) {
    return KIVRA_FAIL(GraphStatus::Failed, "bbox_utils", 229, "Currently do not support soft nms\n");
  }
  const std::optional<Table> table = table_of(words, batches.count, settings->first_row);
  if (!table) return refuse(__LINE__, "the candidate table holds fewer rows than the batches' classes");
  if (settings->count_row < -1 ||
      (settings->count_row >= 0 && size_t(settings->count_row) * counts.dim(3) >= counts.element_count())) {
    return refuse(__LINE__, "the count row lies outside the counts");
  }
  if (const GraphStatus status =
          check_outputs(*settings, batches, boxes_out, scores_out, classes_out, counts_out, features_out, features_in);
      failed(status)) {
    return status;
  }
  const std::span<Candidate> all = room.candidates.part(OsS{});
  for (size_t b = 0; b < batches.count; ++b) {
    if (!gather<Code>(b, *table, counts, dense, threshold, *settings, batches.boxes, all)) {
      return refuse(__LINE__, "a candidate count or box lies outside its tensor");
    }
  }

  const detection::GreedyRule rule{settings->iou, settings->per_class, settings->eta};
  for (size_t b = 0; b < batches.count; ++b) {
    const size_t total = *gather<Code>(b, *table, counts, dense, threshold, *settings, batches.boxes, all);
    const std::span<Candidate> order = all.first(total);
    detection::sort_candidates(order, room.sorted.part(OsS{}));
    const std::span<Candidate> kept =
        room.kept.part(OsS{}).first(std::min(room.kept.part(OsS{}).size(), settings->max_rows));
    const float* batch_boxes = boxes.data() + b * batches.boxes * 4;
    const size_t n = detection::greedy_select(
        order, [batch_boxes](const Candidate& c) { return detection::ordered_box(batch_boxes + size_t{c.box} * 4); },
        rule, kept, room.counters.part(OsS{}));
    write_batch<Code>(b, kept.first(n), *settings, table->classes, boxes, boxes_out, scores_out, classes_out,
                      counts_out, features_out, features_in, batches.boxes);
  }
  return GraphStatus::Ok;
}

// The same with the score output first.
template <typename Code, typename ScoreOut, typename Out>
GraphStatus detection_out_reg(const RegRoom& room, TensorOf<ScoreOut>& scores_out, TensorOf<float>& boxes_out,
                              TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                              const TensorOf<float>& boxes, const TensorOf<int32_t>& words,
                              const TensorOf<int32_t>& counts, const TensorOf<int32_t>& form,
                              const TensorOf<float>& iou, const TensorOf<Code>& score_threshold,
                              const Tensor& per_class, const Tensor& output_background, const Tensor& background,
                              const Tensor& use_background, const Tensor& share_location, const Tensor& eta,
                              const Tensor& sigma, const Tensor& first_row, const Tensor& count_row,
                              Inputs features_in) {
  return multiclass_nms_reg<Code, ScoreOut, Out>(room, boxes_out, scores_out, classes_out, counts_out, features_out,
                                                 boxes, words, counts, form, iou, score_threshold, per_class,
                                                 output_background, background, use_background, share_location, eta,
                                                 sigma, first_row, count_row, features_in);
}

RegRoom plan_detection_out(Tensor& scores_out, Tensor& boxes_out, Tensor& classes_out, Tensor& counts_out,
                           Outputs features, const Tensor& boxes, const Tensor& table) {
  return plan_full(boxes_out, scores_out, classes_out, counts_out, features, boxes, table);
}

// ---- The post form: candidates already ordered, as records or 8-bit sort keys.

RegRoom plan_post(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor& table,
                  const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                  const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                  const Tensor&, const Tensor& ordered) {
  const size_t words = size_t{ordered.dim(2)} * ordered.dim(3);
  return {WorkArea<Candidate>(words), WorkArea<Candidate>(), WorkArea<Candidate>(classes_out.dim(3)),
          WorkArea<int32_t>(table.dim(2))};
}

// Batch b's ordered candidates; nothing if a count, class, position or box lies outside its tensor.
template <typename Code, typename ScoreOut>
std::optional<size_t> read_ordered(size_t b, const Table& table, const TensorOf<int32_t>& ordered,
                                   const TensorOf<int32_t>& ordered_counts, bool keys, const Settings& settings,
                                   size_t box_count, std::span<Candidate> out) {
  const size_t r = settings.count_row == -1 ? b : size_t(settings.count_row);
  const size_t row_words = size_t{ordered.dim(2)} * ordered.dim(3);
  if (r >= ordered_counts.element_count() || (r + 1) * row_words > ordered.element_count()) return std::nullopt;
  const int32_t count = ordered_counts.data()[r];
  const size_t record_words = keys ? 1 : sizeof(StoredCandidate) / 4;
  if (count < 0 || size_t(count) * record_words > row_words) return std::nullopt;
  const auto* row = reinterpret_cast<const uint32_t*>(ordered.data()) + r * row_words;
  for (int32_t i = 0; i < count; ++i) {
    Candidate candidate;
    if (keys) {
      const uint32_t cls = (row[i] >> 14) & 0x3FF, position = row[i] & 0x3FFF;
      if (cls >= table.classes || position >= table.width) return std::nullopt;
      const uint32_t word = table.row(b, cls)[position];
      candidate = {word >> 8, position, cls, float(word & 0xFF)};
    } else {
      StoredCandidate record;
      std::memcpy(&record, row + size_t(i) * record_words, sizeof record);
      if (record.box < 0 || record.cls < 0 || size_t(record.cls) >= table.classes) return std::nullopt;
      candidate = {uint32_t(record.box), uint32_t(record.position), uint32_t(record.cls),
                   Scores<Code, ScoreOut>::of_record(record)};
    }
    if (!box_exists(candidate, settings, table.classes, box_count)) return std::nullopt;
    out[size_t(i)] = candidate;
  }
  return size_t(count);
}

template <typename Code, typename ScoreOut, typename Out>
GraphStatus nms_reg_post(const RegRoom& room, TensorOf<float>& boxes_out, TensorOf<ScoreOut>& scores_out,
                         TensorOf<Out>& classes_out, TensorOf<Out>& counts_out, Outputs features_out,
                         const TensorOf<float>& boxes, const TensorOf<int32_t>& words, const TensorOf<int32_t>&,
                         const TensorOf<int32_t>& form, const TensorOf<float>& iou, const TensorOf<Code>&,
                         const Tensor& per_class, const Tensor& output_background, const Tensor& background,
                         const Tensor& use_background, const Tensor& share_location, const Tensor& eta,
                         const Tensor& sigma, const Tensor& first_row, const Tensor& count_row,
                         const TensorOf<int32_t>& ordered, const TensorOf<int32_t>& ordered_counts,
                         Inputs features_in) {
  const Scalars scalars{per_class, output_background, background, use_background, share_location, eta,
                        sigma,     first_row,         count_row};
  std::optional<Settings> settings =
      read_settings(boxes_out, classes_out, iou, scalars, features_out.size(), features_in.size(), kPostLines);
  if (!settings) return GraphStatus::Failed;
  settings->excluded.reset();  // the selection op has already left the background out
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const Batches batches{boxes.dim(1), boxes.dim(2)};
  if (batches.count == 0) return GraphStatus::Ok;
  const std::optional<Table> table = table_of(words, batches.count, settings->first_row);
  if (!table) return refuse(__LINE__, "the candidate table holds fewer rows than the batches' classes");
  if (settings->count_row < -1) return refuse(__LINE__, "the count row lies outside the counts");
  const bool keys = sizeof(Code) == 1 && scalar<int32_t>(form) == 0 && table->classes <= 1023 &&
                    table->width <= 16383 && scalar<float>(use_background) != 0.0f;
  if (const GraphStatus status =
          check_outputs(*settings, batches, boxes_out, scores_out, classes_out, counts_out, features_out, features_in);
      failed(status)) {
    return status;
  }
  const std::span<Candidate> all = room.candidates.part(OsS{});
  for (size_t b = 0; b < batches.count; ++b) {
    if (!read_ordered<Code, ScoreOut>(b, *table, ordered, ordered_counts, keys, *settings, batches.boxes, all)) {
      return refuse(__LINE__, "an ordered candidate lies outside its tensors");
    }
  }

  const detection::GreedyRule rule{settings->iou, settings->per_class, settings->eta};
  for (size_t b = 0; b < batches.count; ++b) {
    const size_t total =
        *read_ordered<Code, ScoreOut>(b, *table, ordered, ordered_counts, keys, *settings, batches.boxes, all);
    const std::span<Candidate> kept = room.kept.part(OsS{});
    const float* batch_boxes = boxes.data() + b * batches.boxes * 4;
    const size_t n = detection::greedy_select(
        all.first(total),
        [batch_boxes](const Candidate& c) { return detection::ordered_box(batch_boxes + size_t{c.box} * 4); }, rule,
        kept, room.counters.part(OsS{}));
    write_batch<Code>(b, kept.first(n), *settings, table->classes, boxes, boxes_out, scores_out, classes_out,
                      counts_out, features_out, features_in, batches.boxes);
  }
  return GraphStatus::Ok;
}

template <typename Code, typename ScoreOut, typename Out>
constexpr const OpFunction& kFull = compiled_variadic_op<multiclass_nms_reg<Code, ScoreOut, Out>, plan_full>;
template <typename Code, typename ScoreOut, typename Out>
constexpr const OpFunction& kPost = compiled_variadic_op<nms_reg_post<Code, ScoreOut, Out>, plan_post>;
template <typename Code, typename ScoreOut, typename Out>
constexpr const OpFunction& kDetectionOut =
    compiled_variadic_op<detection_out_reg<Code, ScoreOut, Out>, plan_detection_out>;

// Where a signature lost its name and its first codes, every placement of the box, score and class outputs that ends
// in the stored codes is served.
constexpr OpVariant kVariants[] = {
    // 8-bit scores.
    {kFull<uint8_t, uint8_t, int32_t>,
     {"MultiClassNms.reg{,.tcm}@[f,F]f.[f,F]B.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fB.t*10"}},
    {kFull<uint8_t, uint8_t, float>, {"MultiClassNms.reg{,.tcm}@[f,F]f.[f,F]B.{f,F}f*2.t*.ff.{f,F}s.fi*2.ff.fB.t*10"}},
    {kPost<uint8_t, uint8_t, int32_t>,
     {"nms.reg.post{,.tcm}@[f,F]f.[f,F]B.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fB.t*9.fi*2.t"}},
    {kPost<uint8_t, uint8_t, float>, {"nms.reg.post{,.tcm}@[f,F]f.[f,F]B.{f,F}f*2.t*.ff.{f,F}s.fi*2.ff.fB.t*9.fi*2.t"}},
    {kDetectionOut<uint8_t, uint8_t, int32_t>,
     {"DetectionOut.NMS.reg{,.tcm}@[f,F]B.[f,F]f.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fB.fi.t*9"}},
    {kDetectionOut<uint8_t, uint8_t, float>,
     {"DetectionOut.NMS.reg{,.tcm}@[f,F]B.ff.Ff*2.t*.ff.{f,F}s.fi*2.ff.fB.fi.t*9",
      "DetectionOut.NMS.reg{,.tcm}@[f,F]B.Ff.ff*2.t*.ff.{f,F}s.fi*2.ff.fB.fi.t*9",
      "DetectionOut.NMS.reg{,.tcm}@[f,F]B.{ff.ff*2,Ff.Ff*2}.t*.ff.fs.fi*2.ff.fB.fi.t*9"}},
    // 16-bit scores.
    {kFull<uint16_t, uint16_t, int32_t>,
     {"MultiClassNms.reg{,.tcm}@[f,F]f.[f,F]H.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fH.t*10"}},
    {kFull<uint16_t, uint16_t, float>,
     {"MultiClassNms.reg{,.tcm}@[f,F]f.[f,F]H.{f,F}f*2.t*.ff.{f,F}s.fi*2.ff.fH.t*10"}},
    {kPost<uint16_t, uint16_t, int32_t>,
     {"nms.reg.post{,.tcm}@[f,F]f.[f,F]H.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fH.t*9.fi*2.t"}},
    {kPost<uint16_t, uint16_t, float>,
     {"nms.reg.post{,.tcm}@[f,F]f.[f,F]H.{f,F}f*2.t*.ff.{f,F}s.fi*2.ff.fH.t*9.fi*2.t"}},
    {kDetectionOut<uint16_t, uint16_t, int32_t>,
     {"DetectionOut.NMS.reg{,.tcm}@[f,F]H.[f,F]f.{f,F}i*2.t*.ff.{f,F}s.fi*2.ff.fH.fi.t*9"}},
    {kDetectionOut<uint16_t, uint16_t, float>,
     {"DetectionOut.NMS.reg{,.tcm}@[f,F]H.ff.Ff*2.t*.ff.{f,F}s.fi*2.ff.fH.fi.t*9",
      "DetectionOut.NMS.reg{,.tcm}@[f,F]H.Ff.ff*2.t*.ff.{f,F}s.fi*2.ff.fH.fi.t*9",
      "DetectionOut.NMS.reg{,.tcm}@[f,F]H.{ff.ff*2,Ff.Ff*2}.t*.ff.fs.fi*2.ff.fH.fi.t*9"}},
    // Float16 scores, written as float32.
    {kFull<Float16, float, int32_t>,
     {"MultiClassNms.reg@ff*2.fi*2.t*.ff.fi*3.ff.fe.t*10", "MultiClassNms.reg@ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*10",
      "MultiClassNms.reg.tcm@ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*10"}},
    {kPost<Float16, float, int32_t>,
     {"nms.reg.post@ff*2.fi*2.t*.ff.fi*3.ff.fe.t*9.fi*2.t", "nms.reg.post@ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*9.fi*2.t"}},
    {kDetectionOut<Float16, float, int32_t>,
     {"DetectionOut.NMS.reg@ff*2.fi*2.t*.ff.fi*3.ff.fe.fi.t*9",
      "DetectionOut.NMS.reg@ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
      "DetectionOut.NMS.reg@ff*2.fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
      "DetectionOut.NMS.reg.tcm@ff*2.Fi*2.t*.ff.fi*3.ff.fe.fi.t*9",
      "DetectionOut.NMS.reg.tcm@ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9"}},
    // Float16 scores, written as float16.
    {kFull<Float16, Float16, int32_t>,
     {"MultiClassNms.reg{,.tcm}@[f,F]f.[f,F]e.{f,F}i*2.t*.ff.{fi.fi*2,Fi.fi*2}.ff.fe.t*10"}},
    {kPost<Float16, Float16, int32_t>,
     {"nms.reg.post{,.tcm}@[f,F]f.[f,F]e.{f,F}i*2.t*.ff.{fi.fi*2,Fi.fi*2}.ff.fe.t*9.fi*2.t"}},
    {kDetectionOut<Float16, Float16, int32_t>,
     {"DetectionOut.NMS.reg{,.tcm}@[f,F]e.[f,F]f.{f,F}i*2.t*.ff.{fi.fi*2,Fi.fi*2}.ff.fe.fi.t*9"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

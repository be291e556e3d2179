// What the regular multi-class NMS ops share: their scalars and checks, the table of candidate words, the gathering of
// one batch's candidates and the writing of its rows.
//
// A batch's candidates come from a class-major table of words: either dense scores, each tested against the threshold
// code, or the compact lists that a score filter wrote, (box << 8 or 16) | score with a count per class. Each batch
// writes d2 of the box output rows: the kept boxes, copied bit for bit, their class less the label offset and their
// score as it was stored, then zero rows. Feature tensors follow each detection from its own box row, bit for bit
// where the feature input and output share an encoding.
//
// Tables, counts and boxes come from other ops, so every index into them is checked, and every output extent, before
// anything is written.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ranges>
#include <span>

#include "kernels/float16.h"
#include "ops/detection/suppression.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/operands.h"
#include "platform/graph_status.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::detection {

inline constexpr const char* kNmsSource = "non_max_supression";

inline GraphStatus refuse_nms(int line, const char* what) {
  return KIVRA_FAIL(GraphStatus::Failed, kNmsSource, line, "%s\n", what);
}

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

  // For a float16 output, a half NaN is kept as a float NaN whose low 16 bits are its pattern, so that the output
  // gets it back unchanged; a float32 output gets the half's value.
  static float of_half(uint16_t bits) {
    const auto value = static_cast<float>(Float16::from_bits(bits));
    if (!std::is_same_v<ScoreOut, Float16> || !std::isnan(value)) return value;
    return std::bit_cast<float>(0x7FC00000u | bits);
  }

  static float of_word(uint32_t word) {
    if constexpr (kHalves) {
      return of_half(static_cast<uint16_t>(word));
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
      return of_half(bits);
    } else {
      float value;
      std::memcpy(&value, record.score, 4);
      return value;
    }
  }

  // Scores hold codes or half values exactly, so this gives back what was read.
  static ScoreOut to_output(float score) {
    if constexpr (std::is_same_v<ScoreOut, Float16>) {
      if (std::isnan(score)) return Float16::from_bits(static_cast<uint16_t>(std::bit_cast<uint32_t>(score)));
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

// The source lines of each form's four refusals; a form with no line for max detections does not check it.
struct Lines {
  int max_detections, iou, features, per_class;
};

// The checks that the ops make, in their order, then the scalars.
inline std::optional<Settings> read_settings(const Tensor& boxes_out, const Tensor& classes_out,
                                             const Tensor& iou_tensor, const Scalars& s, size_t feature_outs,
                                             size_t feature_ins, const Lines& lines) {
  Settings settings{};
  const uint32_t m = classes_out.dim(3);
  if (lines.max_detections != 0 && m > uint32_t{std::numeric_limits<int32_t>::max()}) {
    KIVRA_ERROR(kNmsSource, lines.max_detections, "Max detections must be >= 0\n");
    return std::nullopt;
  }
  settings.max_rows = m;
  settings.rows = boxes_out.dim(2);
  settings.iou = scalar<float>(iou_tensor);
  if (settings.iou < 0.0f) {
    KIVRA_ERROR(kNmsSource, lines.iou, "IOU threshold must be >=0\n");
    return std::nullopt;
  }
  if (feature_outs != feature_ins) {
    KIVRA_ERROR(kNmsSource, lines.features, "Must have same number of in/out features\n");
    return std::nullopt;
  }
  const int32_t per_class = scalar<int32_t>(s.per_class);
  if (per_class <= 0 && per_class != -1) {
    KIVRA_ERROR(kNmsSource, lines.per_class, "RegularNMS: Expected at least 1 detection per class\n");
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

inline std::optional<Table> table_of(const TensorOf<int32_t>& table, size_t batches, int32_t first) {
  const size_t rows = table.dim(2);
  if (first < 0 || size_t(first) > rows) return std::nullopt;
  if (batches * rows * table.dim(3) > table.element_count()) return std::nullopt;
  return Table{reinterpret_cast<const uint32_t*>(table.data()), rows, size_t(first), rows - size_t(first),
               table.dim(3)};
}

// The box row that a detection copies: its anchor's, or with a box per class, the class's box of the anchor.
inline size_t box_row(const Candidate& candidate, const Settings& settings, size_t classes) {
  return settings.shared_boxes ? candidate.box : size_t{candidate.box} * classes + candidate.cls;
}

struct Batches {
  size_t count;
  size_t boxes;  // N, of each batch
};

inline bool box_exists(const Candidate& candidate, const Settings& settings, size_t classes, size_t boxes) {
  return candidate.box < boxes && box_row(candidate, settings, classes) < boxes;
}

// The box of a candidate of batch b, its corners in order.
inline auto boxes_of_batch(const TensorOf<float>& boxes, size_t b, const Batches& batches) {
  const float* batch_boxes = boxes.data() + b * batches.boxes * 4;
  return [batch_boxes](const Candidate& c) { return ordered_box(batch_boxes + size_t{c.box} * 4); };
}

// The outputs hold every row that the batches write, and every feature pair lines up.
inline GraphStatus check_outputs(const Settings& settings, const Batches& batches, const Tensor& boxes_out,
                                 const Tensor& scores_out, const Tensor& classes_out, const Tensor& counts_out,
                                 const Outputs& features_out, const Inputs& features_in) {
  if (settings.rows > settings.max_rows) {
    return refuse_nms(__LINE__, "the box output has more rows than max detections");
  }
  if (boxes_out.rank() != 4 || boxes_out.dim(3) != 4 || boxes_out.element_count() < batches.count * settings.rows * 4) {
    return refuse_nms(__LINE__, "the box output must hold four floats for each row of each batch");
  }
  if (scores_out.element_count() < batches.count * settings.max_rows ||
      classes_out.element_count() < batches.count * settings.max_rows) {
    return refuse_nms(__LINE__, "the score and class outputs must hold max detections for each batch");
  }
  if (counts_out.element_count() < batches.count) return refuse_nms(__LINE__, "the count output must hold every batch");
  for (size_t i = 0; i < features_out.size(); ++i) {
    const Tensor& out = features_out[i];
    const Tensor& in = features_in[i];
    if (out.rank() != 4 || in.rank() != 4 || out.dim(0) < batches.count || out.dim(1) < settings.rows ||
        in.dim(0) < batches.count || in.dim(1) < batches.boxes || in.dim(2) < out.dim(2) || in.dim(3) < out.dim(3)) {
      return refuse_nms(__LINE__, "a feature pair does not hold the rows of the detections");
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
    const ElementCopy copy(out, in);
    for (size_t j = 0; j < std::min(kept.size(), settings.rows); ++j) {
      const auto source = uint32_t(box_row(kept[j], settings, classes));
      for (uint32_t e2 = 0; e2 < out.dim(2); ++e2) {
        for (uint32_t e3 = 0; e3 < out.dim(3); ++e3) {
          copy.at(out.element_addr(uint32_t(b), uint32_t(j), e2, e3), in.element_addr(uint32_t(b), source, e2, e3));
        }
      }
    }
  }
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

inline bool passes(float score, float threshold) { return score >= threshold && !(score == 0.0f && threshold == 0.0f); }

// The count row of batch b, checked against the counts.
inline GraphStatus check_count_row(const Settings& settings, const Tensor& counts) {
  if (settings.count_row < -1 ||
      (settings.count_row >= 0 && size_t(settings.count_row) * counts.dim(3) >= counts.element_count())) {
    return refuse_nms(__LINE__, "the count row lies outside the counts");
  }
  return GraphStatus::Ok;
}

// Hands `take` the candidates of batch b of a table, in gathering order (classes ascending, then positions), and
// answers how many there were; nothing if a count or a box lies outside its tensor.
template <typename Code, typename ScoreOut, typename Take>
std::optional<size_t> gather(size_t b, const Table& table, const TensorOf<int32_t>& counts, bool dense, float threshold,
                             const Settings& settings, size_t box_count, Take take) {
  using S = Scores<Code, ScoreOut>;
  size_t total = 0;
  const size_t count_row = settings.count_row == -1 ? b : size_t(settings.count_row);
  for (size_t c = 0; c < table.classes; ++c) {
    if (settings.excluded == c) continue;
    const uint32_t* row = table.row(b, c);
    if (dense) {
      for (size_t k = 0; k < table.width; ++k) {
        const float score = S::of_word(row[k]);
        if (!passes(score, threshold)) continue;
        const Candidate candidate{uint32_t(k), uint32_t(k), uint32_t(c), score};
        if (!box_exists(candidate, settings, table.classes, box_count)) return std::nullopt;
        take(total++, candidate);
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
      take(total++, candidate);
    }
  }
  return total;
}

// What the full and noheap forms read of their table and scalars, once checked.
struct TableForm {
  Settings settings;
  Batches batches;
  Table table;
  bool dense;
  float threshold;
};

// The checks of the full and noheap forms, in their order. Answers Failed for a refusal; Ok with `form` set when there
// are batches to run, or left empty when there are none.
template <typename Code>
GraphStatus check_table_form(const Lines& lines, const Tensor& boxes_out, const Tensor& scores_out,
                             const Tensor& classes_out, const Tensor& counts_out, const Outputs& features_out,
                             const TensorOf<float>& boxes, const TensorOf<int32_t>& words,
                             const TensorOf<int32_t>& counts, const TensorOf<int32_t>& form_flag,
                             const TensorOf<float>& iou, const TensorOf<Code>& score_threshold, const Scalars& scalars,
                             const Inputs& features_in, std::optional<TableForm>& form) {
  const std::optional<Settings> settings =
      read_settings(boxes_out, classes_out, iou, scalars, features_out.size(), features_in.size(), lines);
  if (!settings) return GraphStatus::Failed;
  const bool dense = scalar<int32_t>(form_flag) != 0;
  const float threshold = threshold_of(score_threshold);
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse_nms(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const Batches batches{boxes.dim(1), boxes.dim(2)};
  if (batches.count == 0) return GraphStatus::Ok;
  if (settings->sigma > 0.0f) {
    return KIVRA_FAIL(GraphStatus::Failed, "bbox_utils", 229, "Currently do not support soft nms\n");
  }
  const std::optional<Table> table = table_of(words, batches.count, settings->first_row);
  if (!table) return refuse_nms(__LINE__, "the candidate table holds fewer rows than the batches' classes");
  if (const GraphStatus status = check_count_row(*settings, counts); failed(status)) return status;
  if (const GraphStatus status =
          check_outputs(*settings, batches, boxes_out, scores_out, classes_out, counts_out, features_out, features_in);
      failed(status)) {
    return status;
  }
  form = TableForm{*settings, batches, *table, dense, threshold};
  return GraphStatus::Ok;
}

// ---- Sort keys of 8-bit scores: (score << 24) | (class << 14) | position.

inline constexpr size_t kMostKeyPositions = 16383;
inline constexpr size_t kMostKeyClasses = 1023;

inline uint32_t sort_key(uint32_t score, uint32_t cls, uint32_t position) {
  return (score << 24) | (cls << 14) | position;
}
inline uint32_t key_score(uint32_t key) { return key >> 24; }
inline uint32_t key_class(uint32_t key) { return (key >> 14) & 0x3FF; }
inline uint32_t key_position(uint32_t key) { return key & 0x3FFF; }

// Places `keys` into `sorted` by score descending; keys of one score keep their order, so keys gathered by class and
// position come out ranked as candidates are. `histogram` holds how many keys have each score.
inline void sort_keys_by_score(std::span<const uint32_t> keys, std::span<uint32_t> sorted,
                               std::span<const uint32_t, 256> histogram) {
  uint32_t next[256];
  uint32_t start = 0;
  for (size_t s = 256; s-- > 0;) {
    next[s] = start;
    start += histogram[s];
  }
  for (const uint32_t key : keys) sorted[next[key_score(key)]++] = key;
}

// ---- The work areas of the noheap forms, in their outputs 4 to 6; those are typed float only to carry bytes.

struct WorkOutputs {
  std::span<uint32_t> words;    // output 4: candidate records, or sorted keys from word 0 and gathered ones from D
  size_t key_start;             // D, dimension 3 of output 4
  std::span<Candidate> kept;    // output 5
  std::span<int32_t> counters;  // output 6

  std::span<Candidate> records() const { return {reinterpret_cast<Candidate*>(words.data()), words.size() / 4}; }
  bool holds_records(size_t count) const { return count <= records().size(); }
  bool holds_keys(size_t count) const { return count <= key_start && key_start + count <= words.size(); }
  std::span<uint32_t> gathered_keys(size_t count) const { return words.subspan(key_start, count); }
};
static_assert(sizeof(Candidate) == 16 && alignof(Candidate) <= alignof(float));

inline WorkOutputs work_outputs(TensorOf<float>& candidates, TensorOf<float>& kept, TensorOf<float>& counters) {
  return {{reinterpret_cast<uint32_t*>(candidates.data()), candidates.element_count()},
          candidates.dim(3),
          {reinterpret_cast<Candidate*>(kept.data()), kept.element_count() / 4},
          {reinterpret_cast<int32_t*>(counters.data()), counters.element_count()}};
}

// Whether the kept list and the counters hold what `most` candidates of `classes` classes can need, and answers the
// kept list that the selection fills, max detections long or as long as the candidates.
inline std::optional<std::span<Candidate>> kept_room(const WorkOutputs& work, size_t max_rows, size_t most,
                                                     size_t classes) {
  const size_t needed = std::min(max_rows, most);
  if (work.kept.size() < needed || work.counters.size() < classes) return std::nullopt;
  return work.kept.first(std::min(work.kept.size(), max_rows));
}

// Whether a table form ranks its candidates by counting on 8-bit sort keys: compact lists of 8-bit scores whose
// positions and classes fit a key, with no class left out.
template <typename Code>
bool ranks_by_keys(const TableForm& form, const Tensor& use_background) {
  return sizeof(Code) == 1 && !form.dense && form.table.classes <= kMostKeyClasses &&
         form.table.width <= kMostKeyPositions && scalar<float>(use_background) != 0.0f;
}

// The counting path: gathers batch b's candidates as keys into `gathered`, ranks them by score into `sorted`, and
// selects over them, each key's box and score read back from its word of the table. Answers how many it kept.
template <typename Code, typename ScoreOut>
size_t select_by_keys(size_t b, const TableForm& form, const TensorOf<int32_t>& counts, const TensorOf<float>& boxes,
                      std::span<uint32_t> gathered, std::span<uint32_t> sorted, std::span<Candidate> kept,
                      std::span<int32_t> counters) {
  uint32_t histogram[256] = {};
  const size_t total = *gather<Code, ScoreOut>(b, form.table, counts, form.dense, form.threshold, form.settings,
                                               form.batches.boxes, [&](size_t i, const Candidate& c) {
                                                 const auto score = static_cast<uint32_t>(c.score);
                                                 gathered[i] = sort_key(score, c.cls, c.position);
                                                 ++histogram[score];
                                               });
  sort_keys_by_score(gathered.first(total), sorted.first(total), histogram);
  const Table& table = form.table;
  const auto candidate_of = [&table, b](uint32_t key) {
    const uint32_t cls = key_class(key), position = key_position(key);
    const uint32_t word = table.row(b, cls)[position];
    return Candidate{word >> 8, position, cls, float(word & 0xFF)};
  };
  const GreedyRule rule{form.settings.iou, form.settings.per_class, form.settings.eta};
  return greedy_select(sorted.first(total) | std::views::transform(candidate_of),
                       boxes_of_batch(boxes, b, form.batches), rule, kept, counters);
}

// Orders candidates in place by rank, with no scratch; it stays inside the span even where NaN scores make the order
// inconsistent. Without NaN scores the order is total, so this agrees with every other sort of the candidates.
inline void sort_candidates_in_place(std::span<Candidate> items) {
  std::make_heap(items.begin(), items.end(), ranks_before);
  std::sort_heap(items.begin(), items.end(), ranks_before);
}

}  // namespace kivra::detection

// ScoreSelect.fast: the first half of the fast multi-class suppression as an op of its own. It ranks the classes of
// every anchor, selects the anchors whose best code reaches the threshold code and orders them, and leaves four lists
// for nms.fast.post or d.nms.fast.post:
//
//   output 0  the ranking of batch b from element b * d3: a word for each anchor, or its Cr positions best first
//   output 1  row b * d2: the candidate anchors, ascending; row b * d2 + 1: their order, best first
//   output 2  row b * d2: every anchor's best code; row b * d2 + 1: the candidates' codes
//   output 3  element b: the number of candidates
//
// ScoreSelect.reg: the first half of the regular suppression. It gathers the candidates of every batch from a
// class-major table (dense scores tested against the threshold code, or the compact lists of a score filter) and
// orders them by score descending, then class and position ascending, for nms.reg.post:
//
//   output 0  batch b's list from word b * d2 * d3: 16-byte candidate records, or for 8-bit compact lists whose
//             classes and positions fit, sort keys (score << 24) | (class << 14) | position, one a word, with the
//             unsorted keys in the next row
//   output 1  element b: the number of candidates
//
// Every row is checked to hold what it receives, and every count to lie within its class's row, before anything is
// written.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "kernels/float16.h"
#include "ops/detection/fast_ranking.h"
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

constexpr const char* kSource = "nms_score_filter";

GraphStatus refuse(int line, const char* what) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", what); }

// A tensor of rows: row r from element r * d3.
template <typename T>
bool holds_rows(const TensorOf<T>& tensor, size_t rows, size_t row_length) {
  return tensor.dim(3) >= row_length && tensor.element_count() >= rows * size_t{tensor.dim(3)};
}

template <typename T>
T* row_of(TensorOf<T>& tensor, size_t row) {
  return tensor.data() + row * tensor.dim(3);
}

template <typename Code>
GraphStatus score_select_fast(TensorOf<int32_t>& ranking_out, TensorOf<int32_t>& lists_out, TensorOf<Code>& codes_out,
                              TensorOf<int32_t>& counts_out, const TensorOf<float>& boxes, const TensorOf<Code>& scores,
                              const TensorOf<float>& score_threshold, const Tensor& per_anchor,
                              const Tensor& output_background, const Tensor& background, const Tensor& first_class) {
  const size_t row_length = scores.dim(3);
  const std::optional<RankedClasses> classes =
      detection::ranked_classes(row_length, scalar<int32_t>(per_anchor), scalar<int32_t>(output_background),
                                scalar<int32_t>(background), scalar<int32_t>(first_class));
  const int32_t q = detection::threshold_code<Code>(scores, scalar<float>(score_threshold));
  if (!classes) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 948, "FastNMS: Expected at least 1 category per anchor\n");
  }
  const size_t batches = boxes.dim(1), n = boxes.dim(2);
  if (batches == 0) return GraphStatus::Ok;
  const size_t score_rows = scores.dim(2);
  if (scores.rank() != 4 || score_rows < n || scores.element_count() < batches * score_rows * row_length) {
    return refuse(__LINE__, "the scores must hold a row for each anchor of each batch");
  }
  const size_t ranking_words = classes->per_anchor == 1 ? n : n * classes->count;
  const size_t list_rows = lists_out.dim(2), code_rows = codes_out.dim(2);
  if (!holds_rows(ranking_out, batches, ranking_words) || list_rows < 2 || code_rows < 2 ||
      !holds_rows(lists_out, batches * list_rows, n) || !holds_rows(codes_out, batches * code_rows, n) ||
      counts_out.element_count() < batches) {
    return refuse(__LINE__, "the ranking, candidate, code and count outputs must hold every anchor of each batch");
  }

  for (size_t b = 0; b < batches; ++b) {
    auto* ranking = reinterpret_cast<uint32_t*>(row_of(ranking_out, b));
    Code* best = row_of(codes_out, b * code_rows);
    Code* codes = row_of(codes_out, b * code_rows + 1);
    int32_t* anchors = row_of(lists_out, b * list_rows);
    int32_t* order = row_of(lists_out, b * list_rows + 1);
    detection::rank_anchors(scores.data() + b * score_rows * row_length, n, row_length, *classes, ranking, best);
    const size_t m = detection::select_candidates(best, n, q, anchors, codes);
    detection::order_by_code(codes, m, order);
    counts_out.data()[b] = static_cast<int32_t>(m);
  }
  return GraphStatus::Ok;
}

// ---- ScoreSelect.reg

// A candidate as nms.reg.post reads it: box, position in its class row, class, and the score's bytes from byte 12.
struct CandidateRecord {
  int32_t box;
  int32_t position;
  int32_t cls;
  uint8_t score[4];
};
static_assert(sizeof(CandidateRecord) == 16);

// How a table word holds a score, and how a record stores it.
template <typename Code>
struct TableScores {
  static constexpr uint32_t kShift = sizeof(Code) == 1 ? 8 : 16;

  static float of_word(uint32_t word) {
    if constexpr (std::is_same_v<Code, Float16>) {
      return static_cast<float>(Float16::from_bits(static_cast<uint16_t>(word)));
    } else {
      return static_cast<float>(word & ((1u << kShift) - 1));
    }
  }

  static void store(const Candidate& c, CandidateRecord& record) {
    record = {static_cast<int32_t>(c.box), static_cast<int32_t>(c.position), static_cast<int32_t>(c.cls), {}};
    if constexpr (std::is_same_v<Code, Float16>) {
      std::memcpy(record.score, &c.score, sizeof(float));
    } else {
      const auto code = static_cast<Code>(c.score);
      std::memcpy(record.score, &code, sizeof code);
    }
  }

  // The dense form's threshold: a code of the scores' type, in the encoding that the scores share with it (the
  // table's words carry none), so its value is taken back to the code that it stands for there; float16 scores
  // compare values.
  static float threshold(const Tensor& tensor) {
    const float value = scalar<float>(tensor);
    if constexpr (std::is_same_v<Code, Float16>) {
      return value;
    } else {
      const double code = tensor.interface_offset() + double{value} / tensor.interface_scale();
      return code > 0 ? static_cast<float>(std::min(std::nearbyint(code), double{std::numeric_limits<Code>::max()}))
                      : 0.0f;
    }
  }
};

struct SelectRoom {
  WorkArea<Candidate> candidates;
  WorkArea<Candidate> sorted;
};

// A batch's candidates are at most the words of its rows, and a table without elements holds no batch.
SelectRoom plan_select(Tensor&, Tensor&, const Tensor&, const Tensor& table) {
  const size_t words = std::min(size_t{table.dim(2)} * table.dim(3), stored_values(table));
  return {WorkArea<Candidate>(words), WorkArea<Candidate>(words)};
}

// Batch b's rows of the table: class c of batch b is row b * d2 + F + c, of W words.
struct ClassRows {
  const uint32_t* words;
  size_t batch_rows, first, classes, width;

  const uint32_t* row(size_t b, size_t c) const { return words + (b * batch_rows + first + c) * width; }
};

struct Gathering {
  bool dense;
  float threshold;
  std::optional<size_t> excluded;
  size_t count_row;  // SIZE_MAX: the batch's own
};

// Batch b's compact counts, or nothing if one lies outside the counts or beyond its row.
std::optional<size_t> compact_total(const TensorOf<int32_t>& counts, const ClassRows& rows, size_t b,
                                    const Gathering& how) {
  const size_t row = how.count_row == SIZE_MAX ? b : how.count_row;
  size_t total = 0;
  for (size_t c = 0; c < rows.classes; ++c) {
    const size_t at = row * counts.dim(3) + rows.first + c;
    if (at >= counts.element_count()) return std::nullopt;
    const int32_t count = counts.data()[at];
    if (count < 0 || size_t(count) > rows.width) return std::nullopt;
    if (how.excluded != c) total += size_t(count);
  }
  return total;
}

template <typename Code>
size_t gather(const ClassRows& rows, const TensorOf<int32_t>& counts, size_t b, const Gathering& how,
              std::span<Candidate> out) {
  using S = TableScores<Code>;
  const size_t count_row = how.count_row == SIZE_MAX ? b : how.count_row;
  size_t total = 0;
  for (size_t c = 0; c < rows.classes; ++c) {
    if (how.excluded == c) continue;
    const uint32_t* row = rows.row(b, c);
    if (how.dense) {
      for (size_t k = 0; k < rows.width; ++k) {
        const float s = S::of_word(row[k]);
        if (s >= how.threshold && !(s == 0.0f && how.threshold == 0.0f)) {
          out[total++] = {uint32_t(k), uint32_t(k), uint32_t(c), s};
        }
      }
      continue;
    }
    const auto count = size_t(counts.data()[count_row * counts.dim(3) + rows.first + c]);
    for (size_t k = 0; k < count; ++k)
      out[total++] = {row[k] >> S::kShift, uint32_t(k), uint32_t(c), S::of_word(row[k])};
  }
  return total;
}

uint32_t sort_key(const Candidate& c) { return static_cast<uint32_t>(c.score) << 24 | c.cls << 14 | c.position; }

template <typename Code>
GraphStatus score_select_reg(const SelectRoom& room, TensorOf<int32_t>& ordered_out, TensorOf<int32_t>& counts_out,
                             const TensorOf<float>& boxes, const TensorOf<int32_t>& table,
                             const TensorOf<int32_t>& class_counts, const TensorOf<int32_t>& mode,
                             const TensorOf<float>& iou, const TensorOf<Code>& score_threshold,
                             const Tensor& per_class_tensor, const Tensor& background, const Tensor& use_background,
                             const Tensor& sigma, const Tensor& first_row, const Tensor& count_row) {
  const int32_t per_class = scalar<int32_t>(per_class_tensor);
  if (scalar<float>(iou) < 0.0f) return KIVRA_FAIL(GraphStatus::Failed, kSource, 991, "IOU threshold must be >=0\n");
  if (scalar<float>(sigma) > 0.0f) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 995, "Currently do not support soft nms\n");
  }
  const int32_t excluded = scalar<int32_t>(background);
  const bool background_takes_part = scalar<float>(use_background) != 0.0f;
  Gathering how{scalar<int32_t>(mode) != 0, TableScores<Code>::threshold(score_threshold), std::nullopt, SIZE_MAX};
  if (!background_takes_part && excluded >= 0) how.excluded = size_t(excluded);
  const int32_t row = scalar<int32_t>(count_row);
  const size_t batches = boxes.dim(1);
  const int32_t first = scalar<int32_t>(first_row);
  if (per_class <= 0 && per_class != -1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1018, "RegularNMS: Expected at least 1 detection per class\n");
  }
  if (batches == 0) return GraphStatus::Ok;
  const size_t batch_rows = table.dim(2);
  if (first < 0 || size_t(first) > batch_rows || table.element_count() < batches * batch_rows * table.dim(3)) {
    return refuse(__LINE__, "the score table holds fewer rows than the batches' classes");
  }
  if (row < -1) return refuse(__LINE__, "the count row lies outside the counts");
  if (row >= 0) how.count_row = size_t(row);
  const ClassRows rows{reinterpret_cast<const uint32_t*>(table.data()), batch_rows, size_t(first),
                       batch_rows - size_t(first), table.dim(3)};
  const bool keys =
      sizeof(Code) == 1 && !how.dense && rows.classes <= 1023 && rows.width <= 16383 && background_takes_part;
  const size_t list_rows = ordered_out.dim(2), list_words = list_rows * size_t{ordered_out.dim(3)};
  if (ordered_out.element_count() < batches * list_words || counts_out.element_count() < batches) {
    return refuse(__LINE__, "the candidate and count outputs must hold every batch");
  }
  for (size_t b = 0; b < batches; ++b) {
    size_t n = 0;
    if (how.dense) {
      n = (rows.classes - (how.excluded && *how.excluded < rows.classes ? 1 : 0)) * rows.width;
    } else if (const std::optional<size_t> total = compact_total(class_counts, rows, b, how)) {
      n = *total;
    } else {
      return refuse(__LINE__, "a class count lies outside the counts or beyond its row");
    }
    const bool fits = keys ? list_rows >= 2 && ordered_out.dim(3) >= n : list_words >= n * 4;
    if (!fits) return refuse(__LINE__, "a batch's block of the candidate output cannot hold its candidates");
  }

  const std::span<Candidate> candidates = room.candidates.part(OsS{});
  for (size_t b = 0; b < batches; ++b) {
    const size_t n = gather<Code>(rows, class_counts, b, how, candidates);
    const std::span<Candidate> list = candidates.first(n);
    int32_t* block = ordered_out.data() + b * list_words;
    if (keys) {
      // The keys as gathered go to the block's second row, and sorted to its first.
      int32_t* unsorted = block + ordered_out.dim(3);
      for (size_t i = 0; i < n; ++i) unsorted[i] = static_cast<int32_t>(sort_key(list[i]));
    }
    detection::sort_candidates(list, room.sorted.part(OsS{}));
    for (size_t i = 0; i < n; ++i) {
      if (keys) {
        block[i] = static_cast<int32_t>(sort_key(list[i]));
      } else {
        CandidateRecord record;
        TableScores<Code>::store(list[i], record);
        std::memcpy(block + i * 4, &record, sizeof record);
      }
    }
    counts_out.data()[b] = static_cast<int32_t>(n);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<score_select_fast<uint8_t>>, {"ScoreSelect.fast{,.tcm}@fi*2.fB.fi.ff.fB.ff.t*4"}},
    {op<score_select_fast<uint16_t>>, {"ScoreSelect.fast{,.tcm}@fi*2.fH.fi.ff.fH.ff.t*4"}},
    {compiled_op<score_select_reg<uint8_t>, plan_select>, {"ScoreSelect.reg@fi*2.ff.{f,F}s.fi*2.ff.fB.t*6"}},
    {compiled_op<score_select_reg<uint16_t>, plan_select>, {"ScoreSelect.reg@fi*2.ff.{f,F}s.fi*2.ff.fH.t*6"}},
    {compiled_op<score_select_reg<Float16>, plan_select>, {"ScoreSelect.reg@fi*2.ff.{f,F}i.fi*2.ff.fe.t*6"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

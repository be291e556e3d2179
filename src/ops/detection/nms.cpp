// NonMaxSuppression and the rearrangement of its tiles: greedy selection per class whose result is a list of
// (batch, class, box) rows of three words, with a count of rows per batch.
//
// The register forms take candidates that an earlier op packed into words, (box << 8 or 16) | score, one row of words
// per class with a count per class; the reference form takes a whole table of scores and applies a score threshold of
// its own. Candidates are ranked by score, then class, then position in their list, by one stable sort, and each is
// tested against the kept boxes of its class, newest first.
//
// Every batch shares the M rows of output 0: a batch's rows follow those of the batches before it, and its selection
// stops when the rows run out. The rows after the last one written repeat it, or stay zero when none was written.
//
// Counts, box indices and class numbers come from other ops, so all of them are checked before anything is written.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "kernels/arithmetic.h"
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
using detection::ordered_box;
using detection::OrderedBox;
using detection::sort_candidates;
using detection::stable_sort_within;
using detection::suppresses;

constexpr const char* kSource = "nms";
constexpr size_t kRowWords = 3;

// The scratch of one batch: its candidates, the sort's second half, the kept list and one counter per class.
struct NmsRoom {
  WorkArea<Candidate> candidates;
  WorkArea<Candidate> sorted;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
  WorkArea<float> corners;  // the reference form's boxes of one batch
};

NmsRoom room_for(size_t candidates, size_t classes, size_t max_rows) {
  return {WorkArea<Candidate>(candidates), WorkArea<Candidate>(candidates),
          WorkArea<Candidate>(std::min(candidates, max_rows)), WorkArea<int32_t>(classes)};
}

// The boxes of one batch, four floats each.
auto boxes_at(const float* boxes) {
  return [boxes](const Candidate& candidate) { return ordered_box(boxes + size_t{candidate.box} * 4); };
}

// Writes the rows of the batches one after another into the M rows of output 0.
class SharedRows {
 public:
  SharedRows(TensorOf<int32_t>& rows, size_t max_rows, int32_t batch_offset, int32_t class_offset)
      : rows_(rows.data()), max_rows_(max_rows), batch_offset_(batch_offset), class_offset_(class_offset) {
    std::fill_n(rows_, max_rows * kRowWords, 0);
  }

  size_t left() const { return max_rows_ - written_; }

  void write(size_t batch, std::span<const Candidate> kept) {
    for (const Candidate& candidate : kept) {
      int32_t* row = rows_ + written_++ * kRowWords;
      // The offsets come from the graph; their sums wrap in 32 bits, as the DSP adds them.
      row[0] = wrapping_add(static_cast<int32_t>(batch), batch_offset_);
      row[1] = wrapping_add(static_cast<int32_t>(candidate.cls), class_offset_);
      row[2] = static_cast<int32_t>(candidate.box);
    }
  }

  // The rows after the last one written repeat it.
  void pad() {
    if (written_ == 0) return;
    for (size_t i = written_; i < max_rows_; ++i) {
      std::memcpy(rows_ + i * kRowWords, rows_ + (written_ - 1) * kRowWords, kRowWords * sizeof(int32_t));
    }
  }

 private:
  int32_t* rows_;
  size_t max_rows_;
  size_t written_ = 0;
  int32_t batch_offset_;
  int32_t class_offset_;
};

GraphStatus refuse(int line, const char* what) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", what); }

// M, the rows of output 0, which must hold them; nothing when it is refused.
std::optional<size_t> max_rows(const Tensor& rows, int line, const char* message) {
  const uint32_t m = rows.dim(2);
  if (m > uint32_t{std::numeric_limits<int32_t>::max()}) {
    KIVRA_ERROR(kSource, line, "%s\n", message);
    return std::nullopt;
  }
  if (rows.element_count() < size_t{m} * kRowWords) {
    KIVRA_ERROR(kSource, line, "%u rows of 3 words do not fit output 0\n", m);
    return std::nullopt;
  }
  return m;
}

bool boxes_fit(const Tensor& boxes) { return boxes.rank() == 4 && boxes.dim(3) == 4 && boxes.dim(0) == 1; }

// ---- The register forms.

template <typename Score>
constexpr uint32_t kScoreBits = std::is_same_v<Score, uint8_t> ? 8 : 16;

template <typename Score>
float score_of(uint32_t word) {
  if constexpr (std::is_same_v<Score, Float16>) {
    return static_cast<float>(Float16::from_bits(static_cast<uint16_t>(word & 0xFFFF)));
  } else {
    return static_cast<float>(word & ((1u << kScoreBits<Score>)-1));
  }
}

struct CandidateLists {
  const uint32_t* words;
  const int32_t* counts;
  size_t width;         // words in a class's row
  size_t classes;       // absolute classes in a batch
  size_t count_stride;  // counts between batches
};

// A batch's candidates are at most the words of its classes, and a class with candidates has words of its own; a
// tensor without elements has neither, whatever its sizes.
NmsRoom plan_reg(Tensor& rows, Tensor&, const Tensor&, const Tensor& words) {
  const size_t classes = words.dim(2), width = words.dim(3), stored = words.total_storage_elements();
  return room_for(std::min(classes * width, stored), std::min(classes, stored), rows.dim(2));
}

// Every list that the op will read lies inside its tensors, and holds only boxes that exist.
template <typename Score>
GraphStatus check_lists(const CandidateLists& lists, const TensorOf<int32_t>& words, const TensorOf<int32_t>& counts,
                        size_t batches, size_t first_class, size_t box_count) {
  if (batches * lists.classes * lists.width > words.element_count()) {
    return refuse(__LINE__, "the candidate words hold fewer rows than the batches' classes");
  }
  if (lists.classes > 0 && (batches - 1) * lists.count_stride + lists.classes > counts.element_count()) {
    return refuse(__LINE__, "the candidate counts hold fewer entries than the batches' classes");
  }
  for (size_t b = 0; b < batches; ++b) {
    for (size_t k = first_class; k < lists.classes; ++k) {
      const int32_t count = lists.counts[b * lists.count_stride + k];
      if (count < 0 || size_t(count) > lists.width) {
        KIVRA_ERROR(kSource, __LINE__, "class %zu has %d candidates, outside 0..%zu\n", k, count, lists.width);
        return GraphStatus::Failed;
      }
      const uint32_t* row = lists.words + (b * lists.classes + k) * lists.width;
      for (int32_t i = 0; i < count; ++i) {
        if ((row[i] >> kScoreBits<Score>) >= box_count)
          return refuse(__LINE__, "a candidate names a box beyond the boxes");
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Score>
GraphStatus nms_reg_core(const NmsRoom& room, TensorOf<int32_t>& rows, TensorOf<int32_t>& counts_out,
                         const TensorOf<float>& boxes, const TensorOf<int32_t>& words, const TensorOf<int32_t>& counts,
                         const Tensor& threshold_tensor, const Tensor& per_class_tensor,
                         const Tensor& class_start_tensor, int32_t batch_offset, int32_t class_offset) {
  const std::optional<size_t> m = max_rows(rows, 133, "Max detections must be >= 0");
  if (!m) return GraphStatus::Failed;
  const float threshold = scalar<float>(threshold_tensor);
  if (threshold < 0.0f) return KIVRA_FAIL(GraphStatus::Failed, kSource, 137, "IOU threshold must be >=0\n");
  const detection::GreedyRule rule{threshold, scalar<int32_t>(per_class_tensor)};
  const int32_t class_start = scalar<int32_t>(class_start_tensor);
  if (!boxes_fit(boxes)) return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const CandidateLists lists{reinterpret_cast<const uint32_t*>(words.data()), counts.data(), words.dim(3), words.dim(2),
                             counts.dim(3)};
  if (class_start < 0 || size_t(class_start) > lists.classes)
    return refuse(__LINE__, "the class start lies outside the classes");
  const size_t batches = boxes.dim(1), box_count = boxes.dim(2);
  if (counts_out.element_count() < batches) return refuse(__LINE__, "output 1 holds fewer counts than the batches");
  if (const GraphStatus status = check_lists<Score>(lists, words, counts, batches, size_t(class_start), box_count);
      failed(status)) {
    return status;
  }

  SharedRows shared(rows, *m, batch_offset, class_offset);
  const std::span<Candidate> all = room.candidates.part(OsS{});
  for (size_t b = 0; b < batches; ++b) {
    size_t total = 0;
    for (size_t k = size_t(class_start); k < lists.classes; ++k) {
      const uint32_t* row = lists.words + (b * lists.classes + k) * lists.width;
      const int32_t count = lists.counts[b * lists.count_stride + k];
      for (int32_t i = 0; i < count; ++i) {
        all[total++] = {row[i] >> kScoreBits<Score>, uint32_t(i), uint32_t(k - size_t(class_start)),
                        score_of<Score>(row[i])};
      }
    }
    const std::span<Candidate> order = all.first(total);
    sort_candidates(order, room.sorted.part(OsS{}));
    const std::span<Candidate> kept =
        room.kept.part(OsS{}).first(std::min(room.kept.part(OsS{}).size(), shared.left()));
    const size_t n = detection::greedy_select(order, boxes_at(boxes.data() + b * box_count * boxes.dim(3)), rule, kept,
                                              room.counters.part(OsS{}));
    shared.write(b, kept.first(n));
    counts_out.data()[b] = static_cast<int32_t>(n);
  }
  shared.pad();
  return GraphStatus::Ok;
}

template <typename Score>
GraphStatus nms_reg(const NmsRoom& room, TensorOf<int32_t>& rows, TensorOf<int32_t>& counts_out,
                    const TensorOf<float>& boxes, const TensorOf<int32_t>& words, const TensorOf<int32_t>& counts,
                    const Tensor&, const Tensor& threshold, const Tensor&, const Tensor& per_class,
                    const Tensor& class_start) {
  return nms_reg_core<Score>(room, rows, counts_out, boxes, words, counts, threshold, per_class, class_start, 0, 0);
}

// Element (0, 0, 0, 1) of a tile's offsets.
std::optional<int32_t> second_offset(const Tensor& offsets) {
  if (offsets.dim(3) < 2) return std::nullopt;
  return try_scalar<int32_t>(offsets, 1);
}

template <typename Score>
GraphStatus nms_reg_tiled(const NmsRoom& room, TensorOf<int32_t>& rows, TensorOf<int32_t>& counts_out,
                          const TensorOf<float>& boxes, const TensorOf<int32_t>& words, const TensorOf<int32_t>& counts,
                          const Tensor&, const Tensor& threshold, const Tensor&, const Tensor& per_class,
                          const Tensor& class_start, const Tensor& offsets) {
  const std::optional<int32_t> class_offset = second_offset(offsets);
  if (!class_offset) return refuse(__LINE__, "the tile offsets need a batch and a class offset");
  return nms_reg_core<Score>(room, rows, counts_out, boxes, words, counts, threshold, per_class, class_start,
                             scalar<int32_t>(offsets), *class_offset);
}

// One class, 16-bit scores, no limit per class: output 2 receives the sorted (score << 16) | box pairs.
WorkArea<uint32_t> plan_single_class(Tensor&, Tensor&, Tensor&, const Tensor&, const Tensor& words) {
  return WorkArea<uint32_t>(std::min<size_t>(words.dim(3), words.total_storage_elements()));
}

GraphStatus nms_single_class(const WorkArea<uint32_t>& scratch, TensorOf<int32_t>& rows, TensorOf<int32_t>& counts_out,
                             TensorOf<int32_t>& pairs, const TensorOf<float>& boxes, const TensorOf<int32_t>& words,
                             const TensorOf<int32_t>& counts, const Tensor&, const Tensor& threshold_tensor,
                             const Tensor&, const Tensor&, const Tensor& class_tensor) {
  const float threshold = scalar<float>(threshold_tensor);  // a negative threshold is used as it is
  const std::optional<size_t> m = max_rows(rows, __LINE__, "Max detections must be >= 0");
  if (!m) return GraphStatus::Failed;
  // The one class's boxes are those of batch 0.
  if (!boxes_fit(boxes) || boxes.dim(1) == 0) return refuse(__LINE__, "boxes must be [1, 1, boxes, 4]");
  const int32_t k = scalar<int32_t>(class_tensor);
  const size_t width = words.dim(3);
  if (k < 0 || uint32_t(k) >= words.dim(2) || size_t(k) >= counts.element_count()) {
    return refuse(__LINE__, "the class lies outside the candidate lists");
  }
  const int32_t count = counts.data()[k];
  if (count < 0 || size_t(count) > width) return refuse(__LINE__, "the class's count lies outside its row");
  if (size_t(k) * width + size_t(count) > words.element_count()) {
    return refuse(__LINE__, "the class's row lies outside the candidate words");
  }
  if (pairs.element_count() < size_t(count)) return refuse(__LINE__, "output 2 holds fewer words than the candidates");
  if (counts_out.element_count() < 1) return refuse(__LINE__, "output 1 holds no count");
  const uint32_t* row = reinterpret_cast<const uint32_t*>(words.data()) + size_t(k) * width;
  for (int32_t i = 0; i < count; ++i) {
    if ((row[i] >> 16) >= boxes.dim(2)) return refuse(__LINE__, "a candidate names a box beyond the boxes");
  }

  uint32_t* sorted = reinterpret_cast<uint32_t*>(pairs.data());
  for (int32_t i = 0; i < count; ++i) sorted[i] = (row[i] << 16) | (row[i] >> 16);
  stable_sort_within(std::span(sorted, size_t(count)), scratch.part(OsS{}),
                     [](uint32_t a, uint32_t b) { return (a >> 16) > (b >> 16); });
  std::fill_n(rows.data(), *m * kRowWords, 0);
  size_t n = 0;
  for (int32_t i = 0; i < count && n < *m; ++i) {
    const uint32_t box = sorted[i] & 0xFFFF;
    const OrderedBox candidate = ordered_box(boxes.data() + size_t{box} * boxes.dim(3));
    bool dropped = false;
    for (size_t j = n; j-- > 0 && !dropped;) {
      dropped = suppresses(ordered_box(boxes.data() + size_t(rows.data()[j * kRowWords + 2]) * boxes.dim(3)), candidate,
                           threshold);
    }
    if (!dropped) rows.data()[n++ * kRowWords + 2] = static_cast<int32_t>(box);
  }
  for (size_t i = n; i < *m && n > 0; ++i) rows.data()[i * kRowWords + 2] = rows.data()[(n - 1) * kRowWords + 2];
  counts_out.data()[0] = static_cast<int32_t>(n);
  return GraphStatus::Ok;
}

// ---- The reference form, on tensors of any type.

NmsRoom plan_generic(Tensor& rows, Tensor&, const Tensor& boxes, const Tensor& scores) {
  const size_t classes = scores.dim(2), stored = scores.total_storage_elements();
  NmsRoom room = room_for(std::min(classes * boxes.dim(2), stored), std::min(classes, stored), rows.dim(2));
  room.corners = WorkArea<float>(std::min(size_t{boxes.dim(2)} * 4, boxes.total_storage_elements()));
  return room;
}

GraphStatus nms_generic(const NmsRoom& room, TensorOf<int32_t>& rows, TensorOf<int32_t>& counts_out,
                        const Tensor& boxes, const Tensor& scores, const Tensor& threshold_tensor,
                        const Tensor& score_threshold, const TensorOf<int32_t>& per_class, const Tensor& offsets) {
  const std::optional<int32_t> class_offset = second_offset(offsets);
  if (!class_offset) return refuse(__LINE__, "the tile offsets need a batch and a class offset");
  const int32_t batch_offset = scalar<int32_t>(offsets);
  const int32_t limit = scalar<int32_t>(per_class);
  const float score_floor = scalar<float>(score_threshold);
  const std::optional<size_t> m = max_rows(rows, 505, "Max detections must be positive");
  if (!m) return GraphStatus::Failed;
  const float threshold = scalar<float>(threshold_tensor);
  if (threshold < 0.0f) return KIVRA_FAIL(GraphStatus::Failed, kSource, 509, "IOU threshold must be positive\n");
  const detection::GreedyRule rule{threshold, limit, 1.0f, score_floor};
  if (boxes.rank() != 4 || scores.rank() != 4 || boxes.dim(3) < 4)
    return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const size_t batches = boxes.dim(1), box_count = boxes.dim(2), classes = scores.dim(2);
  if (scores.dim(1) < batches || scores.dim(3) < box_count) {
    return refuse(__LINE__, "the scores must hold one per batch, class and box");
  }
  // Boxes and scores are read at [0, batch, ...]; an outer dimension of 0 leaves nothing there.
  if (batches != 0 && box_count != 0 && (boxes.dim(0) == 0 || (classes != 0 && scores.dim(0) == 0))) {
    return refuse(__LINE__, "boxes and scores must hold an outer batch");
  }
  if (counts_out.element_count() < batches) return refuse(__LINE__, "output 1 holds fewer counts than the batches");

  const std::span<float> corners = room.corners.part(OsS{});
  const std::span<Candidate> all = room.candidates.part(OsS{});
  // Tensors of sizes alone hold none of the boxes or scores that their sizes claim.
  if (batches != 0 && (corners.size() < box_count * 4 || all.size() < classes * box_count)) {
    return refuse(__LINE__, "boxes and scores must hold their values");
  }
  SharedRows shared(rows, *m, batch_offset, *class_offset);
  for (size_t b = 0; b < batches; ++b) {
    for (size_t j = 0; j < box_count; ++j) {
      for (uint32_t k = 0; k < 4; ++k) corners[j * 4 + k] = boxes.get_float(0, uint32_t(b), uint32_t(j), k);
    }
    size_t total = 0;
    for (size_t c = 0; c < classes; ++c) {
      for (size_t j = 0; j < box_count; ++j) {
        all[total++] = {uint32_t(j), uint32_t(j), uint32_t(c),
                        scores.get_float(0, uint32_t(b), uint32_t(c), uint32_t(j))};
      }
    }
    const std::span<Candidate> order = all.first(total);
    sort_candidates(order, room.sorted.part(OsS{}));
    const std::span<Candidate> kept =
        room.kept.part(OsS{}).first(std::min(room.kept.part(OsS{}).size(), shared.left()));
    const size_t n = detection::greedy_select(order, boxes_at(corners.data()), rule, kept, room.counters.part(OsS{}));
    shared.write(b, kept.first(n));
    counts_out.data()[b] = static_cast<int32_t>(n);
  }
  shared.pad();
  return GraphStatus::Ok;
}

// ---- Merging the blocks of tiled results: [A groups, B blocks, M rows, W words], the first count(a, s) rows valid.

struct Blocks {
  size_t groups, blocks, rows, width;
};

Blocks blocks_of(const Tensor& blocks) { return {blocks.dim(0), blocks.dim(1), blocks.dim(2), blocks.dim(3)}; }

GraphStatus check_counts(const TensorOf<int32_t>& counts, const Blocks& shape) {
  const bool holds_entries = shape.blocks == 0 || (counts.dim(2) != 0 && counts.dim(3) != 0);
  if (counts.rank() != 4 || counts.dim(0) < shape.groups || counts.dim(1) < shape.blocks || !holds_entries) {
    return refuse(__LINE__, "the counts hold fewer entries than the blocks");
  }
  for (size_t a = 0; a < shape.groups; ++a) {
    for (size_t s = 0; s < shape.blocks; ++s) {
      const int32_t count = counts.data()[(a * counts.dim(1) + s) * counts.dim(2) * counts.dim(3)];
      if (count < 0 || size_t(count) > shape.rows) {
        KIVRA_ERROR(kSource, __LINE__, "block (%zu, %zu) has %d rows, outside 0..%zu\n", a, s, count, shape.rows);
        return GraphStatus::Failed;
      }
    }
  }
  return GraphStatus::Ok;
}

size_t count_of(const TensorOf<int32_t>& counts, size_t a, size_t s) {
  return size_t(counts.data()[(a * counts.dim(1) + s) * counts.dim(2) * counts.dim(3)]);
}

const int32_t* block_row(const TensorOf<int32_t>& blocks, const Blocks& shape, size_t a, size_t s, size_t row) {
  return blocks.data() + ((a * shape.blocks + s) * shape.rows + row) * shape.width;
}

// The valid rows of every block one after another, then copies of the very last one up to M rows.
GraphStatus rearrange_nms(TensorOf<int32_t>& out, TensorOf<int32_t>& totals, const TensorOf<int32_t>& blocks,
                          const TensorOf<int32_t>& counts) {
  const Blocks shape = blocks_of(blocks);
  if (shape.groups == 0) return GraphStatus::Ok;
  if (const GraphStatus status = check_counts(counts, shape); failed(status)) return status;
  size_t total = 0;
  for (size_t a = 0; a < shape.groups; ++a) {
    for (size_t s = 0; s < shape.blocks; ++s) total += count_of(counts, a, s);
  }
  const size_t written = total == 0 ? 0 : std::max(total, shape.rows);
  if (out.element_count() < written * shape.width || totals.element_count() < shape.groups) {
    return refuse(__LINE__, "the merged rows do not fit the outputs");
  }
  int32_t* to = out.data();
  for (size_t a = 0; a < shape.groups; ++a) {
    size_t group_total = 0;
    for (size_t s = 0; s < shape.blocks; ++s) {
      const size_t count = count_of(counts, a, s);
      to = std::copy_n(block_row(blocks, shape, a, s, 0), count * shape.width, to);
      group_total += count;
    }
    totals.data()[a] = static_cast<int32_t>(group_total);
  }
  for (size_t i = total; i < written; ++i) to = std::copy_n(out.data() + (total - 1) * shape.width, shape.width, to);
  return GraphStatus::Ok;
}

// Each group's valid rows, padded to M * B rows with its lowest-scoring selected row: (group, block, box) of the block
// whose last valid row scores lowest, the earlier block on ties. Rows are W words; a pad row's words after the third
// are 0.
GraphStatus rearrange_pad_nms(TensorOf<int32_t>& out, TensorOf<int32_t>& totals, const TensorOf<int32_t>& blocks,
                              const TensorOf<int32_t>& counts, const Tensor& scores) {
  const Blocks shape = blocks_of(blocks);
  if (shape.groups == 0) return GraphStatus::Ok;
  if (const GraphStatus status = check_counts(counts, shape); failed(status)) return status;
  const size_t per_group = shape.rows * shape.blocks;
  if (shape.width < kRowWords && per_group > 0) return refuse(__LINE__, "rows must hold three words");
  if (out.element_count() < shape.groups * per_group * shape.width || totals.element_count() < shape.groups) {
    return refuse(__LINE__, "the padded groups do not fit the outputs");
  }
  // The score of box j for group a and block s, element (0, a, s, j); nothing where there is none.
  const auto score = [&](size_t a, size_t s, int32_t j) -> std::optional<float> {
    if (scores.rank() != 4 || scores.dim(0) == 0 || a >= scores.dim(1) || s >= scores.dim(2) || j < 0 ||
        uint32_t(j) >= scores.dim(3)) {
      return std::nullopt;
    }
    return scores.get_float(0, uint32_t(a), uint32_t(s), uint32_t(j));
  };
  // Every score that the pad rows need exists.
  const bool pads = shape.rows > 0 && shape.blocks > 0;
  for (size_t a = 0; a < shape.groups && pads; ++a) {
    if (!score(a, 0, block_row(blocks, shape, a, 0, shape.rows - 1)[2]))
      return refuse(__LINE__, "a row names a box without a score");
    for (size_t s = 0; s < shape.blocks; ++s) {
      const size_t count = count_of(counts, a, s);
      if (count > 0 && !score(a, s, block_row(blocks, shape, a, s, count - 1)[2])) {
        return refuse(__LINE__, "a row names a box without a score");
      }
    }
  }
  for (size_t a = 0; a < shape.groups; ++a) {
    int32_t* to = out.data() + a * per_group * shape.width;
    if (!pads) {
      totals.data()[a] = 0;
      continue;
    }
    size_t lowest_block = 0;
    int32_t lowest_box = block_row(blocks, shape, a, 0, shape.rows - 1)[2];
    float lowest = *score(a, 0, lowest_box);
    size_t total = 0;
    for (size_t s = 0; s < shape.blocks; ++s) {
      const size_t count = count_of(counts, a, s);
      to = std::copy_n(block_row(blocks, shape, a, s, 0), count * shape.width, to);
      total += count;
      if (count == 0) continue;
      const int32_t box = block_row(blocks, shape, a, s, count - 1)[2];
      const float x = *score(a, s, box);
      if (lowest > x) {
        lowest_block = s;
        lowest_box = box;
      }
      lowest = detection::min_num(x, lowest);
    }
    for (size_t i = total; i < per_group; ++i, to += shape.width) {
      std::fill_n(to, shape.width, 0);
      to[0] = static_cast<int32_t>(a);
      to[1] = static_cast<int32_t>(lowest_block);
      to[2] = lowest_box;
    }
    totals.data()[a] = static_cast<int32_t>(total);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<nms_generic, plan_generic>, {"NonMaxSuppression.generic@fi*2.t*4.fi.t"}},
    {compiled_op<nms_reg<uint8_t>, plan_reg>, {"NonMaxSuppression.reg@fi*2.ff.{f,F}s.fi*2.ff.fB.fi.t"}},
    {compiled_op<nms_reg<uint16_t>, plan_reg>, {"NonMaxSuppression.reg@fi*2.ff.{f,F}s.fi*2.ff.fH.fi.t"}},
    {compiled_op<nms_reg<Float16>, plan_reg>, {"NonMaxSuppression.reg@fi*2.ff.{f,F}i.fi*2.ff.fe.fi.t"}},
    {compiled_op<nms_single_class, plan_single_class>,
     {"NonMaxSuppression.reg.single.class.u16@fi*3.ff.{f,F}s.fi*2.ff.fH.fi.t"}},
    {compiled_op<nms_reg_tiled<uint8_t>, plan_reg>, {"NonMaxSuppression_tiled.reg@fi*2.ff.{f,F}s.fi*2.ff.fB.fi.t*2"}},
    {compiled_op<nms_reg_tiled<uint16_t>, plan_reg>, {"NonMaxSuppression_tiled.reg@fi*2.ff.{f,F}s.fi*2.ff.fH.fi.t*2"}},
    {compiled_op<nms_reg_tiled<Float16>, plan_reg>, {"NonMaxSuppression_tiled.reg@fi*2.ff.{f,F}i.fi*2.ff.fe.fi.t*2"}},
    {op<rearrange_nms>, {"Rearrange_NMS@fi*4"}},
    {op<rearrange_pad_nms>, {"Rearrange_Pad_NMS@fi*4.t"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

// MultiClassNms.reg, nms.reg.post and DetectionOut.NMS.reg: per-class greedy suppression over one list of the
// candidates of every class, ordered by score, so that the best boxes of all classes fill the detections together.
//
// The full forms gather the candidates of a batch from a class-major table of words: either dense scores, each tested
// against the threshold code, or the compact lists that a score filter wrote, (box << 8 or 16) | score with a count
// per class. The post form takes candidates that a selection op already gathered and ordered: 16-byte records, or for
// 8-bit scores the sort keys (score << 24) | (class << 14) | position that point back into the table. The
// detection-out form is the full form with its first two outputs exchanged.
//
// The rows, checks and gathering that every regular form shares are in regular_nms.h.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "kernels/float16.h"
#include "ops/detection/regular_nms.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using detection::Batches;
using detection::Candidate;
using detection::check_outputs;
using detection::Lines;
using detection::Scalars;
using detection::Scores;
using detection::Settings;
using detection::StoredCandidate;
using detection::Table;

// The full and detection-out forms hand this set to check_table_form, while the post form hands
// kPostLines to read_settings, so the shared checks receive the set of the form that called them.
constexpr Lines kFullLines{1125, 1129, 1148, 1160};
constexpr Lines kPostLines{1277, 1281, 1299, 1311};

GraphStatus refuse(int line, const char* what) { return detection::refuse_nms(line, what); }

// Scratch for one batch at a time: each batch overwrites what the one before it left, so nothing
// here may be carried from batch to batch. The candidates area holds records, or raw sort keys on
// the key path of the full form; sorted is the second array that sort_candidates needs and stays
// empty in the post form.
struct RegRoom {
  WorkArea<Candidate> candidates;
  WorkArea<Candidate> sorted;
  WorkArea<Candidate> kept;
  WorkArea<int32_t> counters;
};

// A batch's candidates are at most the words of its classes, and a class with candidates has words of its own; a table
// without elements has neither, whatever its sizes.
RegRoom plan_full(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor& table) {
  const size_t stored = stored_values(table);
  // With 21 classes of 100 words the room is 2100 records, but a table that claims those sizes and
  // stores nothing gets a room of 0. The first size is widened to size_t so that the product is
  // not computed in a narrower type.
  const size_t candidates = std::min(size_t{table.dim(2)} * table.dim(3), stored);
  // Both record areas get the same size because the sort works between them. The kept list needs
  // no more records than the class output has places in its last dimension: 2100 candidates and
  // 100 places give room for 100.
  return {WorkArea<Candidate>(candidates), WorkArea<Candidate>(candidates),
          WorkArea<Candidate>(std::min<size_t>(candidates, classes_out.dim(3))),
          WorkArea<int32_t>(std::min<size_t>(table.dim(2), stored))};
}

// Works in two passes over the batches. The first gathers each batch just to learn whether its
// counts and boxes are in range; the second gathers again, ranks, selects and writes. No batch is
// written until all have passed, so a bad count in the last batch cannot leave the earlier ones
// written. Code is the type of the score threshold and also picks how candidates are gathered and
// written.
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
  std::optional<detection::TableForm> checked;
  // A status that did not fail can still come with an empty result. There is then nothing to
  // select, and that status is returned as it is.
  if (const GraphStatus status =
          detection::check_table_form(kFullLines, boxes_out, scores_out, classes_out, counts_out, features_out, boxes,
                                      words, counts, form, iou, score_threshold, scalars, features_in, checked);
      failed(status) || !checked) {
    return status;
  }
  // These names are references into the checked form and bind by position, so their order must
  // follow the members of TableForm, and the optional must stay alive and unchanged through both
  // loops.
  const auto& [settings, batches, table, dense, threshold] = *checked;
  for (size_t b = 0; b < batches.count; ++b) {
    // The callback throws the candidates away, since this pass wants just the yes or no. Its other
    // arguments must stay the same as in the gathering call of the second loop, which dereferences
    // the result without testing it again.
    if (!detection::gather<Code, ScoreOut>(b, table, counts, dense, threshold, settings, batches.boxes,
                                           [](size_t, const Candidate&) {})) {
      return refuse(__LINE__, "a candidate count or box lies outside its tensor");
    }
  }

  const std::span<Candidate> all = room.candidates.part(OsS{});
  // The length of this span is the limit on kept boxes that the selection gets, so it is cut to
  // the rows allowed as well as to the room: a room of 300 records with max_rows 100 gives 100.
  // The first operand also keeps first() within the span when there are fewer candidates than
  // rows.
  const std::span<Candidate> kept =
      room.kept.part(OsS{}).first(std::min(room.kept.part(OsS{}).size(), settings.max_rows));
  const std::span<int32_t> counters = room.counters.part(OsS{});
  // The key path's two arrays of keys lie in the records' room: ranked ones from word 0, gathered ones from the middle.
  const std::span<uint32_t> key_room{reinterpret_cast<uint32_t*>(all.data()), all.size() * 4};
  // Decided once for the whole op, because the answer depends on the checked form and the inputs
  // and not on the batch. On the key path the candidate room is treated as words and its records
  // are never read.
  const bool keys = detection::ranks_by_keys<Code>(*checked, use_background);
  // The rule's fourth member, the score floor that the reference form of NonMaxSuppression sets,
  // keeps its default here, because the candidates have already met their score threshold by the
  // time they are selected.
  const detection::GreedyRule rule{settings.iou, settings.per_class, settings.eta};
  for (size_t b = 0; b < batches.count; ++b) {
    size_t n = 0;
    if (keys) {
      // The gathered keys go to the upper half and the ranked ones to the lower. A room of 100
      // records is 400 words, so the halves start at words 200 and 0 and each has 200 words for at
      // most 100 candidates. They cannot overlap, and the kept records lie in an area of their
      // own.
      n = detection::select_by_keys<Code, ScoreOut>(b, *checked, counts, boxes, key_room.subspan(all.size() * 2),
                                                    key_room, kept, counters);
    } else {
      // The dereference relies on the first loop, which made the same call for this batch and
      // refused the op when it gave nothing. The callback writes without a bounds check; plan_full
      // made the room as large as the words of a batch's classes.
      const size_t total =
          *detection::gather<Code, ScoreOut>(b, table, counts, dense, threshold, settings, batches.boxes,
                                             [all](size_t i, const Candidate& candidate) { all[i] = candidate; });
      const std::span<Candidate> order = all.first(total);
      // Greedy selection tests a candidate against those kept before it, so the candidates must be
      // in their final order first: a better box that came late could no longer displace a worse
      // one already kept.
      detection::sort_candidates(order, room.sorted.part(OsS{}));
      n = detection::greedy_select(order, detection::boxes_of_batch(boxes, b, batches), rule, kept, counters);
    }
    // This runs for a batch that kept nothing too, with n at 0 and an empty span, so that its
    // outputs are still handled rather than skipped.
    detection::write_batch<Code>(b, kept.first(n), settings, table.classes, boxes, boxes_out, scores_out, classes_out,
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
  // Only the first two outputs change places; the inputs pass through in the same order, so any
  // change to the checks or the selection belongs in multiclass_nms_reg and reaches both forms.
  return multiclass_nms_reg<Code, ScoreOut, Out>(room, boxes_out, scores_out, classes_out, counts_out, features_out,
                                                 boxes, words, counts, form, iou, score_threshold, per_class,
                                                 output_background, background, use_background, share_location, eta,
                                                 sigma, first_row, count_row, features_in);
}

RegRoom plan_detection_out(Tensor& scores_out, Tensor& boxes_out, Tensor& classes_out, Tensor& counts_out,
                           Outputs features, const Tensor& boxes, const Tensor& table) {
  // The sizes come from the class output and the table, which stand at the same places in both
  // forms, so the exchange of boxes and scores does not affect the room.
  return plan_full(boxes_out, scores_out, classes_out, counts_out, features, boxes, table);
}

// ---- The post form: candidates already ordered, as records or 8-bit sort keys.

RegRoom plan_post(Tensor&, Tensor&, Tensor& classes_out, Tensor&, Outputs, const Tensor&, const Tensor& table,
                  const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                  const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                  const Tensor&, const Tensor& ordered) {
  // A batch reads at most the words of its row of the ordered lists, and lists without elements hold no batch. Every
  // class that the table claims may be named, so the counters follow its sizes.
  const size_t words = std::min(size_t{ordered.dim(2)} * ordered.dim(3), stored_values(ordered));
  // One record per word covers both layouts: a row of 400 words holds up to 400 keys, or 100
  // records of four words. The sort's second array is empty because the order of the input lists
  // is used as it stands.
  return {WorkArea<Candidate>(words), WorkArea<Candidate>(),
          WorkArea<Candidate>(std::min<size_t>(words, classes_out.dim(3))), WorkArea<int32_t>(table.dim(2))};
}

// Batch b's ordered candidates; nothing if a count, class, position or box lies outside its tensor.
template <typename Code, typename ScoreOut>
std::optional<size_t> read_ordered(size_t b, const Table& table, const TensorOf<int32_t>& ordered,
                                   const TensorOf<int32_t>& ordered_counts, bool keys, const Settings& settings,
                                   size_t box_count, std::span<Candidate> out) {
  // A count row of -1 gives each batch its own list; any other value makes all batches read that
  // one list, so 2 sends batches 0 and 1 alike to list 2. The candidate table is still read at the
  // rows of batch b.
  const size_t r = settings.count_row == -1 ? b : size_t(settings.count_row);
  const size_t row_words = size_t{ordered.dim(2)} * ordered.dim(3);
  // The whole row must exist, not just the part that the count uses: with rows of 400 words, list
  // 2 needs 1200 words in the tensor. This has to come before the count is read, since r may come
  // straight from the graph.
  if (r >= ordered_counts.element_count() || (r + 1) * row_words > ordered.element_count()) return std::nullopt;
  const int32_t count = ordered_counts.data()[r];
  const size_t record_words = keys ? 1 : sizeof(StoredCandidate) / 4;
  // The sign is tested first because a negative count would turn into a huge size_t. In a row of
  // 400 words, 100 records fit exactly, while 101 would need 404 words and are refused.
  if (count < 0 || size_t(count) * record_words > row_words) return std::nullopt;
  // The words are read as unsigned so that the shifts below bring in zeros; a key whose score is
  // 128 or more has its top bit set and would be negative as an int32_t.
  const auto* row = reinterpret_cast<const uint32_t*>(ordered.data()) + r * row_words;
  for (int32_t i = 0; i < count; ++i) {
    Candidate candidate;
    if (keys) {
      // For the key 0xC8008005 the class is 2 and the position 5; the top byte, 200, is the score
      // that the key was ordered by and is not used here.
      const uint32_t cls = (row[i] >> 14) & 0x3FF, position = row[i] & 0x3FFF;
      // The masks alone let through classes up to 1023 and positions up to 16383, which can exceed
      // the table, so both are tested before they index it.
      if (cls >= table.classes || position >= table.width) return std::nullopt;
      // The key does not carry the box, so it is fetched from the table together with the score:
      // the word 0x12C8 gives box 18 and score 200.
      const uint32_t word = table.row(b, cls)[position];
      candidate = {word >> 8, position, cls, float(word & 0xFF)};
    } else {
      StoredCandidate record;
      // The record is copied out instead of being read through a cast pointer, because the tensor
      // holds plain words and not StoredCandidate objects.
      std::memcpy(&record, row + size_t(i) * record_words, sizeof record);
      // Negative values must be refused before the casts below, which would turn them into large
      // unsigned numbers.
      if (record.box < 0 || record.cls < 0 || size_t(record.cls) >= table.classes) return std::nullopt;
      candidate = {uint32_t(record.box), uint32_t(record.position), uint32_t(record.cls),
                   Scores<Code, ScoreOut>::of_record(record)};
    }
    // Neither branch has compared the box with the number of boxes, so this test serves both
    // layouts and must come before the candidate is accepted.
    if (!detection::box_exists(candidate, settings, table.classes, box_count)) return std::nullopt;
    out[size_t(i)] = candidate;
  }
  return size_t(count);
}

// The candidate counts and the score threshold are unnamed because the selection op has already
// applied them. As in the full form, all batches are read once as a check before any is written,
// then read again one by one, since they share the same room.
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
  std::optional<Settings> settings = detection::read_settings(boxes_out, classes_out, iou, scalars, features_out.size(),
                                                              features_in.size(), kPostLines);
  if (!settings) return GraphStatus::Failed;
  settings->excluded.reset();  // the selection op has already left the background out
  if (boxes.rank() != 4 || boxes.dim(3) != 4) return refuse(__LINE__, "boxes must be [1, batches, boxes, 4]");
  const Batches batches{boxes.dim(1), boxes.dim(2)};
  // Without batches there is nothing to read or write, so the op succeeds here before it asks
  // anything of the table or the ordered lists.
  if (batches.count == 0) return GraphStatus::Ok;
  const std::optional<Table> table = detection::table_of(words, batches.count, settings->first_row);
  if (!table) return refuse(__LINE__, "the candidate table holds fewer rows than the batches' classes");
  // Only the lower bound is tested here, -1 being the mark for one list per batch. The upper bound
  // depends on the ordered counts and is tested by read_ordered.
  if (settings->count_row < -1) return refuse(__LINE__, "the count row lies outside the counts");
  // This must agree with the layout in which the lists arrive, since a record read as keys would
  // give false candidates. A key has 10 bits for the class and 14 for the position, so 21 classes
  // of 500 words can use keys, while 2000 classes take records even with 8-bit scores.
  const bool keys = sizeof(Code) == 1 && scalar<int32_t>(form) == 0 && table->classes <= 1023 &&
                    table->width <= 16383 && scalar<float>(use_background) != 0.0f;
  if (const GraphStatus status =
          check_outputs(*settings, batches, boxes_out, scores_out, classes_out, counts_out, features_out, features_in);
      failed(status)) {
    return status;
  }
  const std::span<Candidate> all = room.candidates.part(OsS{});
  for (size_t b = 0; b < batches.count; ++b) {
    // Each batch overwrites the records of the one before; this pass keeps nothing but the
    // verdict, which lets the second loop dereference the same call.
    if (!read_ordered<Code, ScoreOut>(b, *table, ordered, ordered_counts, keys, *settings, batches.boxes, all)) {
      return refuse(__LINE__, "an ordered candidate lies outside its tensors");
    }
  }

  const detection::GreedyRule rule{settings->iou, settings->per_class, settings->eta};
  for (size_t b = 0; b < batches.count; ++b) {
    const size_t total =
        *read_ordered<Code, ScoreOut>(b, *table, ordered, ordered_counts, keys, *settings, batches.boxes, all);
    const std::span<Candidate> kept = room.kept.part(OsS{});
    // Each box takes four floats, so with 100 boxes per batch, box 7 of batch 1 starts at float
    // 400 + 28 = 428.
    const float* batch_boxes = boxes.data() + b * batches.boxes * 4;
    // The candidates go in unsorted by this op: the order of the input list decides which of two
    // overlapping boxes of a class is met first and kept.
    const size_t n = detection::greedy_select(
        all.first(total),
        [batch_boxes](const Candidate& c) { return detection::ordered_box(batch_boxes + size_t{c.box} * 4); }, rule,
        kept, room.counters.part(OsS{}));
    detection::write_batch<Code>(b, kept.first(n), *settings, table->classes, boxes, boxes_out, scores_out, classes_out,
                                 counts_out, features_out, features_in, batches.boxes);
  }
  return GraphStatus::Ok;
}

// Each op is paired with the plan that sizes its room, and the two must agree on how many areas
// they use and how large these are, because the ops index the room without further checks.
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
// The registration receives nothing but this table, so a new combination of score, class or output
// types needs its own row there, with a signature whose outputs stand in the order of the
// function's parameters.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

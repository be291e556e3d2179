// d.nms.reg.noheap: the detection-out regular NMS, scores first and boxes second, with every work area in outputs that
// the graph sized, so that an execution allocates nothing.
//
// Output 4 holds the batch's candidates: 16-byte records, sorted in place; or, for compact lists of 8-bit scores that
// fit a sort key (at most 16383 entries and 1023 classes, no class left out), the keys in gathering order from word D
// (D = d3 of output 4) and in rank order from word 0. Output 5 is the kept list and output 6 the per-class counters;
// output 7 is never touched. What they hold afterwards is the last batch's work. Their room is checked against the
// candidates of every batch before anything is written.

#include <ranges>

#include "ops/detection/regular_nms.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using detection::Candidate;
using detection::Scores;
using detection::Settings;
using detection::Table;

constexpr detection::Lines kNoheapLines{1002, 1006, 1024, 1036};

GraphStatus refuse(int line, const char* what) { return detection::refuse_nms(line, what); }

template <typename Code, typename ScoreOut, typename Out>
GraphStatus nms_reg_noheap(TensorOf<ScoreOut>& scores_out, TensorOf<float>& boxes_out, TensorOf<Out>& classes_out,
                           TensorOf<Out>& counts_out, TensorOf<float>& candidate_area, TensorOf<float>& kept_area,
                           TensorOf<float>& counter_area, Tensor&, Outputs features_out, const TensorOf<float>& boxes,
                           const TensorOf<int32_t>& words, const TensorOf<int32_t>& counts,
                           const TensorOf<int32_t>& form, const TensorOf<float>& iou,
                           const TensorOf<Code>& score_threshold, const TensorOf<int32_t>& per_class,
                           const Tensor& output_background, const Tensor& background, const Tensor& use_background,
                           const Tensor& share_location, const Tensor& eta, const Tensor& sigma,
                           const Tensor& first_row, const Tensor& count_row, Inputs features_in) {
  const detection::Scalars scalars{per_class, output_background, background, use_background, share_location, eta,
                                   sigma,     first_row,         count_row};
  std::optional<detection::TableForm> checked;
  if (const GraphStatus status =
          detection::check_table_form(kNoheapLines, boxes_out, scores_out, classes_out, counts_out, features_out, boxes,
                                      words, counts, form, iou, score_threshold, scalars, features_in, checked);
      failed(status) || !checked) {
    return status;
  }
  const auto& [settings, batches, table, dense, threshold] = *checked;

  // The most candidates that one batch gathers, with every count and box checked on the way.
  const auto gather = [&](size_t b, auto take) {
    return detection::gather<Code, ScoreOut>(b, table, counts, dense, threshold, settings, batches.boxes, take);
  };
  size_t most = 0;
  for (size_t b = 0; b < batches.count; ++b) {
    const std::optional<size_t> count = gather(b, [](size_t, const Candidate&) {});
    if (!count) return refuse(__LINE__, "a candidate count or box lies outside its tensor");
    most = std::max(most, *count);
  }
  const bool keys = detection::ranks_by_keys<Code>(*checked, use_background);
  const detection::WorkOutputs work = detection::work_outputs(candidate_area, kept_area, counter_area);
  if (keys ? !work.holds_keys(most) : !work.holds_records(most)) {
    return refuse(__LINE__, "the candidate output is too small for a batch's candidates");
  }
  const std::optional<std::span<Candidate>> kept = detection::kept_room(work, settings.max_rows, most, table.classes);
  if (!kept) return refuse(__LINE__, "the kept-list or counter output is too small");
  const std::span<int32_t> counters = work.counters.first(table.classes);

  const detection::GreedyRule rule{settings.iou, settings.per_class, settings.eta};
  for (size_t b = 0; b < batches.count; ++b) {
    size_t n = 0;
    if (keys) {
      n = detection::select_by_keys<Code, ScoreOut>(b, *checked, counts, boxes, work.gathered_keys(most), work.words,
                                                    *kept, counters);
    } else {
      const std::span<Candidate> records = work.records();
      const size_t total = *gather(b, [records](size_t i, const Candidate& c) { records[i] = c; });
      detection::sort_candidates_in_place(records.first(total));
      n = detection::greedy_select(records.first(total), detection::boxes_of_batch(boxes, b, batches), rule, *kept,
                                   counters);
    }
    detection::write_batch<Code>(b, kept->first(n), settings, table.classes, boxes, boxes_out, scores_out, classes_out,
                                 counts_out, features_out, features_in, batches.boxes);
  }
  return GraphStatus::Ok;
}

template <typename Code, typename ScoreOut, typename Out>
constexpr const OpFunction& kNoheap = variadic_op<nms_reg_noheap<Code, ScoreOut, Out>>;

// Where a signature lost its name and its first codes, every placement of the score, box and class outputs that ends
// in the stored codes is served, under both names.
constexpr OpVariant kVariants[] = {
    // 8-bit scores.
    {kNoheap<uint8_t, uint8_t, int32_t>,
     {"d.nms.reg.noheap{,.tcm}@[f,F]B.[f,F]f.{f,F}i*2.ff*4.t*.ff.{f,F}s.fi*2.ff.fB.fi.t*9"}},
    {kNoheap<uint8_t, uint8_t, float>,
     {"d.nms.reg.noheap{,.tcm}@[f,F]B.ff*7.t*.ff.fs.fi*2.ff.fB.fi.t*9",
      "d.nms.reg.noheap{,.tcm}@[f,F]B.ff.Ff*2.ff*4.t*.ff.{f,F}s.fi*2.ff.fB.fi.t*9"}},
    // 16-bit scores.
    {kNoheap<uint16_t, uint16_t, int32_t>,
     {"d.nms.reg.noheap{,.tcm}@[f,F]H.[f,F]f.{f,F}i*2.ff*4.t*.ff.{f,F}s.fi*2.ff.fH.fi.t*9"}},
    {kNoheap<uint16_t, uint16_t, float>,
     {"d.nms.reg.noheap{,.tcm}@[f,F]H.ff*7.t*.ff.fs.fi*2.ff.fH.fi.t*9",
      "d.nms.reg.noheap{,.tcm}@[f,F]H.ff.Ff*2.ff*4.t*.ff.Fs.fi*2.ff.fH.fi.t*9"}},
    // Float16 scores, written as float32.
    {kNoheap<Float16, float, int32_t>,
     {"d.nms.reg.noheap@ff*2.fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9",
      "d.nms.reg.noheap@ff*2.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
      "d.nms.reg.noheap@ff*2.fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
      "d.nms.reg.noheap.tcm@ff*2.Fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9",
      "d.nms.reg.noheap.tcm@ff*2.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9"}},
    // Float16 scores, written as float16.
    {kNoheap<Float16, Float16, int32_t>,
     {"d.nms.reg.noheap{,.tcm}@[f,F]e.[f,F]f.{f,F}i*2.ff*4.t*.ff.{fi.fi*2,Fi.fi*2}.ff.fe.fi.t*9"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra

/*
 * Emits the ops that select detection candidates and suppress overlapping boxes. Scores first pass
 * through compact_candidates, which gives candidate lists, or score_masks, which gives bit masks;
 * regular_nms and noheap_nms take the lists, masked_nms the masks. Helpers size the outputs and
 * collect the scalars, and emit builds the signature from the same lists that it passes on, so
 * types and operands stay in step. Operand order matters throughout.
 */
#include "testing/layers/detection.h"

#include <algorithm>

namespace vrek::testing {
namespace {

// A ScoreFilterMask unit transposes 128 anchors by 128 classes in 16384 bytes of its own.
constexpr uint32_t kMaskScratchWords = 16384 / 4;

// Scalars as flat 1 x 1 x 1 x 1 tensors, which the NMS ops' typed operands take.
TensorId flat_scalar(GraphWriter& graph, float value) {
  return graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}));
}
// The argument's C++ type picks the overload and so the tensor's type, "ff" or "fi". Callers cast
// to float where an integer setting has to go in as a float.
TensorId flat_scalar(GraphWriter& graph, int32_t value) {
  return graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(value)}));
}

std::vector<TensorId> scalar_operands(GraphWriter& graph, const RegularNmsScalars& s, bool with_count_row) {
  std::vector<TensorId> scalars = {
      flat_scalar(graph, s.output_background), flat_scalar(graph, s.background), flat_scalar(graph, s.use_background),
      flat_scalar(graph, s.share_location),    flat_scalar(graph, s.eta),        flat_scalar(graph, s.sigma),
      flat_scalar(graph, float(s.first_row))};
  // Without a count row a 0 still fills the place, so the number of scalars is the same for each
  // form.
  scalars.push_back(flat_scalar(graph, float(with_count_row ? s.count_row : 0)));
  return scalars;
}

struct Batch {
  uint32_t batches;
  uint32_t classes;
};

// Dimension 2 of the table counts its class rows, and those before first_row are left out: 91 rows
// with first_row 1 give 90 classes. The subtraction is unsigned, so first_row must not exceed the
// rows.
Batch batch_of(const GraphWriter& graph, TensorId boxes, TensorId table, int32_t first_row) {
  return {graph.spec(boxes).dims[1], graph.spec(table).dims[2] - uint32_t(first_row)};
}

// Scores, boxes, classes and counts, then the four work outputs of a noheap form.
std::vector<OpOutput> detection_outputs(const RegularNms& nms, uint32_t batches, uint32_t classes,
                                        std::optional<uint32_t> work_candidates) {
  std::vector<OpOutput> outputs = {
      TensorSpec{"fB", {1, batches, 1, nms.max_detections}}, TensorSpec{"ff", {1, batches, nms.rows, 4}},
      TensorSpec{nms.class_code, {1, batches, 1, nms.max_detections}}, TensorSpec{nms.class_code, {1, 1, 1, batches}}};
  // An absent count means no work outputs, whereas a count of 0 still adds them, with sizes raised
  // to at least 1.
  if (work_candidates) {
    // Records need 16 bytes a candidate; keys two words, the gathered ones from word D = 2 * candidates on.
    const uint32_t most = std::max(*work_candidates, 1u);
    // For 100 candidates this is 2 x 200 words, or 1600 bytes, and the second row starts at word
    // 200, the D of the keys.
    outputs.push_back(TensorSpec{"ff", {1, 1, 2, 2 * most}});
    outputs.push_back(TensorSpec{"ff", {1, 1, std::max(nms.max_detections, 1u), 4}});
    outputs.push_back(TensorSpec{"ff", {1, 1, 1, std::max(classes, 1u)}});
    outputs.push_back(TensorSpec{"ff", {1, 1, 1, 1}});
  }
  return outputs;
}

// The signature lists the output types, "t*", the types of the typed operands, and a "t" for each
// scalar plus one. The inputs keep that order, typed operands before scalars. Only the first four
// results are returned; work outputs exist just for the op.
Detections emit(GraphWriter& graph, const std::string& name, std::vector<OpOutput> outputs,
                const std::vector<TensorId>& typed, const std::vector<TensorId>& scalars, bool scores_first) {
  std::vector<std::string> codes;
  for (const OpOutput& output : outputs) codes.push_back(output.spec.type);
  codes.push_back("t*");
  for (const TensorId input : typed) codes.push_back(graph.spec(input).type);
  codes.insert(codes.end(), scalars.size() + 1, "t");  // the scalars, then the list of features
  std::vector<TensorId> inputs = typed;
  inputs.insert(inputs.end(), scalars.begin(), scalars.end());
  const std::vector<TensorId> ids = graph.op_with_outputs(signature(name, codes), outputs, inputs, {.variadic = true});
  // Some forms give boxes before scores. Swapping the ids here lets callers read Detections the
  // same way for both.
  return scores_first ? Detections{ids[0], ids[1], ids[2], ids[3]} : Detections{ids[1], ids[0], ids[2], ids[3]};
}

}  // namespace

// Expects scores with classes in dimension 2 and anchors last, the reverse of score_masks. The
// candidate words take the full size of the scores, as every anchor may pass. The fourth output is
// not handed on.
NmsCandidates compact_candidates(GraphWriter& graph, TensorId scores, float threshold) {
  const TensorSpec in = graph.spec(scores);
  const uint32_t batches = in.dims[1], classes = in.dims[2];
  const std::vector<TensorId> ids =
      graph.op_with_outputs("ScoreFilter@Fs.fi*2.fB.FB.ff",
                            {TensorSpec{"Fs", in.dims}, TensorSpec{"fi", {1, 1, batches, classes}},
                             TensorSpec{"fi", {1, batches, classes, 1}}, TensorSpec{"fB", {1, 1, 1, 1}, in.quant}},
                            {scores, flat_scalar(graph, threshold)});
  return {ids[0], ids[1], ids[2]};
}

ScoreMasks score_masks(GraphWriter& graph, TensorId scores, float threshold) {
  const TensorSpec in = graph.spec(scores);
  const uint32_t batches = in.dims[1], anchors = in.dims[2], classes = in.dims[3];
  // A leaf word has a bit for each of 32 anchors, and one coarse word spans 128 leaf words. With
  // 5000 anchors that makes 157 leaf words and 2 coarse words; both divisions round up so that a
  // partial group keeps its word.
  const uint32_t words = (anchors + 31) / 32, coarse_words = (words + 127) / 128;
  // The scores arrive with anchors before classes and leave with classes before anchors, the order
  // in which batch_of reads them. The third output is scratch space and is not returned.
  const std::vector<TensorId> masks = graph.op_with_outputs(
      "TransposeScoreFilterMask@fB.fi.Fi.fB.ff",
      {TensorSpec{"fB", {1, batches, classes, anchors}, in.quant}, TensorSpec{"fi", {1, batches, classes, words}},
       TensorSpec{"Fi", {1, 1, 1, kMaskScratchWords}}},
      {scores, flat_scalar(graph, threshold)});
  const TensorId coarse =
      graph.op("ScoreFilterMaskCoarse@fi*2", {"fi", {1, batches, classes, coarse_words}}, {masks[1]});
  return {masks[0], masks[1], coarse};
}

Detections regular_nms(GraphWriter& graph, TensorId boxes, const NmsCandidates& candidates, uint8_t threshold_code,
                       const RegularNms& nms, bool detection_out) {
  const Batch batch = batch_of(graph, boxes, candidates.words, nms.scalars.first_row);
  std::vector<OpOutput> outputs = detection_outputs(nms, batch.batches, batch.classes, std::nullopt);
  // The multi-class form gives boxes first, so the specs are swapped here and emit swaps the ids
  // back. Both must follow detection_out.
  if (!detection_out) std::swap(outputs[0], outputs[1]);
  std::vector<TensorId> typed = {
      boxes,
      candidates.words,
      candidates.counts,
      candidates.form,
      flat_scalar(graph, nms.iou),
      graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {double(threshold_code)}))};
  std::vector<TensorId> scalars = scalar_operands(graph, nms.scalars, true);
  // The detection-out form types its limit per class; the other takes any tensor.
  if (detection_out) {
    typed.push_back(flat_scalar(graph, nms.scalars.per_class));
  } else {
    // The limit sits right after the threshold code in either form, as the last typed operand or
    // the first scalar. Only its code in the signature differs, and here it is a float.
    scalars.insert(scalars.begin(), flat_scalar(graph, float(nms.scalars.per_class)));
  }
  return emit(graph, detection_out ? "DetectionOut.NMS.reg" : "MultiClassNms.reg", outputs, typed, scalars,
              detection_out);
}

// Takes the same operands as the detection-out form of regular_nms, and adds the four work outputs
// sized from most_candidates, even when that is 0.
Detections noheap_nms(GraphWriter& graph, TensorId boxes, const NmsCandidates& candidates, uint8_t threshold_code,
                      const RegularNms& nms, uint32_t most_candidates) {
  const Batch batch = batch_of(graph, boxes, candidates.words, nms.scalars.first_row);
  return emit(graph, "d.nms.reg.noheap", detection_outputs(nms, batch.batches, batch.classes, most_candidates),
              {boxes, candidates.words, candidates.counts, candidates.form, flat_scalar(graph, nms.iou),
               graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {double(threshold_code)})),
               flat_scalar(graph, nms.scalars.per_class)},
              scalar_operands(graph, nms.scalars, true), true);
}

// The masks already hold the outcome of the threshold, so no threshold code is passed, and the
// leaf and coarse masks stand in for the candidate counts and form. The count row is sent as 0
// whatever the scalars say.
Detections masked_nms(GraphWriter& graph, TensorId boxes, const ScoreMasks& masks, const RegularNms& nms,
                      uint32_t most_candidates) {
  const Batch batch = batch_of(graph, boxes, masks.scores, nms.scalars.first_row);
  std::vector<OpOutput> outputs = detection_outputs(nms, batch.batches, batch.classes, most_candidates);
  outputs[0].spec.quant = graph.spec(masks.scores).quant;  // the kept codes are the scores' own
  return emit(graph, "d.nms.reg.noheap.mask.sorvikcoarse", outputs,
              {boxes, masks.scores, masks.leaf, masks.coarse, flat_scalar(graph, nms.iou),
               flat_scalar(graph, nms.scalars.per_class)},
              scalar_operands(graph, nms.scalars, false), true);
}

}  // namespace vrek::testing

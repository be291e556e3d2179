/*
 * Emits fast multi-class NMS either as a single op or as ScoreSelect.fast and a post op. Both
 * forms build their outputs with detection_outputs, derive the leading type codes from them and
 * sort the resulting ids with result_of, so a caller gets the same FastNmsResult from each. The
 * codes and the inputs are two parallel lists in operand order, and a change to one needs the same
 * change in the other. The detection_out flag affects the output order, the op name and the form
 * of the per_anchor operand.
 */
#include "testing/layers/fast_nms.h"

namespace vrek::testing {
namespace {

std::vector<std::string> repeat(const std::string& code, size_t n) { return std::vector<std::string>(n, code); }

void append(std::vector<std::string>& codes, const std::vector<std::string>& more) {
  codes.insert(codes.end(), more.begin(), more.end());
}

// The four fixed outputs, in the form's order, with the feature outputs after them.
std::vector<OpOutput> detection_outputs(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsShape& shape,
                                        const std::vector<FastNmsFeature>& features) {
  // For 2 batches and 10 rows the boxes are [1, 2, 10, 4], scores and classes [1, 2, 1, 10] and
  // the counts [1, 1, 1, 2]. The score output keeps the input's quantization even when score_type
  // overrides its type.
  const uint32_t batches = graph.spec(boxes).dims[1];
  const TensorSpec score_in = graph.spec(scores);
  std::vector<OpOutput> outputs = {
      TensorSpec{"ff", {1, batches, shape.rows, 4}},
      TensorSpec{
          shape.score_type.empty() ? score_in.type : shape.score_type, {1, batches, 1, shape.rows}, score_in.quant},
      TensorSpec{shape.class_type, {1, batches, 1, shape.rows}}, TensorSpec{shape.class_type, {1, 1, 1, batches}}};
  // The swap has to come before the features are added and the codes are read; result_of undoes it
  // on the ids.
  if (shape.detection_out) std::swap(outputs[0], outputs[1]);
  for (const FastNmsFeature& feature : features) outputs.emplace_back(feature.output);
  return outputs;
}

// Reads the types after any swap, so the codes match the outputs as they stand. The closing "t*"
// covers the feature outputs and is there even without features.
std::vector<std::string> output_codes(const std::vector<OpOutput>& outputs) {
  std::vector<std::string> codes;
  for (size_t i = 0; i < 4; ++i) codes.push_back(outputs[i].spec.type);
  codes.push_back("t*");
  return codes;
}

// With detection_out the first id is the score output and the second the box output. Ids from the
// fifth on are the features, in the order they were passed; without features the range is empty.
FastNmsResult result_of(const std::vector<TensorId>& ids, bool detection_out) {
  FastNmsResult result{ids[detection_out ? 1 : 0], ids[detection_out ? 0 : 1], ids[2], ids[3], {}};
  result.features.assign(ids.begin() + 4, ids.end());
  return result;
}

// The DetectionOut forms declare per_anchor as "fi", so it goes in as a one-word constant tensor.
// The other forms declare "t" and take graph.scalar.
TensorId int_scalar(GraphWriter& graph, int32_t value) {
  return graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(value)}));
}

}  // namespace

FastNmsResult fast_nms(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params,
                       const FastNmsShape& shape, const std::vector<FastNmsFeature>& features) {
  const std::vector<OpOutput> outputs = detection_outputs(graph, boxes, scores, shape, features);
  const std::string score_code = graph.spec(scores).type;
  std::vector<std::string> codes = output_codes(outputs);
  append(codes, {"ff", score_code, "ff", "ff", shape.detection_out ? "fi" : "t"});
  // Seven of these codes belong to the scalars from output_background to first_class. The eighth
  // stands for the feature inputs, which may be any number, hence the variadic flag below.
  append(codes, repeat("t", 8));
  std::vector<TensorId> inputs = {
      boxes,
      scores,
      graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {params.iou})),
      graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {params.score_threshold})),
      shape.detection_out ? int_scalar(graph, params.per_anchor) : graph.scalar(params.per_anchor),
      graph.scalar(params.output_background),
      graph.scalar(params.background),
      graph.scalar(0),  // not read
      graph.scalar(params.share_location),
      graph.scalar(params.eta),
      graph.scalar(params.sigma),
      graph.scalar(params.first_class)};
  for (const FastNmsFeature& feature : features) inputs.push_back(feature.input);
  const std::string name = shape.detection_out ? "DetectionOut.NMS.fast" : "MultiClassNms.fast";
  return result_of(graph.op_with_outputs(signature(name, codes), outputs, inputs, {.variadic = true}),
                   shape.detection_out);
}

// Takes only the parameters that matter before boxes are compared: the IoU threshold,
// share_location, eta and sigma go to the post op alone. per_anchor is a plain scalar here,
// whichever post op follows.
FastSelection score_select_fast(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params) {
  const TensorSpec in = graph.spec(scores);
  const uint32_t batches = in.dims[1], anchors = in.dims[2], classes = in.dims[3];
  // The ranking has room for each anchor and class pair of a batch plus 32 words, while candidates
  // and codes take two rows a batch. For 2 batches, 100 anchors and 3 classes that is 2 rows of
  // 332 words and 4 rows of 100.
  const std::vector<OpOutput> outputs = {
      TensorSpec{"fi", {1, 1, batches, anchors * classes + 32}}, TensorSpec{"fi", {1, 1, 2 * batches, anchors}},
      TensorSpec{in.type, {1, 1, 2 * batches, anchors}, in.quant}, TensorSpec{"fi", {1, 1, 1, batches}}};
  const std::vector<std::string> codes = {"fi", "fi", in.type, "fi", "ff", in.type, "ff", "t", "t", "t", "t"};
  const std::vector<TensorId> ids = graph.op_with_outputs(
      signature("ScoreSelect.fast", codes), outputs,
      {boxes, scores, graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {params.score_threshold})),
       graph.scalar(params.per_anchor), graph.scalar(params.output_background), graph.scalar(params.background),
       graph.scalar(params.first_class)});
  return {ids[0], ids[1], ids[2], ids[3]};
}

// There is no score threshold among the operands, because the selection has already applied it;
// changing params.score_threshold between the two ops has no effect here. The selection must come
// from these same scores, as its codes are declared with their type.
FastNmsResult fast_nms_post(GraphWriter& graph, TensorId boxes, TensorId scores, const FastSelection& selection,
                            const FastNmsParams& params, const FastNmsShape& shape,
                            const std::vector<FastNmsFeature>& features) {
  const std::vector<OpOutput> outputs = detection_outputs(graph, boxes, scores, shape, features);
  const std::string score_code = graph.spec(scores).type;
  std::vector<std::string> codes = output_codes(outputs);
  append(codes, {"ff", score_code, "ff", shape.detection_out ? "fi" : "t"});
  append(codes, repeat("t", 6));
  // The four lists in the order ScoreSelect.fast writes them, then one code for the features. The
  // inputs below follow the same order.
  append(codes, {"fi", "fi", score_code, "fi", "t"});
  std::vector<TensorId> inputs = {
      boxes,
      scores,
      graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {params.iou})),
      shape.detection_out ? int_scalar(graph, params.per_anchor) : graph.scalar(params.per_anchor),
      graph.scalar(params.output_background),
      graph.scalar(params.background),
      graph.scalar(params.share_location),
      graph.scalar(params.eta),
      graph.scalar(params.sigma),
      graph.scalar(params.first_class),
      selection.ranking,
      selection.candidates,
      selection.codes,
      selection.counts};
  for (const FastNmsFeature& feature : features) inputs.push_back(feature.input);
  const std::string name = shape.detection_out ? "d.nms.fast.post" : "nms.fast.post";
  return result_of(graph.op_with_outputs(signature(name, codes), outputs, inputs, {.variadic = true}),
                   shape.detection_out);
}

FastNmsResult select_then_fast_nms(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params,
                                   const FastNmsShape& shape, const std::vector<FastNmsFeature>& features) {
  // One `params` serves both ops, so per_anchor, the background settings and first_class agree
  // between the selection and the suppression.
  return fast_nms_post(graph, boxes, scores, score_select_fast(graph, boxes, scores, params), params, shape, features);
}

}  // namespace vrek::testing

/*
 * Emits the two ops of the regular suppression. Both start their inputs with the same six table
 * operands, from table_inputs, and describe them with the matching table_codes, then append
 * scalars of their own. The selection that score_select_reg returns is passed to nms_reg_post as
 * its last two inputs.
 */
#include "testing/layers/regular_select.h"

#include <vector>

namespace vrek::testing {
namespace {

// One code for each entry of table_inputs, in the same order; the two lists must change together.
std::vector<std::string> table_codes(GraphWriter& graph, const RegularNmsTable& table) {
  return {"ff", graph.spec(table.words).type, "fi", "fi", "ff", graph.spec(table.threshold).type};
}

std::vector<TensorId> table_inputs(GraphWriter& graph, const RegularNmsTable& table, const RegularNmsParams& params) {
  return {table.boxes,
          table.words,
          table.counts,
          table.mode,
          graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {params.iou})),
          table.threshold};
}

}  // namespace

RegularSelection score_select_reg(GraphWriter& graph, const RegularNmsTable& table, const RegularNmsParams& params) {
  const TensorSpec words = graph.spec(table.words);
  // The boxes carry the batch in their second dimension, while the words fold batches and classes
  // together in their third.
  const uint32_t batches = graph.spec(table.boxes).dims[1];
  std::vector<std::string> codes = {"fi", "fi"};
  for (const std::string& code : table_codes(graph, table)) codes.push_back(code);
  // One for each of the six scalars pushed below, from per_class to count_row.
  codes.insert(codes.end(), 6, "t");
  std::vector<TensorId> inputs = table_inputs(graph, table, params);
  for (const TensorId id :
       {graph.scalar(params.per_class), graph.scalar(params.background), graph.scalar(params.use_background),
        graph.scalar(params.sigma), graph.scalar(params.first_row), graph.scalar(params.count_row)}) {
    inputs.push_back(id);
  }
  // Room for a 16-byte record of every word of a batch, or for its keys and their unsorted copy.
  const std::vector<TensorId> ids = graph.op_with_outputs(
      signature("ScoreSelect.reg", codes),
      {TensorSpec{"fi", {1, batches, 2, 2 * words.dims[2] * words.dims[3]}}, TensorSpec{"fi", {1, 1, 1, batches}}},
      inputs);
  return {ids[0], ids[1]};
}

RegularDetections nms_reg_post(GraphWriter& graph, const RegularNmsTable& table, const RegularSelection& selection,
                               const RegularNmsParams& params, uint32_t rows, const std::string& score_type) {
  // The outputs are laid out by batch: with 2 batches and 10 rows the boxes are [1, 2, 10, 4] and
  // the detection counts [1, 1, 1, 2].
  const uint32_t batches = graph.spec(table.boxes).dims[1];
  const std::vector<OpOutput> outputs = {TensorSpec{"ff", {1, batches, rows, 4}},
                                         TensorSpec{score_type, {1, batches, 1, rows}},
                                         TensorSpec{"fi", {1, batches, 1, rows}}, TensorSpec{"fi", {1, 1, 1, batches}}};
  std::vector<std::string> codes = {"ff", score_type, "fi", "fi", "t*"};
  for (const std::string& code : table_codes(graph, table)) codes.push_back(code);
  // The nine scalars after the table, from per_class to count_row. The order of the operands below
  // is part of the op's contract, since nothing but position tells one scalar from another.
  codes.insert(codes.end(), 9, "t");
  // The two "fi" codes belong to the selection's ordered entries and counts.
  codes.insert(codes.end(), {"fi", "fi", "t"});
  std::vector<TensorId> inputs = table_inputs(graph, table, params);
  for (const TensorId id :
       {graph.scalar(params.per_class), graph.scalar(params.output_background), graph.scalar(params.background),
        graph.scalar(params.use_background), graph.scalar(params.share_location), graph.scalar(params.eta),
        graph.scalar(params.sigma), graph.scalar(params.first_row), graph.scalar(params.count_row), selection.ordered,
        selection.counts}) {
    inputs.push_back(id);
  }
  // The signature has an open-ended "t*" among its outputs, hence the variadic option.
  const std::vector<TensorId> ids =
      graph.op_with_outputs(signature("nms.reg.post", codes), outputs, inputs, {.variadic = true});
  return {ids[0], ids[1], ids[2], ids[3]};
}

}  // namespace vrek::testing

// The regular suppression in two steps, as a host emits it: ScoreSelect.reg gathers and orders the candidates of a
// class-major table, and nms.reg.post selects over them.
#pragma once

#include <string>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct RegularNmsParams {
  float iou = 0.5f;
  int32_t per_class = -1;  // detections of one class at most; -1 for no limit
  int32_t output_background = 1;
  int32_t background = 0;
  float use_background = 1.0f;  // exactly 0 leaves the background class out
  float share_location = 1.0f;
  float eta = 1.0f;
  float sigma = 0.0f;
  int32_t first_row = 0;
  int32_t count_row = -1;
};

// The table of candidate words [1, 1, B * classes, W], the compact counts [1, 1, B, classes], the mode (0: compact)
// and the dense form's threshold, a code of the scores' type.
struct RegularNmsTable {
  TensorId boxes, words, counts, mode, threshold;
};

struct RegularSelection {
  TensorId ordered, counts;
};

struct RegularDetections {
  TensorId boxes, scores, classes, counts;
};

RegularSelection score_select_reg(GraphWriter& graph, const RegularNmsTable& table, const RegularNmsParams& params);

// nms.reg.post over a selection, with `rows` detection rows a batch and scores of `score_type`.
RegularDetections nms_reg_post(GraphWriter& graph, const RegularNmsTable& table, const RegularSelection& selection,
                               const RegularNmsParams& params, uint32_t rows, const std::string& score_type);

}  // namespace vrek::testing

// The fast multi-class suppression as a host emits it: MultiClassNms.fast (or DetectionOut.NMS.fast) with its scalar
// operands, or ScoreSelect.fast followed by the post op that takes its four lists.
#pragma once

#include <string>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct FastNmsParams {
  float iou = 0.5f;
  float score_threshold = 0.0f;  // a real score, which the op turns into a code of the scores
  int32_t per_anchor = 1;        // classes reported for each kept anchor; -1 for every ranked class
  int32_t output_background = 1;
  int32_t background = 0;
  float share_location = 1.0f;
  float eta = 1.0f;
  float sigma = 0.0f;
  int32_t first_class = 0;
};

struct FastNmsShape {
  uint32_t rows;                  // detection rows of each batch
  std::string class_type = "fi";  // class and count outputs: "fi" or "ff"
  bool detection_out = false;     // the score output first, the box output second
  std::string score_type = {};    // of the score output; by default the scores' own
};

// A feature input, and the type and sizes of the output that its rows go to.
struct FastNmsFeature {
  TensorId input;
  TensorSpec output;
};

struct FastNmsResult {
  TensorId boxes, scores, classes, counts;
  std::vector<TensorId> features;
};

// The four outputs of ScoreSelect.fast.
struct FastSelection {
  TensorId ranking, candidates, codes, counts;
};

// Boxes [1, B, N, 4] and scores [1, B, N, classes] of 8 or 16 bits.
FastNmsResult fast_nms(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params,
                       const FastNmsShape& shape, const std::vector<FastNmsFeature>& features = {});

FastSelection score_select_fast(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params);

// nms.fast.post, or d.nms.fast.post, over what ScoreSelect.fast wrote.
FastNmsResult fast_nms_post(GraphWriter& graph, TensorId boxes, TensorId scores, const FastSelection& selection,
                            const FastNmsParams& params, const FastNmsShape& shape,
                            const std::vector<FastNmsFeature>& features = {});

// Both, one after the other.
FastNmsResult select_then_fast_nms(GraphWriter& graph, TensorId boxes, TensorId scores, const FastNmsParams& params,
                                   const FastNmsShape& shape, const std::vector<FastNmsFeature>& features = {});

}  // namespace vrek::testing

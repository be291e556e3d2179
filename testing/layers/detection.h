// The regular multi-class NMS ops with their scalar operands, and the chains that prepare their candidates, as the host
// would emit them: ScoreFilter's compact lists, or TransposeScoreFilterMask and ScoreFilterMaskCoarse's bit masks.
#pragma once

#include <string>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// The scalars of the regular NMS ops, in their operand order.
struct RegularNmsScalars {
  int32_t per_class = -1;  // -1: as many as the box output has rows
  float output_background = 1;
  float background = 0;
  float use_background = 1;
  float share_location = 1;
  float eta = 1;
  float sigma = 0;
  int32_t first_row = 0;
  int32_t count_row = -1;  // the batch's own
};

// A table of candidate words for the NMS ops: dense codes or compact lists, the counts of the lists and the form flag.
struct NmsCandidates {
  TensorId words, counts, form;
};

// Class-major 8-bit scores with their leaf and coarse masks.
struct ScoreMasks {
  TensorId scores, leaf, coarse;
};

struct Detections {
  TensorId scores, boxes, classes, counts;
};

// What a regular NMS op is asked for: its IoU threshold and scalars, the rows of each batch (d2 of the box output, and
// max detections) and the type of its class and count outputs.
struct RegularNms {
  float iou = 0.5f;
  RegularNmsScalars scalars = {};
  uint32_t rows = 4;
  uint32_t max_detections = 4;
  std::string class_code = "fi";
};

// The compact lists that ScoreFilter keeps of class-major 8-bit scores [1, B, C, N] in VTCM: the codes that reach the
// threshold, each packed with its anchor.
NmsCandidates compact_candidates(GraphWriter& graph, TensorId scores, float threshold);

// TransposeScoreFilterMask of anchor-major 8-bit scores [1, B, N, C], then ScoreFilterMaskCoarse of its leaf mask.
ScoreMasks score_masks(GraphWriter& graph, TensorId scores, float threshold);

// MultiClassNms.reg (or DetectionOut.NMS.reg, with the scores first) over boxes [1, B, N, 4] and a table of 8-bit
// codes, with a threshold code for the dense form.
Detections regular_nms(GraphWriter& graph, TensorId boxes, const NmsCandidates& candidates, uint8_t threshold_code,
                       const RegularNms& nms, bool detection_out = false);

// d.nms.reg.noheap of the same, its work outputs sized for batches of at most `most_candidates`.
Detections noheap_nms(GraphWriter& graph, TensorId boxes, const NmsCandidates& candidates, uint8_t threshold_code,
                      const RegularNms& nms, uint32_t most_candidates);

// d.nms.reg.noheap.mask.sorvikcoarse over the masks, its work outputs sized for batches of at most `most_candidates`.
Detections masked_nms(GraphWriter& graph, TensorId boxes, const ScoreMasks& masks, const RegularNms& nms,
                      uint32_t most_candidates);

}  // namespace vrek::testing

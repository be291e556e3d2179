// The feature rows that a fast suppression carries along: for each kept anchor, the anchor's row of every feature
// input goes to the detection's row of the paired output, or to each of its K rows. A batch's slice of every output
// is cleared first, so rows past the detections, and outputs without an input, hold zeros. Features may have any type:
// between tensors of one encoding a row's bits come through, and otherwise its values, through each tensor's own.
#pragma once

#include <cstddef>
#include <span>

#include "ops/detection/suppression.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/operands.h"

namespace kivra::detection {

// Every feature output holds every batch, and every input the rows and extents of its output.
inline bool feature_pairs_fit(Outputs out, Inputs in, size_t batches, size_t anchors) {
  for (size_t f = 0; f < out.size(); ++f) {
    const Tensor& feature = out[f];
    if (feature.rank() != 4 || feature.dim(0) < batches) return false;
    if (f >= in.size()) continue;
    const Tensor& source = in[f];
    if (source.rank() != 4 || source.dim(0) < batches || source.dim(1) < anchors || source.dim(2) < feature.dim(2) ||
        source.dim(3) < feature.dim(3)) {
      return false;
    }
  }
  return true;
}

// Rows beyond an output's own are not written.
inline void copy_feature_rows(size_t b, std::span<const Candidate> kept, size_t per_anchor, Outputs out, Inputs in) {
  const auto batch = static_cast<uint32_t>(b);
  for (size_t f = 0; f < out.size(); ++f) {
    Tensor& feature = out[f];
    const uint32_t rows = feature.dim(1), e2 = feature.dim(2), e3 = feature.dim(3);
    if (e2 == 0) continue;
    for (uint32_t i1 = 0; i1 < rows; ++i1) {
      for (uint32_t i2 = 0; i2 < e2; ++i2) {
        for (uint32_t i3 = 0; i3 < e3; ++i3) feature.set_float(batch, i1, i2, i3, 0.0f);
      }
    }
    if (f >= in.size()) continue;
    const Tensor& source = in[f];
    const ElementCopy copy(feature, source);
    for (size_t s = 0; s < kept.size(); ++s) {
      for (size_t k = 0; k < per_anchor && s * per_anchor + k < rows; ++k) {
        const auto row = static_cast<uint32_t>(s * per_anchor + k);
        for (uint32_t i2 = 0; i2 < e2; ++i2) {
          for (uint32_t i3 = 0; i3 < e3; ++i3) {
            copy.at(feature.element_addr(batch, row, i2, i3), source.element_addr(batch, kept[s].box, i2, i3));
          }
        }
      }
    }
  }
}

}  // namespace kivra::detection

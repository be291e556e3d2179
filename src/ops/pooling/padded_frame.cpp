/*
 * Turns the five operands into a pooling whose windows are placed relative to the input, with
 * padding as positions before 0.
 */
#include "ops/pooling/padded_frame.h"

#include "ops_framework/foundation/expectations.h"

namespace kivra {

std::optional<PaddedFrame> PaddedFrame::read(Inputs operands, size_t first_pooled_axis) {
  const Index4 window = sizes_of(operands[0]);
  const Index4 stride = sizes_of(operands[1]);
  const Index4 before_pad = sizes_of(operands[2]);
  const Index4 start_offset = sizes_of(operands[3]);
  const Index4 total_size = sizes_of(operands[4]);
  // An offset of 4 in a space padded by 1 is input position 3.
  const Index4 origin = start_offset - before_pad;

  Pooling pooling{.sizes = total_size, .first_pooled_axis = first_pooled_axis};
  // Stands only while the batch is not pooled; with a first pooled axis of 0 the loop below
  // replaces it.
  pooling.axes[kBatch].origin = start_offset.batch;
  pooling.axes[kDepth] = {1, stride.depth, origin.depth};
  for (size_t axis = first_pooled_axis; axis < kDepth; ++axis) {
    if (stride[axis] == 0) return std::nullopt;
    pooling.axes[axis] = {window[axis], stride[axis], origin[axis]};
    pooling.sizes[axis] = window_count(total_size[axis], window[axis], stride[axis]);
  }
  return PaddedFrame{before_pad, start_offset, total_size, pooling};
}

}  // namespace kivra

// The records that the host prepares for reductions: the axes operand of the float reductions, and the view that the
// quantized sums read, both from the axes to reduce.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "testing/records/host_records.h"

namespace vrek::testing {

// Five floats: the axes, then their count at element 4.
HostTensor reduction_axes(const std::vector<uint32_t>& axes);

// The view of a 4-D tensor of `dims` reduced over the axes set in `axes_mask` (1 batch, 2 height, 4 width, 8 depth):
// the extents of the kept axes before the first reduced run, of that run, of the kept axes after it, of the second
// reduced run and of the kept axes behind, then the mask. A 5-D input also reduced over its outermost dimension of
// `outermost` gives a seventh word.
struct ReductionView {
  Dims dims;
  uint32_t axes_mask = 0;
  std::optional<uint32_t> outermost = {};

  RecordWords record() const;
};

}  // namespace vrek::testing

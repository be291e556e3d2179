// The host's description of a quantized reduction: a flat int32 tensor of view extents, the reduction's case, and for
// 5-D tensors an outermost extent.
//
//   0 p0  kept extent before the first reduced group      4 p4  kept extent behind the second reduced group
//   1 p1  the first reduced group                         5 p5  the case: 1 batch, 2 height, 4 width, 8 depth
//   2 p2  kept extent between the two reduced groups      6 p6  5-D: a reduced group in front of everything
//   3 p3  the second reduced group
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ops/reduce/extents.h"
#include "ops/reduce/view_walk.h"
#include "ops_framework/foundation/parameters.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace kivra {

struct ViewWords {
  std::span<const int32_t> words;

  uint64_t at(size_t i) const { return static_cast<uint64_t>(words[i]); }
  int32_t reduction_case() const { return words[5]; }

  // The view of a 4-D tensor, or with the outermost group of a 5-D one.
  ReductionExtents extents(bool outermost = false) const {
    return {.outermost = outermost ? at(6) : 1,
            .outer = at(0),
            .first = at(1),
            .middle = at(2),
            .second = at(3),
            .inner = at(4)};
  }
};

// The first `count` words; an extent below 0 is logged and refused.
inline std::optional<ViewWords> read_view_words(const Tensor& tensor, size_t count, const char* source) {
  const ViewWords view{parameter_span<int32_t>(tensor, count).first(count)};
  for (size_t i = 0; i < count; ++i) {
    if (i != 5 && view.words[i] < 0) {
      KIVRA_ERROR(source, 90, "Reduce view entry %zu is negative (%d)\n", i, view.words[i]);
      return std::nullopt;
    }
  }
  return view;
}

// Whether the view reads and writes only elements of the two tensors; if not, says so.
inline bool view_fits(const ReductionExtents& view, const Tensor& out, const Tensor& in, const char* source) {
  if (extents_within({view.outermost, view.outer, view.first, view.middle, view.second, view.inner},
                     in.element_count()) &&
      extents_within({view.outer, view.middle, view.inner}, out.element_count())) {
    return true;
  }
  KIVRA_ERROR(source, 92, "Reduce view does not fit its tensors\n");
  return false;
}

// The box that a case reduces, and the sizes that remain of `sizes`.
struct CaseBox {
  Index4 box, kept;

  static CaseBox of(Index4 sizes, uint32_t reduction_case) {
    CaseBox result{sizes, sizes};
    for (size_t axis = 0; axis < Index4::kAxes; ++axis)
      ((reduction_case >> axis & 1) ? result.kept : result.box)[axis] = 1;
    return result;
  }
};

}  // namespace kivra

// Pooling on real values, element by element, for tensors of any type. A window spans all four axes, so the same loop
// pools images (one batch at a time) and volumes (whose first axis is not a batch).
#pragma once

#include <array>

#include "kernels/pooling/window.h"
#include "ops_framework/work_area.h"
#include "platform/graph_status.h"
#include "tensors/tensor_map.h"

namespace kivra {

struct Pooling {
  Index4 sizes;  // of the result
  std::array<WindowAxis, Index4::kAxes> axes = {};
  size_t first_pooled_axis;  // kHeight for images, 0 for volumes

  // Windows without padding, as many as the output has elements. `window` and `stride` are shape operands.
  static Pooling valid(const Tensor& out, const Tensor& window, const Tensor& stride, size_t first_pooled_axis);

  PoolWindow window() const { return {axes[kHeight], axes[kWidth]}; }

  // Whether the result fits the output, and the input has every batch and channel that it is taken from.
  bool fits(const Tensor& out, const Tensor& in) const;
};

// The working room of the loops below, for any pooling from `in` to `out`: the windows along each axis, and the values
// of the distinct windows with what it takes to find them. An op that may pool this way makes it in its plan.
struct PoolingRoom {
  WorkArea<WindowSpan> spans;
  WorkArea<ptrdiff_t> taken;
  WorkArea<float> values;
  WorkArea<ptrdiff_t> candidates;

  // For `average_values`, and for `largest_values` as well if `largest`.
  static PoolingRoom plan(const Tensor& out, const Tensor& in, bool largest);
};

// Planners for ops whose first operands are the output and the input of a pooling that the loops below always serve.
inline PoolingRoom plan_average_room(Tensor& out, const Tensor& in) { return PoolingRoom::plan(out, in, false); }
inline PoolingRoom plan_largest_room(Tensor& out, const Tensor& in) { return PoolingRoom::plan(out, in, true); }

// Padding does not count. A window that lies wholly outside gives a NaN.
GraphStatus average_values(Tensor& out, const Tensor& in, const Pooling& pooling, const PoolingRoom& room);

// NaNs are skipped. A window that lies wholly outside gives the lowest float.
GraphStatus largest_values(Tensor& out, const Tensor& in, const Pooling& pooling, const PoolingRoom& room);

}  // namespace kivra

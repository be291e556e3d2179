#include "ops/pooling/reference.h"

#include <limits>

namespace kivra {
namespace {

// Stores finish(the fold of a window's values, their number) for every window.
template <typename Fold, typename Finish>
GraphStatus pool_values(Tensor& out, const Tensor& in, const Pooling& pooling, float start, Fold fold, Finish finish) {
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  for_each_index(pooling.sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 position{b, h, w, d};
    Index4 corner, box;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const WindowSpan span = pooling.axes[axis].span(position[axis], in.dim(axis));
      corner[axis] = span.first;
      box[axis] = span.size();
    }
    float folded = start;
    for_each_index(box, [&](Coord i, Coord j, Coord k, Coord) {
      folded = fold(folded, in.get_float(corner.batch + i, corner.height + j, corner.width + k, corner.depth));
    });
    out.set_float(b, h, w, d, finish(folded, box.volume()));
  });
  return GraphStatus::Ok;
}

}  // namespace

Pooling Pooling::valid(const Tensor& out, const Tensor& window, const Tensor& stride, size_t first_pooled_axis) {
  Pooling pooling{.sizes = sizes_of(out), .first_pooled_axis = first_pooled_axis};
  for (size_t axis = first_pooled_axis; axis < kDepth; ++axis) {
    pooling.axes[axis] = {window.dim(axis), stride.dim(axis)};
  }
  return pooling;
}

bool Pooling::fits(const Tensor& out, const Tensor& in) const {
  if (out.rank() > Index4::kAxes || in.rank() > Index4::kAxes) return false;
  if (sizes.empty()) return true;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    const bool is_pooled = axis >= first_pooled_axis && axis < kDepth;
    if (sizes[axis] > out.dim(axis)) return false;
    if (!is_pooled && axes[axis].shortest(sizes[axis], in.dim(axis)) == 0) return false;
  }
  return true;
}

GraphStatus average_values(Tensor& out, const Tensor& in, const Pooling& pooling) {
  const auto add = [](float sum, float value) { return sum + value; };
  return pool_values(out, in, pooling, 0, add, [](float sum, size_t count) { return sum / static_cast<float>(count); });
}

GraphStatus largest_values(Tensor& out, const Tensor& in, const Pooling& pooling) {
  const auto larger = [](float largest, float value) { return value > largest ? value : largest; };
  return pool_values(out, in, pooling, std::numeric_limits<float>::lowest(), larger,
                     [](float largest, size_t) { return largest; });
}

}  // namespace kivra

#include "ops/pooling/reference.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kivra {
namespace {

// Where the largest-value fold starts, and what it gives for a window without values.
constexpr float kNothingYet = std::numeric_limits<float>::lowest();

float larger(float largest, float value) { return value > largest ? value : largest; }

// The windows along one axis. Neighbouring outputs often share a window (all of them do with a stride of 0, and so do
// windows that outgrow the input), and the ends of the windows never move back, so the distinct ones come in order.
struct AxisWindows {
  static constexpr ptrdiff_t kOutside = -1;

  ptrdiff_t first = 0;            // of the input that the windows cover
  ptrdiff_t extent = 0;           // of that cover
  std::vector<WindowSpan> spans;  // distinct and not empty, from `first`
  std::vector<ptrdiff_t> taken;   // the span of each output, or kOutside

  AxisWindows(const WindowAxis& axis, ptrdiff_t outputs, ptrdiff_t input_extent) : taken(outputs, kOutside) {
    for (ptrdiff_t index = 0; index < outputs; ++index) {
      const WindowSpan span = axis.span(index, input_extent);
      if (span.size() == 0) continue;
      if (spans.empty() || span.first != spans.back().first || span.last != spans.back().last) spans.push_back(span);
      taken[index] = static_cast<ptrdiff_t>(spans.size()) - 1;
    }
    if (spans.empty()) return;
    first = spans.front().first;
    extent = spans.back().last - first;
    for (WindowSpan& span : spans) span = {span.first - first, span.last - first};
  }
};

// The distinct windows of a pooling: the outputs that share one on every axis share their value, and only the input
// under `covered` is ever read.
struct DistinctWindows {
  std::vector<AxisWindows> axes;
  Index4 first;
  Index4 covered;
  Index4 grid;  // how many distinct windows along each axis

  DistinctWindows(const Pooling& pooling, const Tensor& in) {
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const AxisWindows& windows = axes.emplace_back(pooling.axes[axis], pooling.sizes[axis], in.dim(axis));
      first[axis] = windows.first;
      covered[axis] = windows.extent;
      grid[axis] = static_cast<ptrdiff_t>(windows.spans.size());
    }
  }
};

// A shape lists sizes but holds no elements: writing one does nothing and reading one gives zero, however many it
// claims (billions, from a single size that a shape of rank 1 repeats along every axis).
bool has_elements(const Tensor& tensor) { return !tensor.type().is_shape(); }

// finish(the fold of a window's values in row-major order, their number) for each distinct window. A fold of zeros
// gives what a fold of one zero gives, both for sums and for the largest, so a shape's windows take one zero each.
template <typename Fold, typename Finish>
std::vector<float> fold_windows(const Tensor& in, const DistinctWindows& windows, float start, Fold fold,
                                Finish finish) {
  std::vector<float> values;
  values.reserve(windows.grid.volume());
  for_each_index(windows.grid, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 position{b, h, w, d};
    Index4 corner, box;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const WindowSpan span = windows.axes[axis].spans[position[axis]];
      corner[axis] = windows.first[axis] + span.first;
      box[axis] = span.size();
    }
    float folded = start;
    if (!has_elements(in)) {
      folded = fold(start, 0.0f);
    } else {
      for_each_index(box, [&](Coord i, Coord j, Coord k, Coord) {
        folded = fold(folded, in.get_float(corner.batch + i, corner.height + j, corner.width + k, corner.depth));
      });
    }
    values.push_back(finish(folded, box.volume()));
  });
  return values;
}

// The largest value of every window along a line, in one pass: `candidates` keeps, in order, the positions that may
// yet be the largest of a later window. An earlier value wins a tie, as it does in the fold, which also never takes a
// NaN or anything not above kNothingYet.
void largest_in_line(const float* line, ptrdiff_t step, const std::vector<WindowSpan>& spans, float* result,
                     ptrdiff_t result_step, std::vector<ptrdiff_t>& candidates) {
  candidates.clear();
  size_t oldest = 0;
  ptrdiff_t next = 0;
  for (const WindowSpan& span : spans) {
    while (oldest < candidates.size() && candidates[oldest] < span.first) ++oldest;
    for (next = std::max(next, span.first); next < span.last; ++next) {
      const float value = line[next * step];
      if (!(value > kNothingYet)) continue;
      while (candidates.size() > oldest && line[candidates.back() * step] < value) candidates.pop_back();
      candidates.push_back(next);
    }
    *result = oldest < candidates.size() ? line[candidates[oldest] * step] : kNothingYet;
    result += result_step;
  }
}

// Replaces the values along `axis` by the largest of each window.
std::vector<float> largest_along(const std::vector<float>& values, Index4& sizes, size_t axis,
                                 const std::vector<WindowSpan>& spans) {
  ptrdiff_t outer = 1, inner = 1;
  for (size_t a = 0; a < axis; ++a) outer *= sizes[a];
  for (size_t a = axis + 1; a < Index4::kAxes; ++a) inner *= sizes[a];
  const ptrdiff_t length = sizes[axis], windows = static_cast<ptrdiff_t>(spans.size());
  std::vector<float> result(outer * windows * inner);
  std::vector<ptrdiff_t> candidates;
  for (ptrdiff_t o = 0; o < outer; ++o) {
    for (ptrdiff_t i = 0; i < inner; ++i) {
      largest_in_line(&values[o * length * inner + i], inner, spans, &result[o * windows * inner + i], inner,
                      candidates);
    }
  }
  sizes[axis] = windows;
  return result;
}

// The largest value of each distinct window, one axis at a time from the last. The largest of the rows' largest is
// then the first of the window's largest values in row-major order, as in the fold, so even the sign of a zero is the
// same; and the work is bounded by the input covered, however large the windows or however much they overlap.
std::vector<float> largest_by_axes(const Tensor& in, const DistinctWindows& windows) {
  if (windows.grid.empty()) return {};
  const Index4& first = windows.first;
  std::vector<float> values;
  values.reserve(windows.covered.volume());
  for_each_index(windows.covered, [&](Coord b, Coord h, Coord w, Coord d) {
    values.push_back(in.get_float(first.batch + b, first.height + h, first.width + w, first.depth + d));
  });
  Index4 sizes = windows.covered;
  for (size_t axis = Index4::kAxes; axis-- > 0;) values = largest_along(values, sizes, axis, windows.axes[axis].spans);
  return values;
}

// Gives every output the value of its window, or `outside` if it has none.
void spread(Tensor& out, const Pooling& pooling, const DistinctWindows& windows, const std::vector<float>& values,
            float outside) {
  for_each_index(pooling.sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 position{b, h, w, d};
    size_t flat = 0;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const ptrdiff_t span = windows.axes[axis].taken[position[axis]];
      if (span == AxisWindows::kOutside) return out.set_float(b, h, w, d, outside);
      flat = flat * windows.grid[axis] + span;
    }
    out.set_float(b, h, w, d, values[flat]);
  });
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
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  if (pooling.sizes.empty() || !has_elements(out)) return GraphStatus::Ok;
  const auto add = [](float sum, float value) { return sum + value; };
  const auto mean = [](float sum, size_t count) { return sum / static_cast<float>(count); };
  const DistinctWindows windows(pooling, in);
  spread(out, pooling, windows, fold_windows(in, windows, 0, add, mean), mean(0, 0));
  return GraphStatus::Ok;
}

GraphStatus largest_values(Tensor& out, const Tensor& in, const Pooling& pooling) {
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  if (pooling.sizes.empty() || !has_elements(out)) return GraphStatus::Ok;
  const DistinctWindows windows(pooling, in);
  const auto largest = [](float value, size_t) { return value; };
  spread(out, pooling, windows,
         has_elements(in) ? largest_by_axes(in, windows) : fold_windows(in, windows, kNothingYet, larger, largest),
         kNothingYet);
  return GraphStatus::Ok;
}

}  // namespace kivra

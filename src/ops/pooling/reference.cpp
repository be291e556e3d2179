#include "ops/pooling/reference.h"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>

namespace kivra {
namespace {

// Where the largest-value fold starts, and what it gives for a window without values.
constexpr float kNothingYet = std::numeric_limits<float>::lowest();

float larger(float largest, float value) { return value > largest ? value : largest; }

// Hands out the next `count` items of `room`. The plan sized it for the shapes of the graph.
template <typename T>
std::span<T> take(std::span<T>& room, size_t count) {
  if (count > room.size()) throw std::length_error("too little room for a pooling");
  const std::span<T> taken = room.first(count);
  room = room.subspan(count);
  return taken;
}

// The windows along one axis. Neighbouring outputs often share a window (all of them do with a stride of 0, and so do
// windows that outgrow the input), and the ends of the windows never move back, so the distinct ones come in order.
struct AxisWindows {
  static constexpr ptrdiff_t kOutside = -1;

  ptrdiff_t first = 0;          // of the input that the windows cover
  ptrdiff_t extent = 0;         // of that cover
  std::span<WindowSpan> spans;  // distinct and not empty, from `first`
  std::span<ptrdiff_t> taken;   // the span of each output, or kOutside

  AxisWindows() = default;
  AxisWindows(const WindowAxis& axis, ptrdiff_t outputs, ptrdiff_t input_extent, std::span<WindowSpan>& span_room,
              std::span<ptrdiff_t>& taken_room)
      : taken(take(taken_room, outputs)) {
    const std::span<WindowSpan> room = take(span_room, outputs);
    size_t count = 0;
    for (ptrdiff_t index = 0; index < outputs; ++index) {
      const WindowSpan span = axis.span(index, input_extent);
      taken[index] = kOutside;
      if (span.size() == 0) continue;
      if (count == 0 || span.first != room[count - 1].first || span.last != room[count - 1].last) room[count++] = span;
      taken[index] = static_cast<ptrdiff_t>(count) - 1;
    }
    spans = room.first(count);
    if (spans.empty()) return;
    first = spans.front().first;
    extent = spans.back().last - first;
    for (WindowSpan& span : spans) span = {span.first - first, span.last - first};
  }
};

// The distinct windows of a pooling: the outputs that share one on every axis share their value, and only the input
// under `covered` is ever read.
struct DistinctWindows {
  std::array<AxisWindows, Index4::kAxes> axes;
  Index4 first;
  Index4 covered;
  Index4 grid;  // how many distinct windows along each axis

  DistinctWindows(const Pooling& pooling, const Tensor& in, const PoolingRoom& room) {
    std::span<WindowSpan> spans = room.spans.part(OsS{});
    std::span<ptrdiff_t> taken = room.taken.part(OsS{});
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const AxisWindows& windows = axes[axis] =
          AxisWindows(pooling.axes[axis], pooling.sizes[axis], in.dim(axis), spans, taken);
      first[axis] = windows.first;
      covered[axis] = windows.extent;
      grid[axis] = static_cast<ptrdiff_t>(windows.spans.size());
    }
  }
};

// A shape lists sizes but holds no elements: writing one does nothing and reading one gives zero, however many it
// claims (billions, from a single size that a shape of rank 1 repeats along every axis).
bool has_elements(const Tensor& tensor) { return !tensor.type().is_shape(); }

// Whether the largest values are found one axis at a time, which needs an input with elements to read: a shape, or a
// tensor with a size of 0, has none, however large its other sizes.
bool largest_by_axes_fits(const Tensor& in) { return has_elements(in) && !sizes_of(in).empty(); }

// finish(the fold of a window's values in row-major order, their number) for each distinct window, in `room`. A fold
// of zeros gives what a fold of one zero gives, both for sums and for the largest, so a shape's windows take one zero
// each.
template <typename Fold, typename Finish>
std::span<const float> fold_windows(const Tensor& in, const DistinctWindows& windows, float start, Fold fold,
                                    Finish finish, std::span<float> room) {
  const std::span<float> values = take(room, windows.grid.volume());
  float* next = values.data();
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
    *next++ = finish(folded, box.volume());
  });
  return values;
}

// The largest value of every window along a line, in one pass: `candidates` keeps, in order, the positions that may
// yet be the largest of a later window. An earlier value wins a tie, as it does in the fold, which also never takes a
// NaN or anything not above kNothingYet. The line has room for every candidate.
void largest_in_line(const float* line, ptrdiff_t step, std::span<const WindowSpan> spans, float* result,
                     ptrdiff_t result_step, std::span<ptrdiff_t> candidates) {
  size_t oldest = 0, count = 0;
  ptrdiff_t next = 0;
  for (const WindowSpan& span : spans) {
    while (oldest < count && candidates[oldest] < span.first) ++oldest;
    for (next = std::max(next, span.first); next < span.last; ++next) {
      const float value = line[next * step];
      if (!(value > kNothingYet)) continue;
      while (count > oldest && line[candidates[count - 1] * step] < value) --count;
      candidates[count++] = next;
    }
    *result = oldest < count ? line[candidates[oldest] * step] : kNothingYet;
    result += result_step;
  }
}

// Writes to `result` the values along `axis` replaced by the largest of each window.
std::span<float> largest_along(std::span<const float> values, Index4& sizes, size_t axis,
                               std::span<const WindowSpan> spans, std::span<float> result_room,
                               std::span<ptrdiff_t> candidates) {
  ptrdiff_t outer = 1, inner = 1;
  for (size_t a = 0; a < axis; ++a) outer *= sizes[a];
  for (size_t a = axis + 1; a < Index4::kAxes; ++a) inner *= sizes[a];
  const ptrdiff_t length = sizes[axis], windows = static_cast<ptrdiff_t>(spans.size());
  const std::span<float> result = take(result_room, outer * windows * inner);
  candidates = take(candidates, length);
  for (ptrdiff_t o = 0; o < outer; ++o) {
    for (ptrdiff_t i = 0; i < inner; ++i) {
      largest_in_line(&values[o * length * inner + i], inner, spans, &result[o * windows * inner + i], inner,
                      candidates);
    }
  }
  sizes[axis] = windows;
  return result;
}

// The largest value of each distinct window, one axis at a time from the last, between the two halves of the room. The
// largest of the rows' largest is then the first of the window's largest values in row-major order, as in the fold, so
// even the sign of a zero is the same; and the work is bounded by the input covered, however large the windows or
// however much they overlap.
std::span<const float> largest_by_axes(const Tensor& in, const DistinctWindows& windows, const PoolingRoom& room) {
  if (windows.grid.empty()) return {};
  const std::span<float> whole = room.values.part(OsS{});
  const std::span<float> halves[] = {whole.first(whole.size() / 2), whole.subspan(whole.size() / 2)};
  const Index4& first = windows.first;
  std::span<float> room_left = halves[0];
  std::span<float> values = take(room_left, windows.covered.volume());
  float* next = values.data();
  for_each_index(windows.covered, [&](Coord b, Coord h, Coord w, Coord d) {
    *next++ = in.get_float(first.batch + b, first.height + h, first.width + w, first.depth + d);
  });
  Index4 sizes = windows.covered;
  size_t half = 0;
  for (size_t axis = Index4::kAxes; axis-- > 0;) {
    half ^= 1;
    values = largest_along(values, sizes, axis, windows.axes[axis].spans, halves[half], room.candidates.part(OsS{}));
  }
  return values;
}

// Gives every output the value of its window, or `outside` if it has none.
void spread(Tensor& out, const Pooling& pooling, const DistinctWindows& windows, std::span<const float> values,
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

// The most values that a step of `largest_by_axes` holds: the axes it has yet to pool span at most the input, and
// those it has pooled at most the output.
size_t largest_step(const Index4& out, const Index4& in) {
  size_t largest = 0;
  for (size_t pooled = 0; pooled <= Index4::kAxes; ++pooled) {
    size_t items = 1;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) items *= axis + pooled < Index4::kAxes ? in[axis] : out[axis];
    largest = std::max(largest, items);
  }
  return largest;
}

}  // namespace

Pooling Pooling::valid(const Tensor& out, const Tensor& window, const Tensor& stride, size_t first_pooled_axis) {
  Pooling pooling{.sizes = sizes_of(out), .first_pooled_axis = first_pooled_axis};
  for (size_t axis = first_pooled_axis; axis < kDepth; ++axis) {
    pooling.axes[axis] = {window.dim(axis), stride.dim(axis)};
  }
  return pooling;
}

PoolingRoom PoolingRoom::plan(const Tensor& out, const Tensor& in, bool largest) {
  if (!has_elements(out) || out.rank() > Index4::kAxes || in.rank() > Index4::kAxes) return {};
  const Index4 out_sizes = sizes_of(out), in_sizes = sizes_of(in);
  // An output without elements is left as it is, and needs no room.
  if (out_sizes.empty()) return {};
  size_t along_axes = 0, longest_line = 0;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    along_axes += out_sizes[axis];
    longest_line = std::max<size_t>(longest_line, in_sizes[axis]);
  }
  const bool by_axes = largest && largest_by_axes_fits(in);
  return {.spans = WorkArea<WindowSpan>(along_axes),
          .taken = WorkArea<ptrdiff_t>(along_axes),
          .values = WorkArea<float>(by_axes ? 2 * largest_step(out_sizes, in_sizes) : out_sizes.volume()),
          .candidates = WorkArea<ptrdiff_t>(by_axes ? longest_line : 0)};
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

GraphStatus average_values(Tensor& out, const Tensor& in, const Pooling& pooling, const PoolingRoom& room) {
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  if (pooling.sizes.empty() || !has_elements(out)) return GraphStatus::Ok;
  const auto add = [](float sum, float value) { return sum + value; };
  const auto mean = [](float sum, size_t count) { return sum / static_cast<float>(count); };
  const DistinctWindows windows(pooling, in, room);
  spread(out, pooling, windows, fold_windows(in, windows, 0, add, mean, room.values.part(OsS{})), mean(0, 0));
  return GraphStatus::Ok;
}

GraphStatus largest_values(Tensor& out, const Tensor& in, const Pooling& pooling, const PoolingRoom& room) {
  if (!pooling.fits(out, in)) return GraphStatus::ShapeMismatch;
  if (pooling.sizes.empty() || !has_elements(out)) return GraphStatus::Ok;
  const DistinctWindows windows(pooling, in, room);
  const auto largest = [](float value, size_t) { return value; };
  spread(out, pooling, windows,
         largest_by_axes_fits(in) ? largest_by_axes(in, windows, room)
                                  : fold_windows(in, windows, kNothingYet, larger, largest, room.values.part(OsS{})),
         kNothingYet);
  return GraphStatus::Ok;
}

}  // namespace kivra

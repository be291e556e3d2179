// Ops that work along one axis (arg-max, scans, softmax, reductions, normalizations, matrix rows) say what happens to
// one line, and this hands them every line of a tensor, in any layout, padding, window or broadcast, and in slices:
//
//   return map_lines(out, in, kDepth, [](Line<float> to, Line<const uint8_t> from) { ... }, slice);
//   return map_lines(out, std::tie(in, gamma), axis, [&](auto to, auto from, auto scale) { ... }, slice);
//
// A line holds the elements whose coordinates differ only along `axis`. The lines of the output and of each input
// may differ in length (a reduction writes lines of one element); along every other axis an input has the output's
// size or 1, which repeats it. Typed tensors and views give `Line<T>`, inputs `Line<const T>`; an untyped `Tensor`
// or `Reals` gives a `RealLine`, read and written as floats through its interface, for reference forms.
//
// Tensors are seen as four axes, or, beside a tensor of rank above four, with an axis for each dimension, which only
// a flat tensor has. Regions keep their own axes. All must have the same number (RankMismatch otherwise).
//
// Lines never cover padding. The vector path is `for_each_run`, which yields the pieces of a line that lie side by
// side: all of a line along the last axis of a flat tensor, up to a block's depth along the channels of a blocked one.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ops_framework/executable.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/region.h"
#include "platform/graph_status.h"

namespace kivra {

// Where one line lies: its map, the address of its first element, the axis it runs along and its length.
class LineBytes {
 public:
  LineBytes(const AddressMap& map, AddressMap::Place start, size_t axis, size_t size)
      : map_(&map), start_(start), axis_(axis), size_(size) {
    // Along an axis that is not cut into blocks or groups, every element is one stride from the last.
    const AxisMap& along = map.axes[axis];
    if (size != 0 && along.block_bits == AxisMap::kEndless && along.group_bits == 0 && along.lane_bits == 0) {
      first_ = map.at(start + map.place(axis, 0));
      stride_ = along.step * along.group_stride;
    }
  }

  // A line of plain memory, from `first` on, `stride` bytes apart.
  LineBytes(const AddressMap& map, std::byte* first, ptrdiff_t stride, size_t axis, size_t size)
      : map_(&map), axis_(axis), size_(size), first_(first), stride_(stride) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::byte* address(size_t index) const {
    if (first_ != nullptr) return first_ + static_cast<ptrdiff_t>(index) * stride_;
    return map_->at(start_ + map_->place(axis_, static_cast<ptrdiff_t>(index)));
  }

  // The elements from `index` on that lie at equal distances, and whether that distance is one element.
  size_t run_length(size_t index) const {
    if (first_ != nullptr) return size_ - index;
    const ptrdiff_t length = map_->axes[axis_].run_length(static_cast<ptrdiff_t>(index));
    return std::min(static_cast<size_t>(length), size_ - index);
  }
  bool is_side_by_side() const {
    const ptrdiff_t stride = first_ != nullptr ? stride_ : map_->axes[axis_].run_stride();
    return stride == static_cast<ptrdiff_t>(map_->element_bytes);
  }

  // The next line of a run, whose start is `bytes` further on in the same buffer or block.
  void advance(ptrdiff_t bytes) {
    start_.offset += bytes;
    if (first_ != nullptr) first_ += bytes;
  }

 private:
  const AddressMap* map_;
  AddressMap::Place start_;
  size_t axis_;
  size_t size_;
  std::byte* first_ = nullptr;  // when the elements are evenly spaced, `stride_` bytes apart
  ptrdiff_t stride_ = 0;
};

// One line of elements of type T. It refers to the walk's map, so it is valid while the function runs.
template <typename T>
class Line : public LineBytes {
 public:
  using Element = std::remove_const_t<T>;

  explicit Line(const LineBytes& bytes) : LineBytes(bytes) {}

  T& operator[](size_t index) const { return *reinterpret_cast<T*>(address(index)); }

  // Calls visit(index of the first element, span) for consecutive pieces that cover the line in order.
  template <typename Visitor>
  void for_each_run(Visitor&& visit) const {
    const bool side_by_side = is_side_by_side();
    for (size_t index = 0; index < size();) {
      const size_t count = side_by_side ? run_length(index) : 1;
      visit(index, std::span<T>(&(*this)[index], count));
      index += count;
    }
  }

  // The whole line as one span, if it lies side by side; else an empty span.
  std::span<T> contiguous() const {
    if (empty() || (size() > 1 && (!is_side_by_side() || run_length(0) < size()))) return {};
    return {&(*this)[0], size()};
  }
};

// One line of any tensor, as the floats that its elements stand for.
class RealLine : public LineBytes {
 public:
  RealLine(const LineBytes& bytes, const Interface& interface) : LineBytes(bytes), interface_(&interface) {}

  float read(size_t index) const { return interface_->read(address(index)); }
  void write(size_t index, float value) const { interface_->write(address(index), value); }

 private:
  const Interface* interface_;
};

inline constexpr size_t kMaxLineInputs = 4;

// Lines that follow one another at even distances in memory, for the output and for each input in that order: the
// first line of each, and the bytes from the start of one line to the start of the next. Handing them over a run at a
// time, rather than a line at a time, keeps the call through the walk's function pointer out of the loop over lines.
struct LineRun {
  std::span<const LineBytes> firsts;
  std::span<const ptrdiff_t> steps;
  size_t count;
};

struct LineFunction {
  // Called for each run of lines, which together are every line of the walk.
  void (*call)(const void* context, const LineRun& run);
  const void* context;
};

// Walks this slice's share of the lines along `axis`. Answers ShapeMismatch, with nothing written, unless every input
// has the output's sizes, or 1, along the other axes, and RankMismatch for an axis beyond the regions.
GraphStatus walk_lines(const Region& out, std::span<const Region> inputs, size_t axis, OsS slice,
                       LineFunction function);

namespace detail {

template <typename Operand>
constexpr bool kHasElement = requires {
  typename std::remove_cvref_t<Operand>::Element;
};

template <typename Operand>
constexpr bool kIsTensor = std::is_base_of_v<Tensor, std::remove_cvref_t<Operand>>;

// The region of an operand: a tensor as four axes, or with an axis for each dimension beside one of higher rank.
template <typename Operand>
Region line_region(const Operand& operand, bool all_axes) {
  if constexpr (kIsTensor<Operand>) {
    return all_axes ? Region::all_axes(operand) : Region(static_cast<const Tensor&>(operand));
  } else {
    return static_cast<const Region&>(operand);
  }
}

template <typename Operand>
bool has_high_rank(const Operand& operand) {
  if constexpr (kIsTensor<Operand>) {
    return operand.rank() > Index4::kAxes;
  } else {
    return false;
  }
}

// What the function receives for one operand.
template <typename Operand, bool kWritable>
auto line_of(const LineBytes& bytes, const Operand& operand) {
  if constexpr (kHasElement<Operand>) {
    using Element = typename std::remove_cvref_t<Operand>::Element;
    return Line<std::conditional_t<kWritable, Element, const Element>>(bytes);
  } else {
    return RealLine(bytes, operand.interface());
  }
}

}  // namespace detail

// Calls function(output line, input lines...) for this slice's share of the lines along `axis`. `inputs` is one
// operand or several, as std::tie(a, b).
template <typename Out, typename... In, typename Function>
[[nodiscard]] GraphStatus map_lines(Out&& out, const std::tuple<In&...>& inputs, size_t axis, Function function,
                                    OsS slice = {}) {
  static_assert(sizeof...(In) <= kMaxLineInputs);
  const bool all_axes = std::apply(
      [&](const auto&... each) { return (detail::has_high_rank(out) || ... || detail::has_high_rank(each)); }, inputs);
  const Region out_region = detail::line_region(out, all_axes);
  const auto regions = std::apply(
      [&](const auto&... each) { return std::array<Region, sizeof...(In)>{detail::line_region(each, all_axes)...}; },
      inputs);
  const auto call = [&](const LineRun& run) {
    [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
      LineBytes result = run.firsts[0];
      std::array<LineBytes, sizeof...(In)> lines{run.firsts[1 + kIndex]...};
      const ptrdiff_t result_step = run.steps[0];
      const std::array<ptrdiff_t, sizeof...(In)> steps{run.steps[1 + kIndex]...};
      for (size_t line = 0, count = run.count;;) {
        function(detail::line_of<std::remove_cvref_t<Out>, true>(result, out),
                 detail::line_of<In, false>(lines[kIndex], std::get<kIndex>(inputs))...);
        if (++line == count) return;
        result.advance(result_step);
        (lines[kIndex].advance(steps[kIndex]), ...);
      }
    }
    (std::index_sequence_for<In...>());
  };
  using Call = decltype(call);
  return walk_lines(
      out_region, regions, axis, slice,
      {[](const void* context, const LineRun& run) { (*static_cast<const Call*>(context))(run); }, &call});
}

template <typename Out, typename In, typename Function>
requires(!requires { std::tuple_size<std::remove_cvref_t<In>>::value; }) [[nodiscard]] GraphStatus
    map_lines(Out&& out, const In& input, size_t axis, Function function, OsS slice = {}) {
  return map_lines(out, std::tie(input), axis, function, slice);
}

}  // namespace kivra

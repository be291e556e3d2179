// Resizing and sampling weigh input pixels near a position. Both are written here as taps: for each output
// coordinate of an axis, the input coordinates that it reads and their weights. A resize whose taps follow from its
// shapes and flags has one table for each axis, made once when the op is compiled. One whose taps follow from operands
// read as it runs (records, a parameter) works out each output pixel's taps as it writes it, and a grid sample makes
// them from its grid.
//
//   const ResampleAxis rows = ResampleAxis::linear(out.dim(kHeight), in.dim(kHeight), [&](size_t y) { ... });
//   return resample(out, in, ResampleAxis::identity(in.dim(kBatch)), rows, columns, slice);
//
// Every channel of an output pixel is the same nested sum, innermost first and each in the order of its taps:
//
//   out(b, y, x, c) = sum over batch taps i of w_i * (sum over row taps j of w_j * (sum over column taps k of
//                     w_k * in(b_i, y_j, x_k, c)))
//
// in float, with no fused multiply-add; a tap at kOutside reads `outside` instead of an element. Floats in flat
// layouts go channel run by channel run, as vectors; any other tensor goes through its interface, element by element,
// with the same sums. Only the input's channels are written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "ops_framework/executable.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/view.h"
#include "platform/graph_status.h"

namespace kivra {

struct Tap {
  static constexpr int32_t kOutside = -1;  // the tap reads the padding value

  int32_t index = kOutside;
  float weight = 0;

  bool operator==(const Tap&) const = default;
};

// The taps of one axis, for each output coordinate. Every index lies within the input's size or is kOutside.
class ResampleAxis {
 public:
  // Each output coordinate reads its own input coordinate with weight 1.
  static ResampleAxis identity(size_t size);

  // fill(o, taps) gives the `width` taps of output coordinate o. Nothing if an index lies outside.
  template <typename Fill>
  static std::optional<ResampleAxis> of(size_t outputs, size_t inputs, size_t width, Fill fill) {
    std::vector<Tap> taps(outputs * width);
    for (size_t o = 0; o < outputs; ++o) fill(o, std::span<Tap>(taps).subspan(o * width, width));
    return checked(inputs, width, std::move(taps));
  }

  // The input coordinate index_of(o), or kOutside for one that lies beyond the input.
  template <typename IndexOf>
  static ResampleAxis nearest(size_t outputs, size_t inputs, IndexOf index_of) {
    return *of(outputs, inputs, 1, [&](size_t o, std::span<Tap> taps) {
      const int64_t index = index_of(o);
      taps[0] = {index >= 0 && static_cast<uint64_t>(index) < inputs ? static_cast<int32_t>(index) : Tap::kOutside, 1};
    });
  }

  // Two taps around position_of(o): the coordinates below and above it, clamped to the input, with weights 1 - f
  // and f, where f is the distance from the lower one (negative below the first coordinate).
  template <typename PositionOf>
  static ResampleAxis linear(size_t outputs, size_t inputs, PositionOf position_of) {
    return *of(outputs, inputs, 2, [&](size_t o, std::span<Tap> taps) { linear_taps(position_of(o), inputs, taps); });
  }

  // Four taps around position_of(o), clamped to the input, weighted by the cubic convolution kernel of parameter a.
  template <typename PositionOf>
  static ResampleAxis cubic(size_t outputs, size_t inputs, float a, PositionOf position_of) {
    return *of(outputs, inputs, 4, [&](size_t o, std::span<Tap> taps) { cubic_taps(position_of(o), inputs, a, taps); });
  }

  size_t outputs() const { return width_ == 0 ? 0 : taps_.size() / width_; }
  size_t inputs() const { return inputs_; }
  std::span<const Tap> taps(size_t output) const { return std::span(taps_).subspan(output * width_, width_); }

  static void linear_taps(float position, size_t inputs, std::span<Tap> taps);
  static void cubic_taps(float position, size_t inputs, float a, std::span<Tap> taps);

 private:
  ResampleAxis(size_t inputs, size_t width, std::vector<Tap> taps)
      : inputs_(inputs), width_(width), taps_(std::move(taps)) {}
  static std::optional<ResampleAxis> checked(size_t inputs, size_t width, std::vector<Tap> taps);

  size_t inputs_;
  size_t width_;
  std::vector<Tap> taps_;
};

// The taps of one output pixel.
struct PixelTaps {
  std::span<const Tap> batches, rows, columns;
};

struct PixelTapsFunction {
  PixelTaps (*call)(const void* context, Coord b, Coord y, Coord x);
  const void* context;
};

namespace detail {

template <typename Operand>
constexpr bool kHoldsFloats = requires {
  requires std::is_same_v < typename std::remove_cvref_t<Operand>::Element,
  float > ;
};

GraphStatus resample_reals(const Reals& out, const Reals& in, PixelTapsFunction taps, OsS slice, float outside);
GraphStatus resample_floats(const View<float>& out, const View<const float>& in, PixelTapsFunction taps, OsS slice,
                            float outside);

}  // namespace detail

// Writes this slice's share of the output pixels, where taps_of(b, y, x) answers the PixelTaps of each, as for a grid
// sample. Answers RankMismatch for regions of other than four axes and ShapeMismatch, with nothing written, unless the
// output has the input's channels at least; and BadInput for a tap beyond the input, which stops the walk there.
template <typename Out, typename In, typename TapsOf>
[[nodiscard]] GraphStatus resample_pixels(Out&& out, const In& in, const TapsOf& taps_of, OsS slice = {},
                                          float outside = 0) {
  const PixelTapsFunction function{
      [](const void* context, Coord b, Coord y, Coord x) { return (*static_cast<const TapsOf*>(context))(b, y, x); },
      &taps_of};
  if constexpr (detail::kHoldsFloats<Out> && detail::kHoldsFloats<In>) {
    return detail::resample_floats(View<float>(out), View<const float>(in), function, slice, outside);
  } else {
    return detail::resample_reals(Reals(out), Reals(in), function, slice, outside);
  }
}

// A separable resize: the tables must have the output's sizes and the input's along batch, height and width, else
// ShapeMismatch.
template <typename Out, typename In>
[[nodiscard]] GraphStatus resample(Out&& out, const In& in, const ResampleAxis& batches, const ResampleAxis& rows,
                                   const ResampleAxis& columns, OsS slice = {}, float outside = 0) {
  const IndexN to = Region(out).sizes(), from = Region(in).sizes();
  if (to.rank() != Index4::kAxes || from.rank() != Index4::kAxes) return GraphStatus::RankMismatch;
  const ResampleAxis* axes[] = {&batches, &rows, &columns};
  for (size_t axis = 0; axis < kDepth; ++axis) {
    if (axes[axis]->outputs() != static_cast<size_t>(to[axis]) ||
        axes[axis]->inputs() != static_cast<size_t>(from[axis])) {
      return GraphStatus::ShapeMismatch;
    }
  }
  const auto taps_of = [&](Coord b, Coord y, Coord x) {
    return PixelTaps{batches.taps(b), rows.taps(y), columns.taps(x)};
  };
  return resample_pixels(out, in, taps_of, slice, outside);
}

}  // namespace kivra

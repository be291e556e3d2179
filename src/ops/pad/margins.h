// Padding that repeats the data: along each axis the output is a run before the data, the data, and a run after it,
// and each run reads the input through a window with a step of its own. Edge padding reads the first or last element
// over and over (a step of 0); mirror padding walks back from the edge (a step of -1). A box of the output for each
// choice of run on every axis then makes one copy.
#pragma once

#include <array>

#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"

namespace kivra {

// Where one run of an axis lies in the output, and how it reads the input.
struct MarginRun {
  ptrdiff_t out_first = 0;
  ptrdiff_t count = 0;
  ptrdiff_t in_first = 0;
  ptrdiff_t step = 1;
};

// The three runs of one axis: before, the data, after.
using AxisRuns = std::array<MarginRun, 3>;

// Before and after, with `extent` elements of data between them.
inline AxisRuns edge_runs(ptrdiff_t extent, ptrdiff_t before, ptrdiff_t after) {
  return {MarginRun{0, before, 0, 0}, MarginRun{before, extent, 0, 1},
          MarginRun{before + extent, after, extent - 1, 0}};
}

// The mirror leaves the edge element out when `skip_edge` is 1, and repeats it when it is 0.
inline AxisRuns mirror_runs(ptrdiff_t extent, ptrdiff_t before, ptrdiff_t after, ptrdiff_t skip_edge) {
  return {MarginRun{0, before, before - 1 + skip_edge, -1}, MarginRun{before, extent, 0, 1},
          MarginRun{before + extent, after, extent - 1 - skip_edge, -1}};
}

// Calls move(to, from) for each box of the output with the part of the input that it reads. Runs must lie inside
// their tensors.
template <typename Move>
void for_each_margin_box(const Region& out, const Region& in, const std::array<AxisRuns, Index4::kAxes>& runs,
                         Move&& move) {
  for (size_t choice = 0; choice < 81; ++choice) {
    Index4 out_first, counts, in_first, steps;
    size_t rest = choice;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis, rest /= 3) {
      const MarginRun& run = runs[axis][rest % 3];
      out_first[axis] = run.out_first;
      counts[axis] = run.count;
      in_first[axis] = run.in_first;
      steps[axis] = run.step;
    }
    if (counts.empty()) continue;
    move(out.window(out_first, counts), in.window(in_first, counts, steps));
  }
}

// Fills every box of the output from the part of the input that it reads: values through their encodings, or bytes as
// they are.
template <bool kMoveValues>
void copy_margin_boxes(Tensor& out, const Tensor& in, const std::array<AxisRuns, Index4::kAxes>& runs) {
  for_each_margin_box(out, in, runs, [&](const Region& to, const Region& from) {
    if constexpr (kMoveValues) {
      copy_values(Reals(out, to), Reals(in, from));
    } else {
      copy(to, from);
    }
  });
}

}  // namespace kivra

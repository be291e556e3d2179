#include "ops_framework/foundation/lines.h"

#include <algorithm>

#include "ops_framework/foundation/slice_range.h"

namespace kivra {
namespace {

using Maps = std::array<AddressMap, 1 + kMaxLineInputs>;
using Lengths = std::array<size_t, 1 + kMaxLineInputs>;

// Whether elements lie at one stride along every axis, in one buffer.
bool is_plain(const AddressMap& map) {
  return map.table == nullptr && std::ranges::all_of(map.axes, [](const AxisMap& along) {
           return along.block_bits == AxisMap::kEndless && along.group_bits == 0 && along.lane_bits == 0;
         });
}

// The innermost axis along which there is more than one line, or the first.
size_t innermost_of(const IndexN& across) {
  size_t inner = across.rank() - 1;
  while (inner > 0 && across[inner] == 1) --inner;
  return inner;
}

// The walk over plain memory. The lines along the innermost axis that has more than one start a stride apart, so each
// row of them is one run; between rows, the coordinates move on like an odometer.
void walk_plain_lines(std::span<const AddressMap> maps, const Lengths& lengths, size_t axis, const IndexN& across,
                      IndexN start, size_t count, LineFunction function) {
  const size_t operands = maps.size(), rank = across.rank(), inner = innermost_of(across);

  std::array<std::array<ptrdiff_t, IndexN::kMaxAxes>, 1 + kMaxLineInputs> strides{};
  std::array<ptrdiff_t, 1 + kMaxLineInputs> steps{};
  std::array<std::byte*, 1 + kMaxLineInputs> firsts{};
  std::array<LineBytes, 1 + kMaxLineInputs> lines{
      LineBytes(maps[0], nullptr, 0, axis, 0), LineBytes(maps[0], nullptr, 0, axis, 0),
      LineBytes(maps[0], nullptr, 0, axis, 0), LineBytes(maps[0], nullptr, 0, axis, 0),
      LineBytes(maps[0], nullptr, 0, axis, 0)};
  for (size_t i = 0; i < operands; ++i) {
    for (size_t a = 0; a < rank; ++a) strides[i][a] = maps[i].axes[a].step * maps[i].axes[a].group_stride;
    steps[i] = strides[i][inner];
    firsts[i] = maps[i].at(maps[i].place(start));
  }
  for (size_t done = 0;;) {
    const size_t run = std::min(static_cast<size_t>(across[inner] - start[inner]), count - done);
    for (size_t i = 0; i < operands; ++i) lines[i] = LineBytes(maps[i], firsts[i], strides[i][axis], axis, lengths[i]);
    function.call(function.context, {std::span(lines).first(operands), std::span(steps).first(operands), run});
    if ((done += run) == count) return;
    // The run ended its row: back to the row's first line, and on to the next row.
    for (size_t i = 0; i < operands; ++i) firsts[i] -= static_cast<ptrdiff_t>(start[inner]) * steps[i];
    start[inner] = 0;
    for (size_t a = inner; a-- > 0;) {
      const bool wraps = start[a] + 1 == across[a];
      for (size_t i = 0; i < operands; ++i) firsts[i] += (wraps ? 1 - across[a] : 1) * strides[i][a];
      start[a] = wraps ? 0 : start[a] + 1;
      if (!wraps) break;
    }
  }
}

}  // namespace

GraphStatus walk_lines(const Region& out, std::span<const Region> inputs, size_t axis, OsS slice,
                       LineFunction function) {
  const size_t rank = out.sizes().rank();
  if (axis >= rank || inputs.size() > kMaxLineInputs) return GraphStatus::RankMismatch;
  // The lines are the elements of `across`, each the start of one line.
  const IndexN across = out.sizes().with(axis, 1);
  std::array<AddressMap, 1 + kMaxLineInputs> maps{out.map()};
  std::array<size_t, 1 + kMaxLineInputs> lengths{static_cast<size_t>(out.sizes()[axis])};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const IndexN& sizes = inputs[i].sizes();
    if (sizes.rank() != rank) return GraphStatus::RankMismatch;
    if (!inputs[i].broadcasts_to(across.with(axis, sizes[axis]))) return GraphStatus::ShapeMismatch;
    maps[1 + i] = inputs[i].broadcast_to(across.with(axis, sizes[axis])).map();
    lengths[1 + i] = static_cast<size_t>(sizes[axis]);
  }
  if (across.empty()) return GraphStatus::Ok;

  const size_t operands = 1 + inputs.size();
  const IndexRange share = slice_range(across.volume(), slice);
  std::array<LineBytes, 1 + kMaxLineInputs> lines{LineBytes(maps[0], {}, axis, 0), LineBytes(maps[1], {}, axis, 0),
                                                  LineBytes(maps[2], {}, axis, 0), LineBytes(maps[3], {}, axis, 0),
                                                  LineBytes(maps[4], {}, axis, 0)};
  if (share.empty()) return GraphStatus::Ok;

  // The coordinates of the first line of the share; then each step moves them on like an odometer, and only the
  // places of the axes that moved are found again.
  IndexN start = IndexN::filled(rank, 0);
  for (size_t rest = share.first, a = rank; a-- > 0;) {
    start[a] = static_cast<ptrdiff_t>(rest % across[a]);
    rest /= across[a];
  }
  if (std::all_of(maps.begin(), maps.begin() + operands, is_plain)) {
    walk_plain_lines(std::span(maps).first(operands), lengths, axis, across, start, share.size(), function);
    return GraphStatus::Ok;
  }
  using Places = std::array<AddressMap::Place, IndexN::kMaxAxes>;
  std::array<Places, 1 + kMaxLineInputs> places{};
  std::array<AddressMap::Place, 1 + kMaxLineInputs> totals{};
  for (size_t i = 0; i < operands; ++i) {
    for (size_t a = 0; a < rank; ++a) {
      if (a != axis) places[i][a] = maps[i].place(a, start[a]);
      totals[i] = totals[i] + places[i][a];
    }
  }

  // Along the innermost axis that has more than one line, lines lie evenly spaced within a block, or within a group
  // of one, so each such stretch that every operand shares is one run.
  const size_t inner = innermost_of(across);
  std::array<ptrdiff_t, 1 + kMaxLineInputs> steps{};
  for (size_t i = 0; i < operands; ++i) steps[i] = maps[i].axes[inner].run_stride();
  for (size_t done = 0;;) {
    size_t run = std::min(static_cast<size_t>(across[inner] - start[inner]), share.size() - done);
    for (size_t i = 0; i < operands; ++i) {
      run = std::min(run, static_cast<size_t>(maps[i].axes[inner].run_length(start[inner])));
      lines[i] = LineBytes(maps[i], totals[i], axis, lengths[i]);
    }
    function.call(function.context, {std::span(lines).first(operands), std::span(steps).first(operands), run});
    if ((done += run) == share.size()) break;
    // To the last line of the run; the odometer then moves on from there, and finds the places of what moved.
    start[inner] += static_cast<ptrdiff_t>(run) - 1;
    for (size_t a = rank; a-- > 0;) {
      const bool wraps = start[a] + 1 == across[a];
      start[a] = wraps ? 0 : start[a] + 1;
      if (across[a] > 1) {
        for (size_t i = 0; i < operands; ++i) {
          const AddressMap::Place moved = maps[i].place(a, start[a]);
          totals[i] = totals[i] + (moved - places[i][a]);
          places[i][a] = moved;
        }
      }
      if (!wraps) break;
    }
  }
  return GraphStatus::Ok;
}

}  // namespace kivra

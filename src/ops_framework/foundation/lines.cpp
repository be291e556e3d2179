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
           return along.block_bits == AxisMap::kEndless && along.group_bits == 0;
         });
}

// The walk over plain memory, where each line starts a stride from the last along the axis that moved.
void walk_plain_lines(std::span<const AddressMap> maps, const Lengths& lengths, size_t axis, const IndexN& across,
                      IndexN start, size_t count, LineFunction function) {
  const size_t operands = maps.size(), rank = across.rank();
  std::array<std::array<ptrdiff_t, IndexN::kMaxAxes>, 1 + kMaxLineInputs> strides{};
  std::array<std::byte*, 1 + kMaxLineInputs> firsts{};
  std::array<LineBytes, 1 + kMaxLineInputs> lines{
      LineBytes(maps[0], nullptr, 0, axis, 0), LineBytes(maps[0], nullptr, 0, axis, 0),
      LineBytes(maps[0], nullptr, 0, axis, 0), LineBytes(maps[0], nullptr, 0, axis, 0),
      LineBytes(maps[0], nullptr, 0, axis, 0)};
  for (size_t i = 0; i < operands; ++i) {
    for (size_t a = 0; a < rank; ++a) strides[i][a] = maps[i].axes[a].step * maps[i].axes[a].group_stride;
    firsts[i] = maps[i].at(maps[i].place(start));
  }
  for (size_t line = 0;;) {
    for (size_t i = 0; i < operands; ++i) lines[i] = LineBytes(maps[i], firsts[i], strides[i][axis], axis, lengths[i]);
    function.call(function.context, std::span<const LineBytes>(lines.data(), operands));
    if (++line == count) return;
    for (size_t a = rank; a-- > 0;) {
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

  for (size_t line = share.first;;) {
    for (size_t i = 0; i < operands; ++i) lines[i] = LineBytes(maps[i], totals[i], axis, lengths[i]);
    function.call(function.context, std::span<const LineBytes>(lines.data(), operands));
    if (++line == share.last) break;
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

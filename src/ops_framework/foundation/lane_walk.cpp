#include "ops_framework/foundation/lane_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "kernels/box_copy.h"
#include "ops_framework/foundation/slice_range.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr size_t kBufferBytes = 16384;  // a block's 2048 lanes, of the widest elements
constexpr size_t kRowTileBytes = 8192;
constexpr size_t kSliceGranule = 128;

struct Tile {
  Index4 number;  // among the tiles, along each axis
  Index4 corner;  // of its elements in the output
  Index4 sizes;
  Index4 inset;  // of that corner within the whole tile
};

// How the output is cut up, and the order of the lanes within a tile.
struct Tiling {
  Index4 shape;
  Index4 first_inset;
  AddressMap order;    // as if elements were bytes
  size_t granule = 1;  // runs start and end at multiples of this many lanes
  bool is_blocked = false;

  static Tiling of_blocks(const AddressMap& guide) {
    Tiling tiling{.is_blocked = true};
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const AxisMap& along = guide.axes[axis];
      const ptrdiff_t bytes = guide.element_bytes;
      tiling.shape[axis] = along.block_size();
      tiling.first_inset[axis] = along.origin & (along.block_size() - 1);
      tiling.granule *= axis == kDepth ? along.block_size() : along.group_size();
      tiling.order.axes[axis] = {.group_bits = along.group_bits,
                                 .block_bits = along.block_bits,
                                 .element_stride = along.element_stride / bytes,
                                 .group_stride = along.group_stride / bytes};
    }
    return tiling;
  }

  static Tiling of_rows(const Index4& sizes, size_t widest_element) {
    Tiling tiling;
    ptrdiff_t room = kRowTileBytes / widest_element;
    for (size_t axis = Index4::kAxes; axis-- > 0;) {
      tiling.shape[axis] = std::min(sizes[axis], room);
      room /= tiling.shape[axis];
    }
    tiling.order = AddressMap::dense(nullptr, 1, tiling.shape);
    return tiling;
  }

  // The lanes from a tile's first element to its last.
  IndexRange lanes_of(const Tile& tile) const {
    if (tile.sizes == shape) return {0, shape.volume()};
    const size_t first = order.place(tile.inset).offset;
    const size_t last = order.place(tile.inset + tile.sizes - Region::kUnitSteps).offset;
    return {round_down(first, granule), round_up(last + 1, granule)};
  }

  // A tile of `element_bytes` elements in `buffer`.
  AddressMap in_buffer(std::byte* buffer, ptrdiff_t element_bytes) const {
    AddressMap map{static_cast<size_t>(element_bytes), buffer, nullptr, order.axes};
    for (AxisMap& along : map.axes) {
      along.element_stride *= element_bytes;
      along.group_stride *= element_bytes;
    }
    return map;
  }

  // Whether the tiles are evenly spaced in `map`, and each lies there just as it would in a buffer.
  bool matches(const AddressMap& map) const {
    const AddressMap wanted = in_buffer(nullptr, map.element_bytes);
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      const AxisMap& has = map.axes[axis];
      const AxisMap& wants = wanted.axes[axis];
      if (shape[axis] == 1 && (has.block_bits == 0 || has.block_bits == AxisMap::kEndless)) continue;
      if (has.block_bits != wants.block_bits || has.group_bits != wants.group_bits) return false;
      if (has.run_stride() != wants.run_stride()) return false;
      if (!is_blocked) continue;
      if (has.group_stride != wants.group_stride || (has.origin & (shape[axis] - 1)) != first_inset[axis]) return false;
    }
    return true;
  }
};

// Whether a region runs through its blocks as a whole tensor does: not transposed, strided or broadcast.
bool can_guide(const Region& region, const IndexN& sizes) {
  const auto& axes = region.map().axes;
  return region.map().table != nullptr && region.sizes() == sizes && axes[kBatch].block_bits == 0 &&
         axes[kDepth].block_size() == kCroutonDepth && axes[kDepth].group_bits == 0 &&
         axes[kDepth].group_stride ==
             static_cast<ptrdiff_t>(region.element_bytes()) * axes[kHeight].group_size() * axes[kWidth].group_size() &&
         std::ranges::all_of(axes, [](const AxisMap& along) { return along.step == 1; });
}

Tiling choose_tiling(const Region& out, std::span<const Region> inputs) {
  if (can_guide(out, out.sizes())) return Tiling::of_blocks(out.map());
  size_t widest_element = out.element_bytes();
  for (const Region& input : inputs) {
    if (can_guide(input, out.sizes())) return Tiling::of_blocks(input.map());
    widest_element = std::max(widest_element, input.element_bytes());
  }
  return Tiling::of_rows(Index4(out.sizes()), widest_element);
}

// The order in which the tiles are visited: how many lie along each axis, and the axes from the fastest to the
// slowest. With the depth outermost, a per-channel operand is gathered only once for each block of channels.
struct TileOrder {
  Index4 counts;
  std::array<size_t, Index4::kAxes> inside_out;
  bool has_whole_tiles = true;  // none is cut by the output's edges

  TileOrder(const Tiling& tiling, const Index4& sizes, bool depth_outermost)
      : inside_out(depth_outermost ? decltype(inside_out){kWidth, kHeight, kBatch, kDepth}
                                   : decltype(inside_out){kDepth, kWidth, kHeight, kBatch}) {
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      counts[axis] = ceil_div(tiling.first_inset[axis] + sizes[axis], tiling.shape[axis]);
      has_whole_tiles = has_whole_tiles && tiling.first_inset[axis] == 0 && sizes[axis] % tiling.shape[axis] == 0;
    }
  }
};

// One operand's side of the walk.
class Operand {
 public:
  // `buffer` holds kBufferBytes; it is touched only if the operand cannot be used in place.
  Operand(const AddressMap& map, const Tiling& tiling, bool may_be_in_place, std::byte* buffer)
      : map_(map), tiling_(tiling), in_place_(may_be_in_place && tiling.matches(map)), buffer_(buffer) {
    if (in_place_) {
      first_tile_ = map.place(Index4() - tiling.first_inset);
      for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
        tile_strides_[axis] = map.place(axis, tiling.shape[axis]) - map.place(axis, 0);
      }
    } else if (tiling.is_blocked) {
      std::memset(buffer_, 0, tiling.shape.volume() * map.element_bytes);
    }
  }

  std::byte* address(const Tile& tile, size_t lane) {
    if (!in_place_) return buffer_ + lane * map_.element_bytes;
    AddressMap::Place place = first_tile_;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) place = place + tile_strides_[axis] * tile.number[axis];
    return map_.at(place) + lane * map_.element_bytes;
  }

  void gather(const Tile& tile) {
    if (in_place_ || has_gathered(tile)) return;
    // Filling the whole tile along a broadcast axis serves every tile along it.
    Tile wanted = tile;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      if (map_.axes[axis].step != 0) continue;
      wanted.inset[axis] = 0;
      wanted.sizes[axis] = tiling_.shape[axis];
    }
    copy_box(buffered(wanted), map_.from(wanted.corner), wanted.sizes);
    gathered_ = tile.number;
  }

  // Where the tiles of `share`, in the walk's order, begin in memory, and how far each lies from the one before, if
  // they lie one after another; else nothing.
  std::optional<RunSteps> run_steps(const TileOrder& order, IndexRange share, size_t lanes_per_tile) const;

  // The first lane of the tiles in `share` if they lie one after another; else null.
  std::byte* start_of_run(const TileOrder& order, IndexRange share, size_t lanes_per_tile) const {
    const std::optional<RunSteps> steps = run_steps(order, share, lanes_per_tile);
    return steps ? map_.at(steps->first + steps->step * static_cast<ptrdiff_t>(share.first)) : nullptr;
  }

  const AddressMap& map() const { return map_; }

  void scatter(const Tile& tile) {
    if (!in_place_) copy_box(map_.from(tile.corner), buffered(tile), tile.sizes);
  }

 private:
  AddressMap buffered(const Tile& tile) { return tiling_.in_buffer(buffer_, map_.element_bytes).from(tile.inset); }

  bool has_gathered(const Tile& tile) const {
    if (!gathered_) return false;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      if (map_.axes[axis].step != 0 && tile.number[axis] != (*gathered_)[axis]) return false;
    }
    return true;
  }

  const AddressMap map_;
  const Tiling& tiling_;
  const bool in_place_;
  AddressMap::Place first_tile_;
  std::array<AddressMap::Place, Index4::kAxes> tile_strides_;
  std::optional<Index4> gathered_;  // the number of the tile in the buffer
  std::byte* const buffer_;
};

std::optional<RunSteps> Operand::run_steps(const TileOrder& order, IndexRange share, size_t lanes_per_tile) const {
  if (!in_place_) return std::nullopt;
  // The tiles are evenly spaced in the walk's order when each axis steps over all the tiles of the faster ones.
  AddressMap::Place step;
  ptrdiff_t spanned = 0;
  for (const size_t axis : order.inside_out) {
    if (order.counts[axis] == 1) continue;
    const AddressMap::Place expected = step * spanned;
    const AddressMap::Place& stride = tile_strides_[axis];
    if (spanned == 0) {
      step = stride;
      spanned = order.counts[axis];
    } else if (stride.entry == expected.entry && stride.offset == expected.offset) {
      spanned *= order.counts[axis];
    } else {
      return std::nullopt;
    }
  }
  const RunSteps steps{first_tile_, step};
  const size_t tile_bytes = lanes_per_tile * map_.element_bytes;
  const bool one_buffer = map_.table == nullptr || step.entry == 0;
  if (one_buffer) {
    if (share.size() == 1 || step.offset == static_cast<ptrdiff_t>(tile_bytes)) return steps;
    return std::nullopt;
  }
  // Blocks behind a table may lie anywhere: each tile's must follow the one before by a tile, less what the step
  // adds to the offset within a block.
  const AddressMap::Place start = first_tile_ + step * static_cast<ptrdiff_t>(share.first);
  void* const* entry = map_.table + start.entry;
  const ptrdiff_t block_bytes = static_cast<ptrdiff_t>(tile_bytes) - step.offset;
  for (size_t k = 1; k < share.size(); ++k, entry += step.entry) {
    if (static_cast<std::byte*>(entry[step.entry]) != static_cast<std::byte*>(entry[0]) + block_bytes) {
      return std::nullopt;
    }
  }
  return steps;
}

// Calls `visit` for the tiles of one slice's share.
template <typename Visitor>
void for_each_tile(const Tiling& tiling, const Index4& sizes, const TileOrder& order, IndexRange share, Visitor visit) {
  Tile tile;
  const auto move_to = [&](size_t axis, ptrdiff_t index) {
    const ptrdiff_t start = index * tiling.shape[axis] - tiling.first_inset[axis];
    tile.number[axis] = index;
    tile.corner[axis] = std::max<ptrdiff_t>(start, 0);
    tile.inset[axis] = tile.corner[axis] - start;
    tile.sizes[axis] = std::min(start + tiling.shape[axis], sizes[axis]) - tile.corner[axis];
  };
  for (size_t rest = share.first; const size_t axis : order.inside_out) {
    move_to(axis, rest % order.counts[axis]);
    rest /= order.counts[axis];
  }
  for (size_t done = 0; done < share.size(); ++done) {
    visit(tile);
    for (const size_t axis : order.inside_out) {
      const bool wraps = tile.number[axis] + 1 == order.counts[axis];
      move_to(axis, wraps ? 0 : tile.number[axis] + 1);
      if (!wraps) break;
    }
  }
}

// Where every operand is used in place and the share's whole tiles follow each other in the memory of each, as the
// blocks of tensors allocated in one piece do, the share is one run: one call, without a walk through the tiles.
bool walk_as_one_run(const Tiling& tiling, const TileOrder& order, IndexRange share, const Operand& result,
                     std::span<const std::optional<Operand>> operands, RunFunction function) {
  const size_t lanes = tiling.shape.volume();
  // An odd tile would shift the parity of the lanes after it.
  if (!order.has_whole_tiles || (lanes % 2 != 0 && share.size() > 1)) return false;
  std::byte* out = result.start_of_run(order, share, lanes);
  const void* runs[kMaxLaneInputs];
  for (size_t i = 0; i < operands.size() && out != nullptr; ++i) {
    runs[i] = operands[i]->start_of_run(order, share, lanes);
    if (runs[i] == nullptr) return false;
  }
  if (out == nullptr) return false;
  function.call(function.context, share.size() * lanes, out, runs);
  return true;
}

// Sets up the walk of `out` and its inputs and hands the setup to `visit`.
template <typename Visitor>
void with_walk(const Region& out, std::span<const Region> inputs, Visitor visit) {
  const Tiling tiling = choose_tiling(out, inputs);
  // Apart from the operands, which stay small: most are used in place and never touch their buffers.
  alignas(64) std::byte buffers[kMaxLaneInputs + 1][kBufferBytes];
  Operand result(out.map(), tiling, !tiling.is_blocked || out.owns_whole_blocks(), buffers[kMaxLaneInputs]);
  std::optional<Operand> operands[kMaxLaneInputs];
  bool per_channel = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    operands[i].emplace(inputs[i].broadcast_to(out.sizes()).map(), tiling, true, buffers[i]);
    per_channel |= inputs[i].sizes()[kDepth] > 1 && inputs[i].sizes()[kWidth] < out.sizes()[kWidth];
  }
  const TileOrder order(tiling, Index4(out.sizes()), per_channel);
  visit(tiling, order, result, std::span(operands, inputs.size()));
}

void walk_tiles(const Region& out, std::span<const Region> inputs, OsS slice, RunFunction function) {
  with_walk(
      out, inputs,
      [&](const Tiling& tiling, const TileOrder& order, Operand& result, std::span<std::optional<Operand>> operands) {
        const IndexRange share = slice_range(order.counts.volume(), slice);
        if (share.empty() || walk_as_one_run(tiling, order, share, result, operands, function)) return;
        for_each_tile(tiling, Index4(out.sizes()), order, share, [&](const Tile& tile) {
          const IndexRange lanes = tiling.lanes_of(tile);
          const void* runs[kMaxLaneInputs];
          for (size_t i = 0; i < operands.size(); ++i) {
            operands[i]->gather(tile);
            runs[i] = operands[i]->address(tile, lanes.first);
          }
          function.call(function.context, lanes.size(), result.address(tile, lanes.first), runs);
          result.scatter(tile);
        });
      });
}

// Dense operands of equal sizes are a single run.
void walk_one_run(const Region& out, std::span<const Region> inputs, OsS slice, RunFunction function) {
  const IndexRange share = slice_range(out.sizes().volume(), slice, kSliceGranule);
  const auto start = [&](const Region& region) {
    return region.map().at(IndexN::filled(region.rank(), 0)) + share.first * region.element_bytes();
  };
  const void* runs[kMaxLaneInputs];
  std::ranges::transform(inputs, runs, start);
  if (!share.empty()) function.call(function.context, share.size(), start(out), runs);
}

// Whether the walk takes the operands as dense arrays of equal sizes.
bool walks_as_dense(const Region& out, std::span<const Region> inputs) {
  const auto is_one_run = [&](const Region& region) { return region.sizes() == out.sizes() && region.is_dense(); };
  return is_one_run(out) && std::ranges::all_of(inputs, is_one_run);
}

}  // namespace

// Plans only what the walk would decide for every slice: a share of the tiles lies in one piece in each operand
// wherever all the tiles do.
LanePlan::LanePlan(const Tensor& out, std::span<const Tensor* const> inputs) {
  const auto fixed = [](const Tensor* tensor) { return tensor->is_indirect() && !tensor->has_run_time_dims(); };
  if (inputs.size() > kMaxLaneInputs || !fixed(&out) || !std::ranges::all_of(inputs, fixed)) return;
  const Region out_region(out);
  std::vector<Region> in_regions;
  for (const Tensor* input : inputs) in_regions.emplace_back(*input);
  const IndexN& sizes = out_region.sizes();
  if (sizes.empty() || walks_as_dense(out_region, in_regions) ||
      !std::ranges::all_of(in_regions, [&](const Region& input) { return input.broadcasts_to(sizes); })) {
    return;
  }
  with_walk(out_region, in_regions,
            [&](const Tiling& tiling, const TileOrder& order, const Operand& result,
                std::span<const std::optional<Operand>> operands) {
              const size_t tiles = order.counts.volume();
              const size_t lanes = tiling.shape.volume();
              // An odd tile would shift the parity of the lanes after it.
              if (!order.has_whole_tiles || (lanes % 2 != 0 && tiles > 1)) return;
              const IndexRange all{0, tiles};
              const auto steps_of = [&](const Operand& operand, const Tensor& tensor) {
                const bool own_table = operand.map().table == tensor.blocktab_ptr();
                return own_table ? operand.run_steps(order, all, lanes) : std::nullopt;
              };
              std::array<RunSteps, kMaxLaneInputs + 1> steps;
              for (size_t k = 0; k <= operands.size(); ++k) {
                const std::optional<RunSteps> found =
                    k == 0 ? steps_of(result, out) : steps_of(*operands[k - 1], *inputs[k - 1]);
                if (!found) return;
                steps[k] = *found;
              }
              tensors_[0] = &out;
              std::ranges::copy(inputs, tensors_.begin() + 1);
              steps_ = steps;
              input_count_ = inputs.size();
              tiles_ = tiles;
              lanes_per_tile_ = lanes;
            });
}

bool LanePlan::holds(const Tensor& out, std::span<const Tensor* const> inputs) const {
  if (tiles_ == 0 || inputs.size() != input_count_ || tensors_[0] != &out) return false;
  if (!std::ranges::equal(inputs, std::span(tensors_).subspan(1, input_count_))) return false;
  return std::none_of(tensors_.begin(), tensors_.begin() + 1 + input_count_,
                      [](const Tensor* tensor) { return tensor->has_run_time_dims(); });
}

bool LanePlan::run(const Tensor& out, std::span<const Tensor* const> inputs, OsS slice, RunFunction function) const {
  if (!holds(out, inputs)) return false;
  const IndexRange share = slice_range(tiles_, slice);
  if (share.empty()) return true;
  const auto start = [&](size_t k) {
    const AddressMap::Place place = steps_[k].first + steps_[k].step * static_cast<ptrdiff_t>(share.first);
    return static_cast<std::byte*>(tensors_[k]->blocktab_ptr()[place.entry]) + place.offset;
  };
  const void* runs[kMaxLaneInputs];
  for (size_t i = 0; i < input_count_; ++i) runs[i] = start(i + 1);
  function.call(function.context, share.size() * lanes_per_tile_, start(0), runs);
  return true;
}

GraphStatus walk_lanes(const Region& out, std::span<const Region> inputs, OsS slice, RunFunction function) {
  const IndexN& sizes = out.sizes();
  if (!std::ranges::all_of(inputs, [&](const Region& input) { return input.broadcasts_to(sizes); })) {
    return GraphStatus::ShapeMismatch;
  }
  if (sizes.empty()) return GraphStatus::Ok;

  if (walks_as_dense(out, inputs)) {
    walk_one_run(out, inputs, slice, function);
  } else {
    walk_tiles(out, inputs, slice, function);
  }
  return GraphStatus::Ok;
}

}  // namespace kivra

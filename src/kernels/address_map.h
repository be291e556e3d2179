// An address map says where element (b, h, w, d) of a tensor lies, whatever the layout, and likewise for boxes of any
// rank up to kMaxAxes.
//
// In every layout the coordinates contribute independently: each adds something to the index of a block and
// something to the offset inside it. A map is therefore one map per axis, and a window, a stride, a broadcast or a
// transposition of a tensor is just another map over the same memory. Maps know no bounds. Axes beyond those that a
// box uses contribute nothing.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/index4.h"

namespace kivra {

// The arrangement of a block: groups of neighbouring pixels in row-major order, the pixels of each group interleaved
// channel by channel. All sizes are powers of two.
struct BlockFormat {
  size_t element_bytes;
  size_t rows;
  size_t columns;
  size_t group_rows = 1;
  size_t group_columns = 1;
  size_t channels = 32;

  constexpr size_t row_bytes() const { return columns * channels * element_bytes; }
  constexpr size_t bytes() const { return rows * row_bytes(); }
};

// One axis. A position along it splits into a block, a group within the block and an element within the group. The
// element within the group may split once more, into its low `lane_bits` and the rest, for data stored in the order of
// a vector's lanes; no tensor layout does that.
struct AxisMap {
  static constexpr int kEndless = 48;  // the block_bits of an axis that is not cut into blocks

  ptrdiff_t origin = 0;  // the position of coordinate 0
  ptrdiff_t step = 1;    // positions from one coordinate to the next
  int group_bits = 0;
  int block_bits = kEndless;
  ptrdiff_t element_stride = 0;  // these three in bytes
  ptrdiff_t group_stride = 0;
  ptrdiff_t block_stride = 0;
  ptrdiff_t table_stride = 0;  // in entries
  int lane_bits = 0;
  ptrdiff_t lane_stride = 0;  // in bytes

  constexpr ptrdiff_t position(ptrdiff_t coordinate) const { return origin + coordinate * step; }
  constexpr ptrdiff_t block_size() const { return ptrdiff_t{1} << block_bits; }
  constexpr ptrdiff_t group_size() const { return ptrdiff_t{1} << group_bits; }
  constexpr ptrdiff_t lane_size() const { return ptrdiff_t{1} << lane_bits; }

  // The bits of the finest split, and the bytes from one position to the next within it.
  constexpr int finest_bits() const { return lane_bits != 0 ? lane_bits : group_bits != 0 ? group_bits : block_bits; }
  constexpr ptrdiff_t finest_stride() const {
    return lane_bits != 0 ? lane_stride : group_bits != 0 ? element_stride : group_stride;
  }

  // The coordinates from this one on, at least 1, that stay within one stretch of 2^bits positions.
  constexpr ptrdiff_t coordinates_within(int bits, ptrdiff_t coordinate) const {
    if (step == 0 || bits == kEndless) return ptrdiff_t{1} << kEndless;
    const ptrdiff_t size = ptrdiff_t{1} << bits;
    const ptrdiff_t before = position(coordinate) & (size - 1);
    if (step == 1) return size - before;
    return 1 + (step > 0 ? size - 1 - before : -before) / step;
  }

  // The coordinates from this one on that lie at equal distances in memory, and that distance.
  constexpr ptrdiff_t run_length(ptrdiff_t coordinate) const { return coordinates_within(finest_bits(), coordinate); }
  constexpr ptrdiff_t run_stride() const { return step * finest_stride(); }

  // What a coordinate contributes to the index of a block and to the offset of the element.
  constexpr std::array<ptrdiff_t, 2> entry_and_offset(ptrdiff_t coordinate) const {
    const ptrdiff_t at = position(coordinate);
    const ptrdiff_t block = at >> block_bits;
    const ptrdiff_t group = (at & (block_size() - 1)) >> group_bits;
    const ptrdiff_t element = (at & (group_size() - 1)) >> lane_bits;
    const ptrdiff_t lane = at & (lane_size() - 1);
    return {block * table_stride,
            block * block_stride + group * group_stride + element * element_stride + lane * lane_stride};
  }
};

struct AddressMap {
  // What some of the coordinates contribute. Loops keep the sum of their outer ones.
  struct Place {
    ptrdiff_t entry = 0;
    ptrdiff_t offset = 0;

    constexpr Place operator+(const Place& other) const { return {entry + other.entry, offset + other.offset}; }
    constexpr Place operator-(const Place& other) const { return {entry - other.entry, offset - other.offset}; }
    constexpr Place operator*(ptrdiff_t factor) const { return {entry * factor, offset * factor}; }
  };

  size_t element_bytes = 1;
  std::byte* buffer = nullptr;  // unless there is a table
  void* const* table = nullptr;
  std::array<AxisMap, kMaxAxes> axes;

  // Elements in one buffer, with strides in bytes. A map has no const form: only a destination's is written through.
  static AddressMap strided(const void* data, size_t element_bytes, const IndexN& strides) {
    AddressMap map{element_bytes, static_cast<std::byte*>(const_cast<void*>(data))};
    for (size_t i = 0; i < strides.rank(); ++i) map.axes[i].group_stride = strides[i];
    return map;
  }

  // Row-major elements of a box of `sizes`, of any rank.
  static AddressMap dense(const void* data, size_t element_bytes, const IndexN& sizes) {
    IndexN strides = sizes;
    ptrdiff_t stride = element_bytes;
    for (size_t axis = sizes.rank(); axis-- > 0; stride *= sizes[axis]) strides[axis] = stride;
    return strided(data, element_bytes, strides);
  }

  // Blocks behind a table. `table_strides` are the entries from one block to the next along each axis.
  static AddressMap blocked(void* const* table, const BlockFormat& format, const Index4& table_strides) {
    const size_t channel = format.group_rows * format.group_columns * format.element_bytes;
    const auto axis = [](size_t group, size_t block, ptrdiff_t element, ptrdiff_t groups, ptrdiff_t entries) {
      return AxisMap{0, 1, std::countr_zero(group), std::countr_zero(block), element, groups, 0, entries};
    };
    return {format.element_bytes,
            nullptr,
            table,
            {axis(1, 1, 0, 0, table_strides.batch),
             axis(format.group_rows, format.rows, format.group_columns * format.element_bytes,
                  format.group_rows * format.row_bytes(), table_strides.height),
             axis(format.group_columns, format.columns, format.element_bytes, format.channels * channel,
                  table_strides.width),
             axis(1, format.channels, 0, channel, table_strides.depth)}};
  }

  constexpr Place place(size_t axis, ptrdiff_t coordinate) const {
    const auto [entry, offset] = axes[axis].entry_and_offset(coordinate);
    return {entry, offset};
  }

  constexpr Place place(const Index4& index) const {
    return place(0, index.batch) + place(1, index.height) + place(2, index.width) + place(3, index.depth);
  }

  // The first index.rank() axes.
  constexpr Place place(const IndexN& index) const {
    Place sum;
    for (size_t axis = 0; axis < index.rank(); ++axis) sum = sum + place(axis, index[axis]);
    return sum;
  }

  std::byte* at(const Place& place) const {
    return (table != nullptr ? static_cast<std::byte*>(table[place.entry]) : buffer) + place.offset;
  }

  std::byte* at(const Index4& index) const { return at(place(index)); }
  std::byte* at(const IndexN& index) const { return at(place(index)); }

  // The map whose origin is `corner` of this one. Negative coordinates reach into a blocked tensor's padding.
  AddressMap from(const IndexN& corner) const {
    AddressMap map = *this;
    for (size_t i = 0; i < corner.rank(); ++i) map.axes[i].origin = axes[i].position(corner[i]);
    return map;
  }

  // The map of every n-th element along each axis. A step of 0 repeats one element; a negative one walks backwards.
  AddressMap stepped(const IndexN& steps) const {
    AddressMap map = *this;
    for (size_t i = 0; i < steps.rank(); ++i) map.axes[i].step *= steps[i];
    return map;
  }

  // The map whose axis i is axis order[i] of this one, for the first order.rank() axes.
  AddressMap transposed(const IndexN& order) const {
    AddressMap map = *this;
    for (size_t i = 0; i < order.rank(); ++i) map.axes[i] = axes[order[i]];
    return map;
  }

  // The map whose axis i + shift is axis i of this one: a box of rank r seen as one of rank r + shift, whose first
  // axes have size 1. Axes pushed past kMaxAxes are lost.
  AddressMap shifted(size_t shift) const {
    AddressMap map = *this;
    for (size_t i = 0; i < kMaxAxes; ++i) map.axes[i] = i < shift ? AxisMap() : axes[i - shift];
    return map;
  }
};

}  // namespace kivra

// Where a filter's weights lie for the matrix unit. The ops that write weights and the kernels that read them both go
// through this header.
//
// Weights are stored in rows of 128 bytes: four bytes for each of 32 columns, which for 8-bit weights are four input
// channels of one output channel. A group is 32 columns, and a chunk is the rows of 32 input channels. Every tap of the
// filter has a slot, and a layout orders groups, chunks and slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/align.h"

namespace kivra::matrix {

inline constexpr size_t kGroupColumns = 32;
inline constexpr size_t kChunkChannels = 32;
inline constexpr size_t kRowChannels = 4;
inline constexpr size_t kRowBytes = kGroupColumns * kRowChannels;
inline constexpr size_t kChunkRows = kChunkChannels / kRowChannels;
inline constexpr size_t kChunkBytes = kChunkRows * kRowBytes;

// Outermost first.
enum class WeightOrder : uint8_t {
  Plain,     // group, chunk, slot
  Packed,    // group, slot, chunk; the last chunk has only the rows that it needs
  Shuffled,  // chunk, group, slot
  Deep,      // pair of groups, slot, chunk, group
};

class WeightLayout {
 public:
  // `rows` are those of one tap and one group. A chunk has fewer than 8 where weights are narrower than a byte, and
  // more where they are wider.
  constexpr WeightLayout(WeightOrder order, size_t taps, size_t rows, size_t groups, size_t chunk_rows = kChunkRows)
      : order_(order),
        taps_(taps),
        rows_(order == WeightOrder::Packed ? rows : round_up(rows, chunk_rows)),
        groups_(groups),
        chunk_rows_(chunk_rows) {}

  constexpr size_t taps() const { return taps_; }
  constexpr size_t rows() const { return rows_; }
  constexpr size_t groups() const { return groups_; }
  constexpr size_t bytes() const {
    return (order_ == WeightOrder::Deep ? round_up(groups_, 2) : groups_) * group_bytes();
  }

  constexpr size_t group_offset(size_t group) const {
    if (order_ == WeightOrder::Shuffled) return group * taps_ * chunk_bytes();
    if (order_ == WeightOrder::Deep) return round_down(group, 2) * group_bytes() + group % 2 * chunk_bytes();
    return group * group_bytes();
  }

  constexpr size_t slot_stride() const {
    if (order_ == WeightOrder::Packed) return rows_ * kRowBytes;
    return order_ == WeightOrder::Deep ? 2 * rows_ * kRowBytes : chunk_bytes();
  }

  constexpr size_t chunk_stride() const {
    if (order_ == WeightOrder::Packed) return chunk_bytes();
    if (order_ == WeightOrder::Deep) return 2 * chunk_bytes();
    return (order_ == WeightOrder::Shuffled ? groups_ : 1) * taps_ * chunk_bytes();
  }

  constexpr size_t row_offset(size_t group, size_t slot, size_t row) const {
    return group_offset(group) + slot * slot_stride() + row / chunk_rows_ * chunk_stride() +
           row % chunk_rows_ * kRowBytes;
  }

  // The place of one 8-bit weight.
  constexpr size_t offset(size_t slot, size_t channel, size_t column) const {
    return row_offset(column / kGroupColumns, slot, channel / kRowChannels) + column % kGroupColumns * kRowChannels +
           channel % kRowChannels;
  }

 private:
  constexpr size_t chunk_bytes() const { return chunk_rows_ * kRowBytes; }
  constexpr size_t group_bytes() const { return taps_ * rows_ * kRowBytes; }

  WeightOrder order_;
  size_t taps_, rows_, groups_, chunk_rows_;
};

// In every order the rows of a filter ascend and the columns of a row descend.
enum class TapOrder : uint8_t {
  Rows,
  Strips,  // strips of four columns, from the right, each a filter of its own
  Phases,  // for stride 2: even rows with even columns, even with odd, odd with even, odd with odd
  // As Phases, but the leftmost taps of a phase follow all its others. The odd columns of an odd width are not split.
  SplitPhases,
};

struct FilterTaps {
  static constexpr size_t kStripWidth = 4;

  size_t height;
  size_t width;
  TapOrder order = TapOrder::Rows;

  constexpr size_t count() const { return height * width; }

  constexpr size_t slot(size_t row, size_t column) const {
    if (order == TapOrder::Rows) return row * width + (width - 1 - column);
    return order == TapOrder::Strips ? strip_slot(row, column) : phase_slot(row, column);
  }

 private:
  constexpr size_t strip_slot(size_t row, size_t column) const {
    const size_t from_right = width - 1 - column;
    const size_t earlier = round_down(from_right, kStripWidth);
    return earlier * height + row * std::min(kStripWidth, width - earlier) + from_right % kStripWidth;
  }

  constexpr size_t phase_slot(size_t row, size_t column) const {
    const size_t odd_row = row % 2;
    const size_t odd_column = column % 2;
    const size_t rows = (height + 1 - odd_row) / 2;
    const size_t columns = (width + 1 - odd_column) / 2;
    const size_t first = odd_row * ceil_div(height, 2) * width + odd_column * ceil_div(width, 2) * rows;
    const size_t from_right = columns - 1 - column / 2;

    const bool is_split = order == TapOrder::SplitPhases && (odd_column == 0 || width % 2 == 0);
    if (!is_split) return first + row / 2 * columns + from_right;
    return first + (column < 2 ? (columns - 1) * rows + row / 2 : row / 2 * (columns - 1) + from_right);
  }
};

}  // namespace kivra::matrix

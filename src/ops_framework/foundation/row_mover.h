// Gathers and scatters move whole rows of bytes, chosen by index tensors that other ops computed:
//
//   const auto table = RowTable::of(data, axis), rows = RowTable::of(out, axis);
//   if (!table || !rows) return GraphStatus::ShapeMismatch;
//   return gather_rows(*rows, *table, IndexReader(indices), {.on_bad = BadIndex::kFill}, slice).status;
//
// Index values change from one execution to the next, so a bad one is never an exception: `IndexRule` says whether
// it fills its row, skips it or fails the execution with BadInput, and the result counts them for the op's log.
// Neighbouring indices that name neighbouring rows are moved together, in one copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ops_framework/executable.h"
#include "ops_framework/foundation/expectations.h"
#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

// The integers of an index tensor of any element type and layout, in row-major order.
class IndexReader {
 public:
  enum class Reading {
    kValues,  // what the elements stand for: plain integers exactly, the rest through their interface, cut to integers
    kCodes,   // the stored integers, by their width and sign
  };

  // Throws for a shape tensor, which holds no elements.
  explicit IndexReader(const Tensor& indices, Reading reading = Reading::kValues);

  size_t size() const { return count_; }

  // The same reader over the first `count` indices alone, for ops that take a prefix of their index storage. Throws
  // if there are fewer.
  IndexReader first(size_t count) const;

  // Reads values.size() indices from `first` on.
  void read(size_t first, std::span<int64_t> values) const;
  int64_t operator[](size_t index) const {
    int64_t value;
    read(index, {&value, 1});
    return value;
  }

 private:
  const Tensor* tensor_;
  const std::byte* flat_;  // the elements in row-major order, when they lie so and are read as stored
  size_t count_;
  DType dtype_;
  Reading reading_;
};

enum class BadIndex {
  kFill,  // its row becomes the fill (gathers)
  kSkip,  // its row is left alone
  kFail,  // the move stops there and answers BadInput
};

struct IndexRule {
  static constexpr size_t kMaxTuple = 6;

  int64_t first = 0;  // the index that names row 0, as with a window
  NegativeIndices negatives = NegativeIndices::Refused;
  BadIndex on_bad = BadIndex::kFill;
  std::span<const std::byte> fill;  // a pattern that repeats over a filled row; zeros if empty
  // For rows named by tuples of indices: the sizes of the axes that they index, up to kMaxTuple, whose row-major
  // order numbers the rows. Each index then follows the rule along its own axis, and `firsts`, if given, holds the
  // `first` of each. Empty for one index a row.
  std::span<const size_t> tuple;
  std::span<const int64_t> firsts;

  // The indices that name one row.
  size_t width() const { return std::max<size_t>(tuple.size(), 1); }

  // Whether the rule can name `rows` rows: tuples name as many as their axes hold, and no more than kMaxTuple axes.
  bool fits(size_t rows) const;

  // The row that width() values name among `rows`, or -1.
  ptrdiff_t row_of(const int64_t* values, size_t rows) const {
    if (tuple.empty()) return position_of(values[0], first, rows);
    ptrdiff_t row = 0;
    for (size_t axis = 0; axis < tuple.size(); ++axis) {
      const ptrdiff_t position = position_of(values[axis], firsts.empty() ? first : firsts[axis], tuple[axis]);
      if (position < 0) return -1;
      row = row * static_cast<ptrdiff_t>(tuple[axis]) + position;
    }
    return row;
  }

  // The position that `value` names along an axis of `size`, where `start` names position 0, or -1. (resolve_index's
  // rule, inline for the walk.)
  ptrdiff_t position_of(int64_t value, int64_t start, size_t size) const {
    int64_t from_start;
    if (__builtin_sub_overflow(value, start, &from_start)) return -1;
    if (from_start < 0 && negatives == NegativeIndices::FromEnd) from_start += static_cast<int64_t>(size);
    return from_start >= 0 && static_cast<uint64_t>(from_start) < size ? static_cast<ptrdiff_t>(from_start) : -1;
  }
};

// Rows in plain memory: `outer` slabs, `outer_pitch` bytes apart, of `rows` neighbouring rows of `row_bytes` each.
struct RowTable {
  std::byte* base = nullptr;
  size_t outer = 1;
  size_t rows = 0;
  size_t row_bytes = 0;
  size_t outer_pitch = 0;

  // Nothing unless the slabs lie within `memory`, which is written through when the table is an output.
  static std::optional<RowTable> in(std::span<const std::byte> memory, size_t outer, size_t rows, size_t row_bytes,
                                    size_t outer_pitch);

  // A flat tensor as the axes before `axis`, the rows along it and the elements after it. Nothing for a blocked
  // tensor or an axis beyond its rank.
  static std::optional<RowTable> of(const Tensor& tensor, size_t axis);

  std::byte* row(size_t slab, size_t index) const { return base + slab * outer_pitch + index * row_bytes; }
};

struct RowMove {
  GraphStatus status = GraphStatus::Ok;
  size_t bad = 0;               // indices that named no row, in this slice
  size_t first_bad = SIZE_MAX;  // the position of the first of them

  void note_bad(size_t position) {
    if (bad++ == 0) first_bad = position;
  }
};

// How a scatter combines an update row with the row that it lands on; by default it replaces it.
struct RowCombine {
  void (*call)(const void* context, std::byte* target, const std::byte* update, size_t bytes) = nullptr;
  const void* context = nullptr;
};

// out row (o, j) = table row (o, index j), for this slice's share of the output rows. The tables must agree in
// `outer` and `row_bytes`, `out` must have a row for each index (or tuple) and the rule must fit the table's rows;
// else ShapeMismatch, with nothing written.
RowMove gather_rows(const RowTable& out, const RowTable& table, const IndexReader& indices, const IndexRule& rule,
                    OsS slice = {});

// out row (o, index j) = update row (o, j), in order, so that of two updates of one row the later stays. Slices share
// out the target rows, so they never race.
RowMove scatter_rows(const RowTable& out, const RowTable& updates, const IndexReader& indices, const IndexRule& rule,
                     OsS slice = {}, RowCombine combine = {});

// The same, combining each update with its target by combine(target bytes, update bytes, byte count).
template <typename Combine>
RowMove scatter_rows(const RowTable& out, const RowTable& updates, const IndexReader& indices, const IndexRule& rule,
                     OsS slice, const Combine& combine) {
  return scatter_rows(out, updates, indices, rule, slice,
                      {[](const void* context, std::byte* target, const std::byte* update, size_t bytes) {
                         (*static_cast<const Combine*>(context))(target, update, bytes);
                       },
                       &combine});
}

// out = data, then out row (index j) = update row j, in order, as a copy of the data followed by scatter_rows would
// give, for one slice. `data` must be laid out as `out` is, or be `out` itself. Where the three lie apart, the rows
// that some update replaces are never copied from the data.
RowMove scatter_rows_onto(const RowTable& out, const RowTable& data, const RowTable& updates,
                          const IndexReader& indices, const IndexRule& rule);

}  // namespace kivra
